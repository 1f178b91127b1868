// The application's entry in a window: the start-up error screen, and the started application inside
// the lifecycle binder and the controller scope.

#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "zuvo/main/main.h"
#include "zuvo/test/files.h"
#include "zuvo/test/screens/shell_roots.h"
#include "zuvo/testsupport/screen.h"
#include "zuvo/ui/widgets/scope.h"
#include "zuvo_core/src/errors.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::Screen;
using test::run;
using test::waitUntil;

// Qt turns the application active with its first active window and, without a platform that reports
// application states, never back: a test that needs the change runs in a process of its own (ctest
// runs every test alone).
#define skipUnlessNeverActive()                                                                              \
    if (QGuiApplication::applicationState() == Qt::ApplicationActive)                                        \
    GTEST_SKIP() << "the application was already active in this process"

// Runs the application's entry into a Screen's view and checks both outcomes: the error screen
// with its text, or the lifecycle binder, the controller scope and the Mac root nested in each
// other. The options built here feed a chosen environment map and a fixed host name to the
// detection. StartedAppTest has a relay listening before the entry runs and disposes the
// controller after each test. Writing the history file through a second ReceivedHistory shows
// whether a resume makes the controller read it again. The failure texts and the binder are also
// tested without the entry.
MainOptions withEnvironment(EnvironmentMap environment) {
    MainOptions options;
    options.root = test::shellRoot(Shell::mac);
    // The map is copied into the closure, because the entry calls this only after the options have
    // been returned.
    options.detect = [environment]() -> QCoro::Task<ZuvoEnvironment> {
        auto platform = LaunchPlatform::system();
        platform.environment = environment;
        platform.commands = nullptr;
        platform.hostName = [] { return QStringLiteral("desk-mac.local"); };
        co_return co_await ZuvoEnvironment::detect(platform);
    };
    options.tweak = [](AppZuvoConfig& config) { config.backoffUnit = 20ms; };
    return options;
}

// Searches depth first through the visual children, starting with the given item, which must not
// be null. The class is matched by name, which covers subclasses and needs no private Qt header.
// Hidden buttons count too.
bool anyButton(QQuickItem* at) {
    if (at->inherits("QQuickAbstractButton")) return true;
    for (auto* child : at->childItems())
        if (anyButton(child)) return true;
    return false;
}

// Gives an empty text when the item is not there, so a caller's comparison fails instead of
// dereferencing null.
QString messageOf(Screen& screen) {
    auto* text = screen.item("emptyStateMessage");
    return text ? text->property("text").toString() : QString();
}

TEST(StartupErrorTest, ARelativeStateFolderShowsTheErrorScreen) {
    test::TestHome home;
    Screen screen;
    run(zuvo::main(screen.view(), withEnvironment({{"ZUVO_STATE_DIR", "rel/state"}})));
    screen.show();

    ASSERT_TRUE(screen.find("startupError"));
    // Opening it again cannot help: the screen does not say to.
    EXPECT_EQ(messageOf(screen), "zuvo could not start.\n\n"
                                 "ZUVO_STATE_DIR must be an absolute path\nrel/state");
    EXPECT_FALSE(anyButton(screen.window()->contentItem()));
    // The action item still exists when there is nothing to offer; it is hidden, not left out.
    EXPECT_FALSE(screen.item("emptyStateAction")->isVisible());
    // On the error screen the view has no controller, and callers must expect null.
    EXPECT_EQ(controllerOf(screen.view()), nullptr);

    const QImage image = screentest::checkScreen(screen, "startup-error", {"emptyStateMessage"});
    EXPECT_EQ(image.size(), screentest::kMacSize);
    EXPECT_EQ(QColor(image.pixel(3, 3)), QColor("#0B1230"));
    const QRect mark = Screen::boxOf(screen.item("emptyStateMark"));
    const QRect message = Screen::boxOf(screen.item("emptyStateMessage"));
    // QRect::bottom() is the last row inside the box: a mark at y 100 with height 96 ends at 195.
    // A message starting at 196 touches it without overlapping, and 195 still passes, which leaves
    // one pixel for rounding.
    EXPECT_LE(mark.bottom(), message.top());
    EXPECT_EQ(screen.item("emptyStateMark")->size(), QSizeF(96, 96));
    // The size alone would also be right for a mark that draws nothing, so its box must hold
    // pixels that differ from the background.
    EXPECT_TRUE(screentest::holdsOtherThan(image, mark, QColor("#0B1230"), 20));
    // The picture repeats exactly.
    EXPECT_EQ(screen.grab(), image);
}

TEST(StartupErrorTest, AStateFolderThatIsAFileShowsThePlatformsReasonAndStays) {
    test::TestHome home;
    const QString file = home.path() + "/plain";
    // The path is absolute and so gets past the check of the test above; the start fails only when
    // the folder is needed and a file is in its place.
    test::writeBytes(file, "x");
    Screen screen;
    run(zuvo::main(screen.view(), withEnvironment({{"ZUVO_STATE_DIR", file}})));
    screen.show();

    const QString text = messageOf(screen);
    const QString prefix = "zuvo could not start.\n\n";
    // The prefix has the line breaks right after "start.", so a heading with the advice to open
    // zuvo again would fail here.
    ASSERT_TRUE(text.startsWith(prefix)) << text.toStdString();
    const QString reason = text.mid(prefix.size());
    EXPECT_FALSE(reason.trimmed().isEmpty());
    // The exact wording is left open because the reason depends on the platform; only the path has
    // to be named.
    EXPECT_TRUE(reason.contains(file)) << reason.toStdString();

    // The screen stays while the loop runs on; nothing retries.
    test::spinFor(200ms);
    EXPECT_TRUE(screen.find("startupError"));
    EXPECT_EQ(messageOf(screen), text);
}

// Each failure as a sentence a person reads, naming what it is about and the reason; the advice to
// open zuvo again only where that may help.
TEST(StartupErrorTest, FailureTexts) {
    struct Case {
        std::exception_ptr failure;
        QString text;
        bool mayPass;
    };
    // Takes the error by its own type, as make_exception_ptr stores the static type: passed as a
    // base class, the error would be sliced and its kind lost.
    const auto failed = [](auto error) { return std::make_exception_ptr(error); };
    // For file errors the message picks the sentence and the path is put into it: "cannot create
    // folder: File exists" with /a/b gives "zuvo cannot create the folder /a/b: a file is in its
    // place." A format error keeps its value exactly as given, spaces included. State errors and
    // other exceptions show their own message and count as possibly passing.
    const Case cases[] = {
        {failed(FormatError("ZUVO_DIRECT must be all, off, lan, or p2p", " tcp ")),
         "ZUVO_DIRECT must be all, off, lan, or p2p\n tcp ", false},
        {failed(FormatError("bad")), "bad", false},
        {failed(FileSystemError("cannot create folder: File exists", "/a/b")),
         "zuvo cannot create the folder /a/b: a file is in its place.", false},
        {failed(FileSystemError("cannot read: Permission denied", "/s/zuvo_state.json")),
         "zuvo cannot read the file /s/zuvo_state.json: permission denied. It may belong to another user, "
         "for example after zuvo ran with sudo.",
         false},
        {failed(FileSystemError("cannot create file: Is a directory", "/r/ex.zuvo.app.lock")),
         "zuvo cannot create the file /r/ex.zuvo.app.lock: a folder is in its place.", false},
        {failed(FileSystemError("not a folder", "/a/plain")), "/a/plain is not a folder.", false},
        {failed(FileSystemError("lock timeout", "/s/zuvo_state.json.lock")),
         "Another zuvo kept /s/zuvo_state.json.lock locked for too long.", true},
        {failed(StateError("push refused")), "push refused", true},
        {failed(std::runtime_error("boom")), "boom", true},
    };
    for (const auto& c : cases) {
        const StartupFailure told = startupFailure(c.failure);
        EXPECT_EQ(told.text, c.text);
        EXPECT_EQ(told.mayPass, c.mayPass) << c.text.toStdString();
    }
    // The flag only selects the heading; the text follows after a blank line either way.
    EXPECT_EQ(startupErrorText({"boom", true}), "zuvo could not start. Close it and open it again.\n\nboom");
    EXPECT_EQ(startupErrorText({"bad", false}), "zuvo could not start.\n\nbad");
}

struct StartedAppTest : ::testing::Test {
    test::TestHome home;
    relay::RelayServer relay;
    Screen screen;
    ZuvoController* controller = nullptr;

    // Done here and not in a constructor because ASSERT needs a function that can return. A fatal
    // failure here makes gtest skip the test body.
    void SetUp() override {
        ASSERT_TRUE(relay.listen());
        run(zuvo::main(screen.view(), withEnvironment({{"ZUVO_STATE_DIR", home.path() + "/state"},
                                                       {"ZUVO_DOWNLOAD_DIR", home.path() + "/downloads"},
                                                       {"ZUVO_RELAY", relay.url().toString()}})));
        controller = controllerOf(screen.view());
        ASSERT_TRUE(controller);
    }

    void TearDown() override {
        // TearDown runs even after a failed SetUp, when the controller may still be null.
        // Disposing has to come before the fixture's members, the screen and the relay among them,
        // are destroyed.
        if (controller) run(controller->dispose());
    }

    // Writes a received item into the history file without the controller knowing.
    void writeHistoryBehindItsBack() {
        // The fields are filled by position, so the order must follow the declaration of
        // ReceivedItem.
        ReceivedItem item{"0123/0",
                          "a.txt",
                          3,
                          "text/plain",
                          "Pocket",
                          1'700'000'000'000'000,
                          "downloads",
                          home.path() + "/downloads/a.txt",
                          std::nullopt,
                          std::nullopt};
        // A second object on the same file: the entry reaches the disk, while the controller's
        // list in memory stays as it was.
        ReceivedHistory other(controller->environment().history->store().file());
        run(other.addAll({item}));
    }
};

TEST_F(StartedAppTest, TheViewHoldsBinderScopeAndMacRoot) {
    EXPECT_TRUE(controller->started());
    auto* binder = qobject_cast<LifecycleBinder*>(screen.view().rootObject());
    ASSERT_TRUE(binder);
    EXPECT_EQ(binder->controller(), controller);
    auto* scope = binder->findChild<ZuvoScope*>();
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->controller(), controller);
    auto* mac = screen.find("macApp");
    ASSERT_TRUE(mac);
    EXPECT_EQ(mac->parentItem(), scope);
    // The Mac root exposes the same controller that the binder and the scope hold, not one of its
    // own.
    EXPECT_EQ(mac->property("controller").value<ZuvoController*>(), controller);
}

TEST_F(StartedAppTest, BindingsThroughOfFollowTheControllerAndReadDoesNot) {
    auto* scope = screen.view().rootObject()->findChild<ZuvoScope*>();
    ASSERT_TRUE(scope);
    // Each binding counts its own evaluations through its change handler.
    auto* probe = screen.loadUnder(scope, R"(
import QtQuick
import Zuvo.Widgets
Item {
    property int ofCount: 0
    property int readCount: 0
    property var viaOf: ZuvoScope.of
    property var viaRead: ZuvoScope.read()
    onViaOfChanged: ofCount++
    onViaReadChanged: readCount++
}
)");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->property("viaOf").value<ZuvoController*>(), controller);
    EXPECT_EQ(probe->property("viaRead").value<ZuvoController*>(), controller);
    // The first evaluation may already have raised the counters, so only the change from here on
    // counts.
    const int ofBefore = probe->property("ofCount").toInt();
    const int readBefore = probe->property("readCount").toInt();

    run(controller->setDirectTransfer(false)); // notifies
    // Checks for a rise and not for exactly one more, since one setting may notify more than once.
    // The controller itself stays the same object.
    EXPECT_GT(probe->property("ofCount").toInt(), ofBefore);
    EXPECT_EQ(probe->property("readCount").toInt(), readBefore);
}

TEST_F(StartedAppTest, ActivatingTheWindowResumesTheController) {
    skipUnlessNeverActive();
    writeHistoryBehindItsBack();
    // Shows that the controller has not noticed the new entry, so its appearance below must come
    // from the resume.
    EXPECT_TRUE(controller->history().empty());
    auto* binder = qobject_cast<LifecycleBinder*>(screen.view().rootObject());
    ASSERT_TRUE(binder);
    // Connected before the window is shown, so no state change slips by.
    QSignalSpy passed(binder, &LifecycleBinder::passedOn);

    screen.show();
    screen.view().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&screen.view()));
    // The one entry written to the file shows up once the resumed controller has read its history
    // again.
    ASSERT_TRUE(waitUntil([&] { return controller->history().size() == 1; }));
    ASSERT_FALSE(passed.isEmpty());
    // Only the last state is checked, as others may have been passed on before the window became
    // active.
    EXPECT_EQ(passed.last().at(0).value<LifecycleState>(), LifecycleState::resumed);
}

TEST(ScopeTest, ReadingTheControllerWithoutAScopeIsAnError) {
    // EXPECT_NONFATAL_FAILURE wants exactly one non-fatal failure holding the given text, so a
    // load that succeeds, or one that reports two errors, fails the test.
    Screen screen({100, 100});
    // Both ways of asking raise a QML error (which the harness reports as a failure of the screen).
    for (const QByteArray& probe :
         {QByteArray("import QtQuick\nimport Zuvo.Widgets\nItem { property var c: ZuvoScope.of }"),
          QByteArray("import QtQuick\nimport Zuvo.Widgets\nItem { property var c: ZuvoScope.read() }")})
        EXPECT_NONFATAL_FAILURE(screen.load(probe), "no scope with a controller");
}

TEST(LifecycleBinderTest, MapsQtStatesAndPassesChangesBeforeTheStartOn) {
    const std::vector<std::pair<Qt::ApplicationState, LifecycleState>> table = {
        {Qt::ApplicationActive, LifecycleState::resumed},
        {Qt::ApplicationInactive, LifecycleState::inactive},
        {Qt::ApplicationHidden, LifecycleState::hidden},
        {Qt::ApplicationSuspended, LifecycleState::paused},
    };
    for (const auto& [qt, ours] : table)
        EXPECT_EQ(lifecycleStateOf(qt), ours) << int(qt);

    // A controller that has not started: the change reaches it, and it ignores it.
    skipUnlessNeverActive();
    // The skip above returns from the test, so the mapping table has been checked even in a
    // process that was already active.
    test::TestHome home;
    auto platform = LaunchPlatform::system();
    platform.environment = {{"ZUVO_STATE_DIR", home.path() + "/state"}};
    platform.commands = nullptr;
    // Detected by hand instead of through the entry, so nothing starts the controller.
    auto env = std::make_shared<ZuvoEnvironment>(run(ZuvoEnvironment::detect(platform)));
    ZuvoController controller(env);
    ReceivedItem item{"0123/0", "a.txt",     3,    "text/plain", "Pocket",
                      1,        "downloads", "/x", std::nullopt, std::nullopt};
    // Leaves an entry in the file that the controller would list if it handled the resume.
    run(ReceivedHistory(env->history->store().file()).addAll({item}));

    // Declared after the controller, so it is destroyed first and never holds a dangling pointer
    // to it.
    LifecycleBinder binder;
    binder.setController(&controller);
    QSignalSpy passed(&binder, &LifecycleBinder::passedOn);
    // This window only serves to make the application active. The binder is not part of it and
    // follows the state of the whole application.
    Screen screen({100, 100});
    screen.show();
    screen.view().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&screen.view()));
    ASSERT_TRUE(waitUntil([&] { return !passed.isEmpty(); }));
    EXPECT_EQ(passed.last().at(0).value<LifecycleState>(), LifecycleState::resumed);
    // Leaves time for a resume that wrongly went ahead to read the file, before the history is
    // checked to be still empty.
    test::spinFor(50ms);
    EXPECT_FALSE(controller.started());
    EXPECT_TRUE(controller.history().empty());
}

} // namespace
} // namespace zuvo
