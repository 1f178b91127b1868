// The TV's install screen over a scripted installer, and its saved summary: their states first, then
// the screens on the TV canvas worked by keys.

#include <QGuiApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "zuvo/app/format.h"
#include "zuvo/testsupport/screen.h"
#include "zuvo/ui/tv/file_screens.h"
#include "zuvo/ui/tv/pages.h"

namespace zuvo {
namespace {

using screentest::Screen;
using screentest::Theme;
using test::waitUntil;

using screentest::kTvSize;
// The install note is muted when it only informs and amber when it warns, so the screen tests tell
// the two kinds apart by colour.
const QColor kMuted("#B9C0E6");
const QColor kAmber("#FFB454");

// The name is what the screen shows, and target is the path that has to reach the installer. The
// tests check the two separately.
ReceivedItem apk() {
    ReceivedItem item;
    item.id = "t1/0";
    item.name = "Weather Station.apk";
    item.mime = "application/vnd.android.package-archive";
    item.size = 24'800'000;
    item.from = "Mia's phone";
    item.location = "Downloads/zuvo";
    item.target = "/downloads/zuvo/Weather Station.apk";
    return item;
}

// The installer as a test scripts it: whether installs are allowed, what starting it answers, and
// whether the start waits for the test.
struct ScriptedInstaller {
    // None: the question fails.
    std::optional<bool> allowed = false;
    // None: the start fails.
    std::optional<InstallState> answer = InstallState::started;
    // Read when a start begins: if set, the start stays suspended until release is woken, which
    // keeps the model busy for as long as a test needs.
    bool hold = false;
    Waker release;
    int asks = 0;
    QStringList installs;
    // Counts starts that got past the hold, whereas installs already grows when a start begins.
    // The gap between them is a start still in flight.
    int answered = 0;

    // A coroutine keeps its parameters in its own frame, so self stays valid across a suspension
    // without depending on the lambda that made the call. The ScriptedInstaller itself has to
    // outlive it.
    static QCoro::Task<bool> ask(ScriptedInstaller* self) {
        ++self->asks;
        // Thrown inside the coroutine, so the error reaches whoever awaits the answer, not the
        // code that merely made the call.
        if (!self->allowed) throw StateError("no package manager");
        co_return *self->allowed;
    }
    static QCoro::Task<InstallState> start(ScriptedInstaller* self, QString path) {
        self->installs << path;
        if (self->hold) co_await self->release;
        // The answer is looked at only after the hold, so a test can still change it while the
        // start is suspended.
        ++self->answered;
        if (!self->answer) throw StateError("no installer");
        co_return *self->answer;
    }
    ApkInstaller installer() {
        return {[this](QString path) { return start(this, std::move(path)); }, [this] { return ask(this); }};
    }
};

struct InstallStateTest : ::testing::Test {
    // Declared before the model so that it is destroyed after it: the model's installer points
    // back into this object.
    ScriptedInstaller scripted;
    std::unique_ptr<TvInstallModel> model;

    // canInstall has no value until the first question is settled, and the note depends on it, so
    // tests start only after that. A failing question settles it too, as false. A failed ASSERT
    // leaves only this helper, not the test that called it.
    void make() {
        model = std::make_unique<TvInstallModel>(apk(), scripted.installer());
        ASSERT_TRUE(waitUntil([&] { return model->canInstall().has_value(); }));
    }
    // Runs one install to its end. It must not be used while hold is set, since the start would
    // then never finish and the wait would fail.
    void install() {
        model->install();
        ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    }
};

TEST_F(InstallStateTest, WhatEachInstallerAnswerShows) {
    make();
    EXPECT_EQ(model->detail(), formatBytes(24'800'000) + " · From Mia's phone");
    // Before anything is pressed: installs are not allowed yet.
    EXPECT_EQ(model->note(), "Android will ask you to allow zuvo to install apps first.");
    EXPECT_FALSE(model->noteWarns());

    // The rows run in order on one model, so each also shows that the previous message is
    // replaced. An installer that throws has to look the same as one that answers failed.
    struct Case {
        std::optional<InstallState> answer;
        const char* note;
        bool warns;
    };
    const Case cases[] = {
        {InstallState::needsPermission, "Allow zuvo to install apps, then press Install again.", false},
        {InstallState::failed, "The installer did not start. Try again.", true},
        {std::nullopt, "The installer did not start. Try again.", true},
        // A started installer clears the message; the hint is back while installs are not allowed.
        {InstallState::started, "Android will ask you to allow zuvo to install apps first.", false},
    };
    for (const auto& c : cases) {
        scripted.answer = c.answer;
        install();
        EXPECT_EQ(model->note(), c.note);
        EXPECT_EQ(model->noteWarns(), c.warns) << c.note;
    }
    // One start for each of the four rows, each with the item's target path, so a failure does not
    // block the next attempt.
    EXPECT_EQ(scripted.installs, QStringList(4, "/downloads/zuvo/Weather Station.apk"));
    // The message is empty although the note is not: with nothing to report, the note falls back
    // to the permission hint for as long as installs are not allowed.
    EXPECT_EQ(model->message(), "");
}

TEST_F(InstallStateTest, WhileStartingAnotherInstallIsIgnored) {
    scripted.allowed = true;
    make();
    EXPECT_EQ(model->note(), "");
    // Keeps the first start suspended, so the second install() is certain to arrive while the
    // model is busy.
    scripted.hold = true;
    model->install();
    EXPECT_TRUE(model->busy());
    model->install();
    EXPECT_EQ(scripted.installs.size(), 1);
    scripted.release.wake();
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    // Checked again after the first start has ended, since the ignored press must not have been
    // saved up and run late.
    EXPECT_EQ(scripted.installs.size(), 1);
}

// The application returning to the foreground, as the platform tells it.
void returnToForeground() {
    // Emits the signal directly and leaves the application's actual state alone, so this reaches
    // only code that listens to the signal.
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
}

TEST_F(InstallStateTest, ComingBackWithInstallsAllowedClearsThePermissionMessageOnly) {
    make();
    scripted.answer = InstallState::needsPermission;
    install();
    ASSERT_EQ(model->message(), TvInstallModel::kPermissionMessage);

    // Back from the system settings, still not allowed: nothing changes.
    const int asked = scripted.asks;
    returnToForeground();
    // Nothing visible changes in this case, so the wait is for the question being put again.
    ASSERT_TRUE(waitUntil([&] { return scripted.asks > asked; }));
    EXPECT_EQ(model->note(), TvInstallModel::kPermissionMessage);

    // Allowed now: the message and the hint go.
    scripted.allowed = true;
    returnToForeground();
    // An empty optional does not equal true, so this passes only on a settled answer that allows
    // installs.
    ASSERT_TRUE(waitUntil([&] { return model->canInstall() == true; }));
    EXPECT_EQ(model->note(), "");

    // A failure message stays whatever the answer.
    scripted.answer = InstallState::failed;
    install();
    returnToForeground();
    // Two returns have already asked since asked was read, so the count has to pass asked + 2
    // before this third one has put its question.
    ASSERT_TRUE(waitUntil([&] { return scripted.asks > asked + 2; }));
    // The question is counted before its answer is handed back, so the loop runs once more to let
    // the model take the answer in.
    QCoreApplication::processEvents();
    EXPECT_EQ(model->note(), TvInstallModel::kFailedMessage);
}

TEST_F(InstallStateTest, AFailingQuestionCountsAsNotAllowedAndAClosedScreenHearsNothing) {
    // Empties the optional, which makes ask throw; setting it to false would be an ordinary
    // refusal.
    scripted.allowed.reset();
    make();
    EXPECT_EQ(model->canInstall(), false);
    EXPECT_EQ(model->note(), TvInstallModel::kHint);

    scripted.hold = true;
    // This answer would set a message if it were heard. With started the message would be empty
    // either way and the check at the end would prove nothing.
    scripted.answer = InstallState::needsPermission;
    model->install();
    model->close();
    scripted.release.wake();
    ASSERT_TRUE(waitUntil([&] { return scripted.answered == 1; }));
    // answered rises inside the start, before its result travels back. These rounds give the
    // result time to arrive, so an unchanged model means that it was ignored.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    // The answer came after the screen left: it stays as it was.
    EXPECT_TRUE(model->busy());
    EXPECT_EQ(model->message(), "");
}

// --- Saved summary

ReceivedItem savedItem(int index, const QString& name, std::int64_t size) {
    ReceivedItem item;
    item.id = QStringLiteral("t9/%1").arg(index);
    item.name = name;
    item.size = size;
    item.from = "Den laptop";
    item.location = "Pictures/Trips";
    return item;
}

// count may be 0 to 4: the table has four entries and the index is not checked.
std::vector<ReceivedItem> savedItems(int count) {
    const std::pair<const char*, std::int64_t> files[] = {
        {"notes.txt", 12'000}, {"report.pdf", 1'200'000}, {"slides.key", 35'000'000}, {"data.csv", 800}};
    std::vector<ReceivedItem> items;
    for (int i = 0; i < count; ++i)
        items.push_back(savedItem(i, files[i].first, files[i].second));
    return items;
}

QStringList names(const TvSavedModel& model) {
    QStringList out;
    for (const auto& row : model.rows())
        out << row.toMap().value("name").toString();
    return out;
}

TEST(TvSavedTest, RowsAndTheSummaryLine) {
    // Three items are the most that all get a row; there is nothing left to sum up and the summary
    // stays empty.
    TvSavedModel three(savedItems(3));
    EXPECT_EQ(names(three), QStringList({"notes.txt", "report.pdf", "slides.key"}));
    EXPECT_EQ(three.summary(), "");

    // From the fourth item on only two rows remain and the summary line stands for the rest, so 4
    // - 2 gives 2 more.
    TvSavedModel four(savedItems(4));
    EXPECT_EQ(names(four), QStringList({"notes.txt", "report.pdf"}));
    // The count covers only the hidden items, but the size covers all four: 36,212,800 bytes,
    // including the two with rows of their own.
    EXPECT_EQ(four.summary(),
              "and 2 more, " + formatBytes(12'000 + 1'200'000 + 35'000'000 + 800) + " in all");
    EXPECT_EQ(four.rows().front().toMap().value("size"), formatBytes(12'000));

    auto folder = savedItem(0, "Trip", 5'000'000);
    // A folder is one item with a number of files, and its row adds that number to the name. The
    // MIME type is what marks it as a folder.
    folder.files = 3;
    folder.mime = ReceivedItem::kFolderMime;
    TvSavedModel withFolder({folder});
    const auto row = withFolder.rows().front().toMap();
    EXPECT_EQ(row.value("name"), "Trip, 3 files");
    EXPECT_TRUE(row.value("folder").toBool());

    // An empty list is refused when the model is made, so the rest of it can rely on a first item,
    // which the caption needs.
    EXPECT_THROW(TvSavedModel({}), ArgumentError);
}

TEST(TvSavedTest, TheCaptionNamesThePathOfTheFirstItem) {
    // Both the local network and a peer-to-peer path read as Direct. Without a known path that
    // part is left out together with its separator.
    const std::pair<std::optional<TransferPath>, const char*> cases[] = {
        {std::nullopt, "From Den laptop · In Pictures/Trips"},
        {TransferPath::relay, "From Den laptop · Via relay · In Pictures/Trips"},
        {TransferPath::lan, "From Den laptop · Direct · In Pictures/Trips"},
        {TransferPath::p2p, "From Den laptop · Direct · In Pictures/Trips"},
    };
    for (const auto& [via, caption] : cases) {
        auto items = savedItems(2);
        items.front().via = via;
        // Only the first item speaks for the caption.
        items.back().via = TransferPath::relay;
        // The sender differs from the first item's in every row, so a caption taken from the last
        // item fails even where both came by relay.
        items.back().from = "Other";
        EXPECT_EQ(TvSavedModel(items).caption(), caption);
    }
}

// --- The screens on the TV canvas

const QByteArray kInstallScreen = R"(
import QtQuick
import Zuvo.Tv
TvInstallScreen {}
)";

const QByteArray kSavedScreen = R"(
import QtQuick
import Zuvo.Tv
TvSavedScreen {}
)";

QColor colorOf(QQuickItem* item) {
    return item->property("color").value<QColor>();
}

TEST_F(InstallStateTest, TheInstallScreenByKeys) {
    // The first question is settled before the screen exists, so the hint is there from the start
    // and the picture does not depend on timing.
    make();
    Screen screen(kTvSize);
    auto* root =
        screen.load(kInstallScreen, {{"model", QVariant::fromValue<QObject*>(model.get())}}, Theme::tv);
    ASSERT_TRUE(root);
    // closeRequested is declared in QML and has no C++ member to point to, so the spy needs the
    // signal by its text.
    QSignalSpy closing(root, SIGNAL(closeRequested()));
    ASSERT_TRUE(waitUntil([&] { return screen.item("install")->hasActiveFocus(); }));
    auto* note = screen.item("installNote");
    EXPECT_EQ(note->property("text"), TvInstallModel::kHint);
    EXPECT_TRUE(screentest::near(colorOf(note), kMuted));
    EXPECT_EQ(screen.item("installName")->property("text"), "Weather Station.apk");
    screentest::checkScreen(screen, "tv-install", {"installName", "installDetail", "installNote", "install"});

    scripted.answer = InstallState::failed;
    screen.key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return note->property("text") == TvInstallModel::kFailedMessage; }));
    EXPECT_TRUE(screentest::near(colorOf(note), kAmber));

    scripted.answer = InstallState::needsPermission;
    screen.key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return note->property("text") == TvInstallModel::kPermissionMessage; }));
    EXPECT_TRUE(screentest::near(colorOf(note), kMuted));

    // Busy: the spinner shows, select does nothing, Not now still closes.
    scripted.hold = true;
    screen.key(Qt::Key_Return);
    ASSERT_TRUE(model->busy());
    EXPECT_TRUE(screen.item("installSpinner")->isVisible());
    screen.key(Qt::Key_Space);
    // Three starts so far: the failed one, the one that needed permission and the one now held.
    // The Space press while busy adds no fourth.
    EXPECT_EQ(scripted.installs.size(), 3);
    screen.key(Qt::Key_Right);
    EXPECT_TRUE(screen.item("notNow")->hasActiveFocus());
    screen.key(Qt::Key_Return);
    // The screen only asks to be closed. Nobody acts on that here, so the screen and its model
    // stay alive for the checks that follow.
    EXPECT_EQ(closing.count(), 1);
    scripted.release.wake();
    // The model itself was not closed, so it still hears the held start finish and stops being
    // busy, unlike after close().
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    EXPECT_FALSE(screen.item("installSpinner")->isVisible());
}

TEST(TvSavedTest, TheSummaryScreen) {
    TvSavedModel model(savedItems(4));
    Screen screen(kTvSize);
    auto* root = screen.load(kSavedScreen, {{"model", QVariant::fromValue<QObject*>(&model)}}, Theme::tv);
    ASSERT_TRUE(root);
    QSignalSpy closing(root, SIGNAL(closeRequested()));
    ASSERT_TRUE(waitUntil([&] { return screen.item("done")->hasActiveFocus(); }));
    EXPECT_EQ(screen.item("savedHeading")->property("text"), "Saved to Downloads");
    // Four items are past the limit of three, so the screen shows two rows and the summary line.
    EXPECT_EQ(screen.findAll("savedRow").size(), 2);
    EXPECT_EQ(screen.item("savedCaption")->property("text"), "From Den laptop · In Pictures/Trips");
    EXPECT_TRUE(screen.item("savedSummary")->isVisible());
    screentest::checkScreen(screen, "tv-saved", {"savedHeading", "savedSummary", "savedCaption", "done"});
    screen.key(Qt::Key_Return);
    EXPECT_EQ(closing.count(), 1);

    TvSavedModel three(savedItems(3));
    ASSERT_TRUE(screen.load(kSavedScreen, {{"model", QVariant::fromValue<QObject*>(&three)}}, Theme::tv));
    EXPECT_EQ(screen.findAll("savedRow").size(), 3);
    EXPECT_FALSE(screen.item("savedSummary")->isVisible());
}

// The pages as the TV's routes push them: their states made from the route's items, the desktop's
// installer, and each page taking itself off the stack.
const QByteArray kPages = R"(
import QtQuick
import Zuvo.Tv
TvPages {
    focus: true
    firstPage: Component { Item { objectName: "firstPage" } }
}
)";

TEST(TvFileRoutesTest, PagesFromTheirRoutesOnTheDesktop) {
    // The native layer is one shared instance for the whole process, so the old one is kept here
    // and put back at the end for the tests that follow.
    const auto previous = ZuvoNative::instance();
    ZuvoNative::setInstance(std::make_shared<DesktopNative>());
    Screen screen(kTvSize);
    auto* pages = qobject_cast<TvPages*>(screen.load(kPages, {}, Theme::tv));
    ASSERT_TRUE(pages);
    // The pages are pushed only once the stack reports that it is built.
    ASSERT_TRUE(waitUntil([&] { return pages->built(); }));

    // This desktop allows no installs and starts no installer.
    ASSERT_TRUE(pages->push("install", {{"item", QVariant::fromValue(apk())}}));
    ASSERT_TRUE(waitUntil([&] { return screen.item("install")->hasActiveFocus(); }));
    auto* note = screen.item("installNote");
    ASSERT_TRUE(waitUntil([&] { return note->property("text") == TvInstallModel::kHint; }));
    screen.key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return note->property("text") == TvInstallModel::kFailedMessage; }));
    screen.key(Qt::Key_Right);
    screen.key(Qt::Key_Return);
    // Right moves to Not now and select presses it, and only the first page is left. Here the
    // page's wish to close is acted on, unlike on the bare screen above.
    EXPECT_EQ(pages->names(), QStringList({"root"}));

    ASSERT_TRUE(pages->push("saved", {{"items", QVariant::fromValue(savedItems(4))}}));
    // The page may not exist yet right after the push, so find guards the item call that follows
    // it.
    ASSERT_TRUE(waitUntil([&] { return screen.find("done") && screen.item("done")->hasActiveFocus(); }));
    EXPECT_EQ(screen.findAll("savedRow").size(), 2);
    screen.key(Qt::Key_Return);
    EXPECT_EQ(pages->names(), QStringList({"root"}));
    ZuvoNative::setInstance(previous);
}

} // namespace
} // namespace zuvo
