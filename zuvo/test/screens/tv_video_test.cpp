// The TV's video screen: its pure functions as tables, its state over a scripted transport (keys,
// controls timing, lifecycle, incoming transfers), then the screen itself on the TV canvas.

#include <cmath>
#include <limits>

#include <QQmlComponent>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include "zuvo/test/screens/fake_video.h"
#include "zuvo/test/screens/tv_source.h"
#include "zuvo/testsupport/screen.h"
#include "zuvo/ui/tv/incoming_scope.h"
#include "zuvo/ui/tv/keys.h"
#include "zuvo/ui/tv/pages.h"
#include "zuvo/ui/tv/video_screen.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::Screen;
using screentest::Theme;
using screentest::Timings;
using test::FakeVideoFactory;
using test::FakeVideoTransport;
using test::waitUntil;

ReceivedItem clipItem() {
    ReceivedItem item;
    item.id = "t1/0";
    item.name = "Beach day.mp4";
    item.mime = "video/mp4";
    item.from = "Mia's phone";
    item.location = "Downloads/zuvo";
    item.target = "/tmp/Beach day.mp4";
    return item;
}

TEST(TvVideoFunctionsTest, PlayTimes) {
    const std::pair<Millis, const char*> cases[] = {
        {0ms, "0:00"},      {-5s, "0:00"},      {999ms, "0:00"},       {65s, "1:05"},      {3599s, "59:59"},
        {3600s, "1:00:00"}, {3725s, "1:02:05"}, {36'000s, "10:00:00"}, {65'900ms, "1:05"},
    };
    for (const auto& [span, text] : cases)
        EXPECT_EQ(formatPlayTime(span), text) << span.count();
}

TEST(TvVideoFunctionsTest, SeekTargetsAndTheEnd) {
    struct Case {
        Millis position, duration, step, target;
    };
    const Case cases[] = {
        {4s, 60s, -10s, 0s},  {55s, 60s, 10s, 60s},  {5s, 0s, 10s, 15s},
        {30s, 60s, 10s, 40s}, {30s, 60s, -10s, 20s}, {60s, 60s, 10s, 60s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(seekTarget(c.position, c.duration, c.step), c.target)
            << c.position.count() << " " << c.duration.count() << " " << c.step.count();

    EXPECT_TRUE(atEnd(59'700ms, 60s));
    EXPECT_TRUE(atEnd(60s, 60s));
    EXPECT_FALSE(atEnd(59'699ms, 60s));
    EXPECT_FALSE(atEnd(0ms, 0ms));
}

TEST(TvVideoFunctionsTest, CommandsOfEveryKey) {
    const std::pair<TvKey, PlayerCommand> cases[] = {
        {TvKey::select, PlayerCommand::toggle}, {TvKey::playPause, PlayerCommand::toggle},
        {TvKey::play, PlayerCommand::toggle},   {TvKey::pause, PlayerCommand::toggle},
        {TvKey::left, PlayerCommand::back},     {TvKey::rewind, PlayerCommand::back},
        {TvKey::right, PlayerCommand::forward}, {TvKey::fastForward, PlayerCommand::forward},
        {TvKey::up, PlayerCommand::reveal},     {TvKey::down, PlayerCommand::reveal},
        {TvKey::back, PlayerCommand::none},     {TvKey::contextMenu, PlayerCommand::none},
    };
    for (const auto& [key, command] : cases)
        EXPECT_EQ(playerCommandFor(key), command) << tvKeyName(key).toStdString();
    // Every select key of the keyboard toggles; a key that is not the remote's is no command.
    for (int qtKey : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_Select})
        EXPECT_EQ(playerCommandFor(*tvKeyOf(qtKey)), PlayerCommand::toggle) << qtKey;
    EXPECT_FALSE(tvKeyOf(Qt::Key_A));
}

// A screen state over a fake transport; the test sets the fake up before the state is made.
struct VideoStateTest : ::testing::Test {
    Timings timings;
    FakeVideoFactory fakes;
    std::unique_ptr<TvVideoScreenModel> model;

    FakeVideoTransport& fake() { return *fakes.last; }
    QStringList calls() const { return fakes.record->calls; }
    void make() {
        model = std::make_unique<TvVideoScreenModel>(clipItem(), fakes.factory());
        ASSERT_TRUE(waitUntil([&] { return model->initialized() || model->failed(); }));
    }
    // Playing from the start, with its first play and hide done.
    void makePlaying() {
        uiTiming().videoOverlayHide = 1h;
        make();
        ASSERT_TRUE(model->playing());
        fakes.record->calls.clear();
    }
};

TEST_F(VideoStateTest, SelectOnAStoppedVideoRestartsOnlyAtItsEnd) {
    makePlaying();
    fake().setPlaying(false);
    fake().setPosition(59'800ms);
    EXPECT_TRUE(model->onKey(TvKey::select));
    EXPECT_EQ(calls(), QStringList({"seekTo 0", "play"}));

    fake().setPlaying(false);
    fake().setPosition(30s);
    fakes.record->calls.clear();
    EXPECT_TRUE(model->onKey(TvKey::playPause));
    EXPECT_EQ(calls(), QStringList({"play"}));

    // Playing: a toggle pauses.
    EXPECT_TRUE(model->onKey(TvKey::select));
    EXPECT_EQ(calls(), QStringList({"play", "pause"}));
}

TEST_F(VideoStateTest, JumpsAreClampedAndNotAwaited) {
    makePlaying();
    fake().setPosition(4s);
    EXPECT_TRUE(model->onKey(TvKey::left));
    fake().setPosition(55s);
    EXPECT_TRUE(model->onKey(TvKey::fastForward));
    fake().length = 0ms;
    fake().setPosition(5s);
    EXPECT_TRUE(model->onKey(TvKey::right));
    EXPECT_EQ(calls(), QStringList({"seekTo 0", "seekTo 60000", "seekTo 15000"}));
    // Still playing: seeks never pause.
    EXPECT_TRUE(model->playing());
}

TEST_F(VideoStateTest, CommandKeysBeforeInitialisationAreSwallowed) {
    fakes.setUp = [](FakeVideoTransport& t) { t.loadsAtOnce.reset(); };
    model = std::make_unique<TvVideoScreenModel>(clipItem(), fakes.factory());
    for (TvKey key : {TvKey::select, TvKey::left, TvKey::right, TvKey::up, TvKey::play})
        EXPECT_TRUE(model->onKey(key)) << tvKeyName(key).toStdString();
    EXPECT_FALSE(model->onKey(TvKey::back));
    EXPECT_EQ(calls(), QStringList({"load"}));
    EXPECT_FALSE(model->initialized());

    // Once loaded it plays by itself, and the keys work.
    fake().finishLoading(true);
    ASSERT_TRUE(waitUntil([&] { return model->playing(); }));
    EXPECT_TRUE(model->onKey(TvKey::select));
    EXPECT_EQ(calls(), QStringList({"load", "play", "pause"}));
    // Back and the context-menu key are the page stack's.
    EXPECT_FALSE(model->onKey(TvKey::back));
    EXPECT_FALSE(model->onKey(TvKey::contextMenu));
}

TEST_F(VideoStateTest, FailuresAndTheEnd) {
    // Loading fails: the failure shows, nothing plays.
    fakes.setUp = [](FakeVideoTransport& t) { t.loadsAtOnce = false; };
    make();
    EXPECT_TRUE(model->failed());
    EXPECT_FALSE(model->initialized());
    EXPECT_EQ(calls(), QStringList({"load"}));

    // An error reported while playing turns the screen into the failure too.
    fakes.setUp = [](FakeVideoTransport&) {};
    makePlaying();
    EXPECT_FALSE(model->failed());
    fake().reportError();
    EXPECT_TRUE(model->failed());

    // Closing releases the player once and stops listening; the state changes no more.
    model->close();
    model->close();
    EXPECT_EQ(calls(), QStringList({"dispose"}));
    EXPECT_FALSE(model->onKey(TvKey::select));
    auto record = fakes.record;
    model.reset();
    EXPECT_EQ(record->count("dispose"), 1);
}

TEST_F(VideoStateTest, AScreenClosedWhileLoadingNeverPlays) {
    fakes.setUp = [](FakeVideoTransport& t) { t.loadsAtOnce.reset(); };
    model = std::make_unique<TvVideoScreenModel>(clipItem(), fakes.factory());
    auto record = fakes.record;
    model.reset();
    // The waiting initialisation ends as a failure after the release, and nobody plays.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(record->calls, QStringList({"load", "dispose"}));
}

TEST_F(VideoStateTest, ControlsHideOnlyWhilePlaying) {
    uiTiming().videoOverlayHide = 30ms;
    make();
    ASSERT_TRUE(model->playing());
    EXPECT_TRUE(model->controlsVisible());
    // Playing: they hide after the configured time.
    ASSERT_TRUE(waitUntil([&] { return !model->controlsVisible(); }));

    // A key brings them back and starts the time again.
    EXPECT_TRUE(model->onKey(TvKey::up));
    EXPECT_TRUE(model->controlsVisible());
    EXPECT_TRUE(model->hidePending());
    ASSERT_TRUE(waitUntil([&] { return !model->controlsVisible(); }));

    // A toggle to pause keeps them until the next key.
    EXPECT_TRUE(model->onKey(TvKey::select));
    EXPECT_FALSE(model->playing());
    EXPECT_TRUE(model->controlsVisible());
    EXPECT_FALSE(model->hidePending());
    // Keys while paused keep them too.
    EXPECT_TRUE(model->onKey(TvKey::down));
    EXPECT_TRUE(model->onKey(TvKey::left));
    EXPECT_FALSE(model->hidePending());

    // A hide that comes due after the player stopped by itself hides nothing.
    EXPECT_TRUE(model->onKey(TvKey::select));
    EXPECT_TRUE(model->hidePending());
    fake().setPlaying(false);
    ASSERT_TRUE(waitUntil([&] { return !model->hidePending(); }));
    EXPECT_TRUE(model->controlsVisible());
}

TEST_F(VideoStateTest, TheBoxFallsBackToSixteenByNine) {
    makePlaying();
    const std::pair<double, double> cases[] = {
        {0, 16.0 / 9.0},        {std::numeric_limits<double>::quiet_NaN(), 16.0 / 9.0},
        {-1, 16.0 / 9.0},       {std::numeric_limits<double>::infinity(), 16.0 / 9.0},
        {4.0 / 3.0, 4.0 / 3.0},
    };
    for (const auto& [ratio, box] : cases) {
        fake().ratio = ratio;
        EXPECT_DOUBLE_EQ(model->boxRatio(), box) << ratio;
    }
}

TEST_F(VideoStateTest, TimesAndProgress) {
    makePlaying();
    fake().setPosition(30s);
    EXPECT_EQ(model->timeText(), "0:30 / 1:00");
    EXPECT_DOUBLE_EQ(model->progress(), 0.5);
    fake().length = 0ms;
    EXPECT_EQ(model->progress(), 0);
    EXPECT_EQ(model->timeText(), "0:30 / 0:00");
}

// The incoming transfers pause the video when they start, not on every change of their tracker.
TEST_F(VideoStateTest, AnIncomingTransferPausesOncePerStart) {
    ScriptedSource source;
    TvIncoming incoming(source);
    makePlaying();
    model->setIncoming(&incoming);
    EXPECT_EQ(calls(), QStringList());

    // A transfer starts: paused once, with the controls kept.
    auto first = source.add(TransferDirection::incoming, "r1");
    EXPECT_EQ(calls(), QStringList({"pause"}));
    EXPECT_FALSE(model->playing());
    EXPECT_TRUE(model->controlsVisible());
    EXPECT_FALSE(model->hidePending());

    // The viewer plays again; the transfer's progress events leave playback alone.
    EXPECT_TRUE(model->onKey(TvKey::play));
    for (int done : {100, 400, 900}) {
        first.setProgress(done, 0, TransferState::transferring);
        ASSERT_TRUE(waitUntil([&] { return incoming.current()->progress.bytesDone == done; }));
    }
    EXPECT_TRUE(model->playing());
    EXPECT_EQ(calls(), QStringList({"pause", "play"}));

    // The transfer ends and leaves; a new one pauses again.
    first.finish(TransferResult::failure(TransferFailureReason::user));
    ASSERT_TRUE(waitUntil([&] { return !incoming.active(); }));
    source.add(TransferDirection::incoming, "r2");
    EXPECT_EQ(calls(), QStringList({"pause", "play", "pause"}));

    // While paused, a further start changes nothing.
    source.add(TransferDirection::incoming, "r3");
    EXPECT_EQ(calls().count("pause"), 2);
}

TEST_F(VideoStateTest, BindingToAnActiveModelPausesOnlyAPlayingVideo) {
    ScriptedSource source;
    TvIncoming incoming(source);
    auto transfer = source.add(TransferDirection::incoming, "r1");

    // Bound while playing: the binding is the turn to active.
    makePlaying();
    model->setIncoming(&incoming);
    EXPECT_EQ(calls(), QStringList({"pause"}));
    model.reset();

    // A video opened while its transfer's card still lingers: bound before it loads, it starts
    // and keeps playing through the transfer's later changes.
    fakes.setUp = [](FakeVideoTransport& t) { t.loadsAtOnce.reset(); };
    uiTiming().videoOverlayHide = 1h;
    model = std::make_unique<TvVideoScreenModel>(clipItem(), fakes.factory());
    model->setIncoming(&incoming);
    fake().finishLoading(true);
    ASSERT_TRUE(waitUntil([&] { return model->playing(); }));
    transfer.setProgress(500, 0, TransferState::transferring);
    ASSERT_TRUE(waitUntil([&] { return incoming.current()->progress.bytesDone == 500; }));
    EXPECT_TRUE(model->playing());
    EXPECT_EQ(calls(), QStringList({"load", "play"}));

    // A model that goes away is no longer followed.
    model->setIncoming(nullptr);
    source.add(TransferDirection::incoming, "r2");
    EXPECT_TRUE(model->playing());
}

// --- The screen on the TV canvas

using screentest::kTvSize;

const QByteArray kVideoScreen = R"(
import QtQuick
import Zuvo.Tv
TvVideoScreen {}
)";

// The screen on the TV's page stack, whose back key pops the top page.
const QByteArray kVideoPage = R"(
import QtQuick
import Zuvo.Tv
TvPages {
    id: pages
    property Component videoPage: TvVideoScreen {}
    focus: true
    firstPage: Component { Item { objectName: "firstPage" } }
}
)";

struct VideoScreenTest : VideoStateTest {
    Screen screen{kTvSize};
    QQuickItem* load(const QByteArray& qml) {
        return screen.load(qml, {{"model", QVariant::fromValue<QObject*>(model.get())}}, Theme::tv);
    }
};

const QByteArray kVideoUnderCards = R"(
import QtQuick
import Zuvo.Tv
TvIncomingScope {
    id: scope
    property QtObject videoModel
    cardsHeight: overlay.cardsHeight
    TvVideoScreen { anchors.fill: parent; model: scope.videoModel }
    IncomingOverlay { id: overlay; anchors.fill: parent; incoming: scope.incoming }
}
)";

TEST_F(VideoScreenTest, ATransferCardLeavesTheControlsInSight) {
    makePlaying();
    fake().setPosition(30s);
    ScriptedSource source;
    auto handle = source.add(TransferDirection::incoming, "t1", 4000);
    handle.setProgress(1000, 0, TransferState::transferring);
    TvIncoming incoming(source);
    ASSERT_TRUE(screen.load(kVideoUnderCards,
                            {{"videoModel", QVariant::fromValue<QObject*>(model.get())},
                             {"incoming", QVariant::fromValue(&incoming)}},
                            Theme::tv));
    // The running transfer paused the video, whose controls stay.
    ASSERT_TRUE(waitUntil([&] {
        auto* card = screen.find("incomingCard");
        return card && card->opacity() == 1 && screen.item("videoControls")->opacity() == 1;
    }));
    EXPECT_FALSE(model->playing());
    const QRect card = Screen::boxOf(screen.item("incomingCard"));
    for (const QString key : {"videoTime", "videoProgress", "videoPlayIcon"}) {
        const QRect box = Screen::boxOf(screen.item(key));
        EXPECT_FALSE(box.intersects(card)) << key.toStdString();
        EXPECT_TRUE(QRect(0, 0, 960, 540).contains(box)) << key.toStdString();
    }
    screentest::checkScreen(screen, "tv-video-under-a-card", {"videoTime", "videoName"});

    // Without a card (the transfer was cancelled) the row sits at the bottom again.
    handle.finish(TransferResult::failure(TransferFailureReason::user));
    ASSERT_TRUE(waitUntil([&] { return !screen.find("incomingCard"); }));
    ASSERT_TRUE(waitUntil([&] { return Screen::boxOf(screen.item("videoTime")).bottom() > 480; }));
}

TEST_F(VideoScreenTest, PausedWithItsControls) {
    makePlaying();
    fake().setPosition(30s);
    ASSERT_TRUE(model->onKey(TvKey::select));
    ASSERT_TRUE(load(kVideoScreen));
    EXPECT_TRUE(calls().contains("view"));
    ASSERT_TRUE(waitUntil([&] { return screen.item("videoControls")->opacity() == 1; }));
    EXPECT_EQ(screen.item("videoTime")->property("text"), "0:30 / 1:00");
    EXPECT_EQ(screen.item("videoName")->property("text"), "Beach day.mp4");
    EXPECT_EQ(screen.item("videoPlayIcon")->property("name"), "play_arrow");
    EXPECT_FALSE(screen.item("videoLoading")->isVisible());
    EXPECT_FALSE(screen.item("videoFailure")->isVisible());
    const QRect box = Screen::boxOf(screen.item("videoBox"));
    EXPECT_EQ(box.size(), QSize(960, 540));
    screentest::checkScreen(screen, "tv-video", {"videoName", "videoTime"});

    // A picture of another shape is boxed in the middle.
    fake().ratio = 4.0 / 3.0;
    fake().setPosition(31s);
    EXPECT_EQ(Screen::boxOf(screen.item("videoBox")), QRect(120, 0, 720, 540));
}

TEST_F(VideoScreenTest, KeysReachTheStateAndControlsFadeWhilePlaying) {
    uiTiming().videoOverlayHide = 30ms;
    make();
    ASSERT_TRUE(load(kVideoScreen));
    auto* controls = screen.item("videoControls");
    ASSERT_TRUE(waitUntil([&] { return controls->opacity() == 0; }));
    EXPECT_EQ(screen.item("videoPlayIcon")->property("name"), "pause");

    screen.key(Qt::Key_Return);
    EXPECT_FALSE(model->playing());
    ASSERT_TRUE(waitUntil([&] { return controls->opacity() == 1; }));
    screen.key(Qt::Key_Left);
    EXPECT_TRUE(fakes.record->calls.contains("seekTo 0"));
}

TEST_F(VideoScreenTest, BackClosesThePageAndReleasesThePlayer) {
    makePlaying();
    auto* pages = qobject_cast<TvPages*>(screen.load(kVideoPage, {}, Theme::tv));
    ASSERT_TRUE(pages);
    ASSERT_TRUE(waitUntil([&] { return pages->built(); }));
    ASSERT_TRUE(pages->pushPage(pages->property("videoPage").value<QQmlComponent*>(), "video",
                                {{"model", QVariant::fromValue<QObject*>(model.get())}}));
    ASSERT_TRUE(waitUntil(
        [&] { return screen.find("videoScreen") && screen.find("videoScreen")->hasActiveFocus(); }));
    screen.key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !screen.find("videoScreen"); }));
    EXPECT_EQ(pages->names(), QStringList({"root"}));
    // The page is deleted after it left the scene, and its end closes the state.
    EXPECT_TRUE(waitUntil([&] { return model->closed(); }));
    EXPECT_EQ(fakes.record->count("dispose"), 1);
}

TEST_F(VideoScreenTest, AFailedVideoSaysWhereItIs) {
    fakes.setUp = [](FakeVideoTransport& t) { t.loadsAtOnce = false; };
    make();
    ASSERT_TRUE(load(kVideoScreen));
    EXPECT_TRUE(screen.item("videoFailure")->isVisible());
    EXPECT_FALSE(screen.item("videoControls")->isVisible());
    EXPECT_FALSE(screen.item("videoBox")->isVisible());
    EXPECT_EQ(screen.item("videoFailed")->property("text"), "zuvo cannot play this video.");
    EXPECT_EQ(screen.item("videoSavedIn")->property("text"), "It is saved in Downloads/zuvo.");
    screentest::checkScreen(screen, "tv-video-failed", {"videoFailed", "videoSavedIn"});
}

TEST_F(VideoScreenTest, ASpinnerWhileLoading) {
    fakes.setUp = [](FakeVideoTransport& t) { t.loadsAtOnce.reset(); };
    model = std::make_unique<TvVideoScreenModel>(clipItem(), fakes.factory());
    ASSERT_TRUE(load(kVideoScreen));
    EXPECT_TRUE(screen.item("videoLoading")->isVisible());
    EXPECT_FALSE(screen.item("videoBox")->isVisible());
    fake().finishLoading(true);
    ASSERT_TRUE(waitUntil([&] { return screen.item("videoBox")->isVisible(); }));
    EXPECT_FALSE(screen.item("videoLoading")->isVisible());
}

} // namespace
} // namespace zuvo
