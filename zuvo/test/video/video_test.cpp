// Real clips in the Qt transport and on the video screen: a five-second clip made at test time
// with GStreamer's tools (the tests skip without them), loaded, played, paused, sought and drawn.

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "zuvo/app/native.h"
#include "zuvo/testsupport/shell.h"
#include "zuvo/ui/tv/pages.h"
#include "zuvo/ui/tv/tv_app.h"
#include "zuvo/ui/tv/video_screen.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::Screen;
using screentest::Theme;
using test::run;
using test::waitUntil;

// A 5 s clip of 320 × 180 colour bars at 25 frames a second, VP8 in WebM; empty when GStreamer's
// tools or encoders are missing.
QString makeClip(const QString& folder) {
    // Searches the PATH; an empty result becomes an empty clip path, which makes the fixture skip.
    const QString launcher = QStandardPaths::findExecutable("gst-launch-1.0");
    if (launcher.isEmpty()) return {};
    const QString path = QDir(folder).filePath("clip.webm");
    QProcess gst;
    // 125 frames at 25 a second give the 5 seconds that the duration test expects.
    gst.start(launcher, {"-q", "videotestsrc", "num-buffers=125", "!",
                         "video/x-raw,width=320,height=180,framerate=25/1", "!", "vp8enc", "!", "webmmux",
                         "!", "filesink", "location=" + path});
    // The wait fails on a timeout and also when the process could not start. A missing encoder or
    // muxer shows as a non-zero exit code, so it too leads to a skip and not to a failed test.
    if (!gst.waitForFinished(test::scaledMs(120s)) || gst.exitStatus() != QProcess::NormalExit ||
        gst.exitCode() != 0)
        return {};
    // The size is 0 for a missing file as well as for an empty one, so one test covers both.
    return QFileInfo(path).size() > 0 ? path : QString();
}

// The clip lives in the fixture's temporary folder and is made anew for each test. Skipping in
// SetUp keeps the test body from running, so the tests can rely on a non-empty path.
struct VideoClipTest : ::testing::Test {
    QTemporaryDir folder;
    QString clip;
    void SetUp() override {
        clip = makeClip(folder.path());
        if (clip.isEmpty()) GTEST_SKIP() << "gst-launch-1.0 with vp8enc and webmmux is needed to make a clip";
    }
};

TEST_F(VideoClipTest, TheQtTransportLoadsPlaysPausesAndSeeks) {
    QtVideoTransport transport(clip);
    run(transport.initialize());
    EXPECT_TRUE(transport.isInitialized());
    // The length may become known only after initialisation has finished, so it is waited for.
    ASSERT_TRUE(waitUntil([&] { return transport.duration() > 0ms; }));
    EXPECT_NEAR(double(transport.duration().count()), 5000, 200);

    transport.play();
    ASSERT_TRUE(waitUntil([&] { return transport.isPlaying(); }));
    // Pausing before the seek keeps playback from carrying the position past the target, so the
    // wait below can settle within 300 ms of 2000.
    transport.pause();
    ASSERT_TRUE(waitUntil([&] { return !transport.isPlaying(); }));
    transport.seekTo(2s);
    ASSERT_TRUE(waitUntil([&] { return std::abs(transport.position().count() - 2000) < 300; }))
        << transport.position().count();
    EXPECT_FALSE(transport.hasError());

    transport.dispose();
    EXPECT_FALSE(transport.isInitialized());
    EXPECT_FALSE(transport.isPlaying());
}

// Both kinds of target fail with an exception from initialize and leave the transport
// uninitialised.
TEST_F(VideoClipTest, AMissingFileOrAContentUriFailsToInitialise) {
    for (const QString& target :
         {folder.filePath("missing.webm"), QString("content://media/external/video/7")}) {
        QtVideoTransport transport(target);
        EXPECT_THROW(run(transport.initialize()), StateError) << target.toStdString();
        EXPECT_FALSE(transport.isInitialized());
    }
}

const QByteArray kVideoScreen = R"(
import QtQuick
import Zuvo.Tv
TvVideoScreen {}
)";

// The middle of the TV canvas, between the controls' shades, shows the clip's colour bars.
bool showsTheClip(Screen& screen) {
    // The three tests look at one grab, so they judge the same frame. The area has to hold
    // something other than the dark blue and something other than black, so neither flat colour
    // alone passes for a picture.
    const QImage image = screen.grab();
    const QRect middle(200, 160, 560, 200);
    return screentest::holdsOtherThan(image, middle, QColor("#090D34"), 24) &&
           screentest::holdsOtherThan(image, middle, Qt::black, 24) && screentest::drawnIn(image, middle);
}

TEST_F(VideoClipTest, TheScreenShowsThePicture) {
    ReceivedItem item;
    item.id = "t1/0";
    item.name = "clip.webm";
    item.target = clip;
    item.location = "Downloads/zuvo";
    // Declared before the screen, so the screen that holds a pointer to it is destroyed first.
    TvVideoScreenModel model(item);
    Screen screen({960, 540});
    ASSERT_TRUE(screen.load(kVideoScreen, {{"model", QVariant::fromValue<QObject*>(&model)}}, Theme::tv));
    // Waiting for either outcome lets a failed load end the wait at once instead of after 30
    // seconds.
    ASSERT_TRUE(waitUntil([&] { return model.playing() || model.failed(); }, 30s));
    EXPECT_FALSE(model.failed());
    // 320 × 180 is 16:9: the box fills the canvas once the picture's size is known.
    ASSERT_TRUE(waitUntil([&] { return model.transport().aspectRatio() > 0; }, 30s));
    EXPECT_NEAR(model.boxRatio(), 16.0 / 9.0, 0.01);
    // The middle of the screen, between the controls' shades, shows the clip's colour bars.
    const QRect middle(200, 160, 560, 200);
    QImage image;
    // Playing can begin before a frame has been drawn, so a new grab is taken until one shows the
    // clip.
    ASSERT_TRUE(waitUntil(
        [&] {
            image = screen.grab();
            return screentest::holdsOtherThan(image, middle, QColor("#090D34"), 24) &&
                   screentest::holdsOtherThan(image, middle, Qt::black, 24) &&
                   screentest::drawnIn(image, middle);
        },
        30s));
    screentest::saveScreen(screen, "tv-video-clip");
}

TEST_F(VideoClipTest, AReceivedClipOpensThroughTheRootAndPlays) {
    screentest::ShellFixture shell{Shell::tv};
    auto& tv = shell.controller();
    auto& desk = shell.addPairedDevice("desk-mac");
    auto* app =
        shell.load("import QtQuick\nimport Zuvo.Tv\nTvApp {}", {{"controller", QVariant::fromValue(&tv)}});
    ASSERT_TRUE(app);
    auto* pages = app->property("pages").value<TvPages*>();
    ASSERT_TRUE(pages);
    ASSERT_TRUE(waitUntil([&] { return pages->built() && shell.screen().find("home"); }, 20s));
    // The file is sent only once the TV lists the sender as ready; before that there may be no
    // connection to carry it.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& entry : tv.devices())
                if (entry.device.id == desk.self().id && entry.state == DeviceState::ready) return true;
            return false;
        },
        20s));

    const QFileInfo file(clip);
    // The sent name differs from the file's own, clip.webm, so the name check below proves that
    // the page shows the name from the transfer.
    const SourceFile source{clip, "beach.webm", file.size(), "video/webm", std::nullopt, nullptr};
    desk.sendFiles(tv.self().id, outgoingFilesOf({source}));
    // The video page opens on top of the root by itself: the test presses nothing.
    ASSERT_TRUE(waitUntil([&] { return pages->names() == QStringList({"root", "video"}); }, 30s));
    auto* page = pages->top();
    auto* model = page->property("model").value<TvVideoScreenModel*>();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->name(), "beach.webm");
    ASSERT_TRUE(waitUntil([&] { return model->playing() || model->failed(); }, 30s));
    EXPECT_FALSE(model->failed());
    // Confirms that the real Qt transport is behind the page and not a substitute.
    EXPECT_TRUE(dynamic_cast<QtVideoTransport*>(&model->transport()));
    // Full opacity means the page's fade has ended; during it, the grab would mix in what lies
    // beneath.
    ASSERT_TRUE(waitUntil([&] { return page->opacity() == 1 && showsTheClip(shell.screen()); }, 30s));
    screentest::saveScreen(shell.screen(), "tv-video-received");
}

} // namespace
} // namespace zuvo
