// The phone and TV shells as the start-up shows them: their start-up error, their roots inside the
// binder and the scope, their windows, the TV's canvas and keys, and the TV's keep-awake.

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QFileInfo>
#include <QKeyEvent>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "zuvo/main/main.h"
#include "zuvo/shells/program.h"
#include "zuvo/shells/tv/keep_awake.h"
#include "zuvo/test/app_environment.h"
#include "zuvo/test/files.h"
#include "zuvo/test/screens/shell_roots.h"
#include "zuvo/testsupport/screen.h"
#include "zuvo/ui/tv/keys.h"
#include "zuvo/ui/widgets/scope.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::Screen;
using test::run;
using test::waitUntil;

// Drives the phone and TV shells at three levels: the entry run inside the test on a Screen, the
// canvas, key filter and screen-saver inhibit on their own, and the two programs as child
// processes. The in-process starts take the options built here, whose detect step swaps in a given
// environment map and a fixed host name. StartedShell needs its relay listening before the entry
// runs, because the relay's URL goes into that map, and it disposes the controller while screen
// and relay still live. Results that arrive through the event loop are polled with waitUntil.
MainOptions shellOptions(Shell shell, EnvironmentMap environment) {
    MainOptions options;
    options.shell = shell;
    options.root = test::shellRoot(shell);
    // Captured by value because the entry calls this after shellOptions has returned. A coroutine
    // lambda keeps its captures in the closure, not in the coroutine frame, so the stored function
    // must outlive the task it returns.
    options.detect = [shell, environment]() -> QCoro::Task<ZuvoEnvironment> {
        auto platform = LaunchPlatform::system(shell);
        // Replaces the platform's map as a whole instead of adding to it, so it holds just the
        // variables the test names.
        platform.environment = environment;
        // The device names expected below come from this one: den-pc.local becomes "den pc phone"
        // on the phone and "den pc TV" on the TV, without .local and with the hyphen as a space.
        platform.hostName = [] { return QStringLiteral("den-pc.local"); };
        co_return co_await ZuvoEnvironment::detect(platform);
    };
    // A backoff counted in units of 20 ms doesn't hold a test up.
    options.tweak = [](AppZuvoConfig& config) { config.backoffUnit = 20ms; };
    return options;
}

// Labels for failure traces. Whatever is not the TV reads as phone, which fits the loop below, as
// it passes just these two shells.
const char* nameOf(Shell shell) {
    return shell == Shell::tv ? "tv" : "phone";
}

TEST(ShellStartTest, ARelativeStateFolderShowsTheStartupError) {
    for (const Shell shell : {Shell::phone, Shell::tv}) {
        SCOPED_TRACE(nameOf(shell));
        test::TestHome home;
        Screen screen(shell == Shell::tv ? kTvCanvasSize : kPhoneWindowSize);
        // The task completes normally although the start fails: the entry puts the error screen
        // into the view instead of letting the exception out.
        run(zuvo::main(screen.view(), shellOptions(shell, {{"ZUVO_STATE_DIR", "state"}})));
        screen.show();
        ASSERT_TRUE(screen.find("startupError"));
        // The heading, a blank line, the reason, and then the refused value on a line of its own,
        // here the relative path "state".
        EXPECT_EQ(screen.item("emptyStateMessage")->property("text").toString(),
                  "zuvo could not start.\n\n"
                  "ZUVO_STATE_DIR must be an absolute path\nstate");
        // Both root names are looked up for both shells, so the other shell's root showing up
        // would fail here too.
        EXPECT_FALSE(screen.find("phoneApp") || screen.find("tvApp"));
    }
}

// Members are destroyed in reverse order: the screen first, then the relay, then the temporary
// home. Keep that order, so that the view is gone before the relay and the folders it was started
// with.
struct StartedShell {
    test::TestHome home;
    relay::RelayServer relay;
    std::unique_ptr<Screen> screen;
    ZuvoController* controller = nullptr;

    // ASSERT macros return from the function and can't be used in a constructor, so a failed start
    // only records a failure and may leave the controller null. Tests therefore assert on the
    // controller before they use it.
    StartedShell(Shell shell, QSize size) {
        EXPECT_TRUE(relay.listen());
        screen = std::make_unique<Screen>(size);
        run(zuvo::main(screen->view(), shellOptions(shell, {{"ZUVO_STATE_DIR", home.path() + "/state"},
                                                            {"ZUVO_DOWNLOAD_DIR", home.path() + "/downloads"},
                                                            {"ZUVO_RELAY", relay.url().toString()}})));
        controller = controllerOf(screen->view());
    }
    // Disposing is a coroutine that needs the event loop, and it has to finish in this body,
    // before the members are destroyed. The controller is null if the entry ended on the error
    // screen.
    ~StartedShell() {
        if (controller) run(controller->dispose());
    }
};

TEST(ShellStartTest, ThePhoneRootSitsInTheScopeOfItsWindow) {
    StartedShell phone(Shell::phone, kPhoneWindowSize);
    ASSERT_TRUE(phone.controller);
    EXPECT_EQ(phone.controller->environment().shell, Shell::phone);
    // The phone's name for itself, made from the host name given in shellOptions.
    EXPECT_EQ(phone.controller->self().name, "den pc phone");
    auto* binder = qobject_cast<LifecycleBinder*>(phone.screen->view().rootObject());
    ASSERT_TRUE(binder);
    EXPECT_EQ(binder->controller(), phone.controller);
    auto* root = phone.screen->find("phoneApp");
    ASSERT_TRUE(root);
    // The direct parent must be the scope: from the view inwards the order is binder, scope,
    // application root.
    auto* scope = qobject_cast<ZuvoScope*>(root->parentItem());
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->controller(), phone.controller);
    // The root gets the window's size through the binder and the scope, which must both pass it
    // on.
    EXPECT_EQ(root->size(), QSizeF(kPhoneWindowSize));

    // Not paired yet: the root shows how to pair.
    const QImage image = screentest::checkScreen(*phone.screen, "phone-window", {"emptyStateMessage"});
    // Written as numbers, not as kPhoneWindowSize, so that a change of the constant shows up here.
    EXPECT_EQ(image.size(), QSize(412, 915));
}

TEST(ShellStartTest, TheTvCanvasIsScaledIntoItsWindow) {
    StartedShell tv(Shell::tv, {1920, 1080});
    ASSERT_TRUE(tv.controller);
    EXPECT_EQ(tv.controller->self().name, "den pc TV");
    EXPECT_EQ(tv.controller->self().kind, DeviceKind::tv);
    auto* root = tv.screen->find("tvApp");
    ASSERT_TRUE(root);
    EXPECT_TRUE(qobject_cast<ZuvoScope*>(root->parentItem()));
    auto* canvas = tv.screen->item("tvCanvas");
    // The canvas keeps its own 960 by 540 units in a window of any size. Only its drawn box grows,
    // here by a factor of 2 to 1920 by 1080, so layouts inside it need not know the window.
    EXPECT_EQ(canvas->size(), QSizeF(960, 540));
    EXPECT_EQ(Screen::boxOf(canvas), QRect(0, 0, 1920, 1080));
    const QImage image = screentest::saveScreen(*tv.screen, "tv-window");
    EXPECT_EQ(image.size(), QSize(1920, 1080));
}

TEST(TvCanvasTest, OtherWindowShapesAreLetterboxed) {
    // Window and expected canvas box. The scale is the smaller of the two ratios, and the rest is
    // split evenly into bars. For 1000 by 1000 the ratios are 1000/960 = 1.042 and 1000/540 =
    // 1.852, so the canvas is 1000 by 562.5 with 218.75 above it, rounded to 219. For 2000 by 540
    // the height limits the scale to 1, which leaves (2000 - 960) / 2 = 520 on each side.
    const std::vector<std::pair<QSize, QRect>> cases = {
        {{960, 540}, {0, 0, 960, 540}},
        {{1000, 1000}, {0, 219, 1000, 562}},
        {{2000, 540}, {520, 0, 960, 540}},
    };
    for (const auto& [window, box] : cases) {
        SCOPED_TRACE(window.width());
        Screen screen(window);
        // Loads the canvas straight from QML, with no entry, relay or controller behind it.
        ASSERT_TRUE(screen.load("import QtQuick\nimport Zuvo.Tv\nTvApp {}", {}, screentest::Theme::none));
        auto* canvas = screen.item("tvCanvas");
        const QRect drawn = Screen::boxOf(canvas);
        // Within the rounding of a box to whole pixels.
        EXPECT_NEAR(drawn.x(), box.x(), 2);
        EXPECT_NEAR(drawn.y(), box.y(), 2);
        EXPECT_NEAR(drawn.width(), box.width(), 2);
        EXPECT_NEAR(drawn.height(), box.height(), 2);
        const QImage image = screen.grab();
        // The bars are black; the canvas has the TV's background.
        EXPECT_EQ(QColor(image.pixel(0, 0)),
                  box.topLeft() == QPoint(0, 0) ? QColor("#0B1230") : QColor(Qt::black));
        // The middle of the drawn box is canvas in each case, whichever sides have bars.
        EXPECT_EQ(QColor(image.pixel(drawn.center())), QColor("#0B1230"));
    }
}

TEST(ShellWindowTest, SizesTitlesAndTheInitialLink) {
    QQuickView phone;
    prepareShellWindow(phone, Shell::phone);
    EXPECT_EQ(phone.size(), QSize(412, 915));
    EXPECT_EQ(phone.title(), "zuvo");
    // With this mode the view resizes its root object, which is how the root comes to fill the
    // phone's window.
    EXPECT_EQ(phone.resizeMode(), QQuickView::SizeRootObjectToView);
    QQuickView tv;
    prepareShellWindow(tv, Shell::tv);
    EXPECT_EQ(tv.size(), QSize(960, 540));

    // The first argument is the program's own name, so a list with nothing after it has no link.
    // In the next case the link is found behind an option that comes before it.
    EXPECT_EQ(initialLinkOf({"zuvo-phone"}), std::nullopt);
    EXPECT_EQ(initialLinkOf({"zuvo-phone", "--reverse", "https://r/j#v1.x"}), "https://r/j#v1.x");
}

TEST(TvKeysTest, DesktopKeysAsTheRemotesKeys) {
    // Several desktop keys share one remote key: Return, Enter, Space and Select all select.
    // Escape and Back go back but Backspace does not, and keys without a counterpart give nullopt.
    const std::vector<std::pair<int, std::optional<TvKey>>> table = {
        {Qt::Key_Up, TvKey::up},
        {Qt::Key_Down, TvKey::down},
        {Qt::Key_Left, TvKey::left},
        {Qt::Key_Right, TvKey::right},
        {Qt::Key_Return, TvKey::select},
        {Qt::Key_Enter, TvKey::select},
        {Qt::Key_Space, TvKey::select},
        {Qt::Key_Select, TvKey::select},
        {Qt::Key_Menu, TvKey::contextMenu},
        {Qt::Key_Escape, TvKey::back},
        {Qt::Key_Back, TvKey::back},
        {Qt::Key_MediaTogglePlayPause, TvKey::playPause},
        {Qt::Key_MediaPlay, TvKey::play},
        {Qt::Key_MediaPause, TvKey::pause},
        {Qt::Key_AudioRewind, TvKey::rewind},
        {Qt::Key_AudioForward, TvKey::fastForward},
        {Qt::Key_A, std::nullopt},
        {Qt::Key_Tab, std::nullopt},
        {Qt::Key_Backspace, std::nullopt},
    };
    for (const auto& [qt, logical] : table)
        EXPECT_EQ(tvKeyOf(qt), logical) << qt;
}

TEST(TvKeysTest, AutoRepeatBecomesRepeatsAndOneKeyUp) {
    TvKeyFilter filter;
    std::vector<std::pair<TvKey, TvKeyPhase>> seen;
    QObject::connect(&filter, &TvKeyFilter::key,
                     [&](TvKey key, TvKeyPhase phase) { seen.emplace_back(key, phase); });
    QObject target;
    target.installEventFilter(&filter);
    // sendEvent delivers synchronously through the event filters. These events carry no time
    // stamp, so the filter holds none of them back, and the list is complete without running the
    // loop.
    const auto send = [&](QEvent::Type type, int key, bool repeat) {
        QKeyEvent event(type, key, Qt::NoModifier, QString(), repeat);
        QCoreApplication::sendEvent(&target, &event);
    };
    // Select held: a press, two auto-repeat pairs as X11 sends them, the real release.
    send(QEvent::KeyPress, Qt::Key_Return, false);
    // A release marked as auto-repeat reports nothing; the marked press after it becomes the
    // repeat. The six Return events thus give four phases: down, repeat, repeat, up.
    send(QEvent::KeyRelease, Qt::Key_Return, true);
    send(QEvent::KeyPress, Qt::Key_Return, true);
    send(QEvent::KeyRelease, Qt::Key_Return, true);
    send(QEvent::KeyPress, Qt::Key_Return, true);
    send(QEvent::KeyRelease, Qt::Key_Return, false);
    // A key the remote lacks is not reported.
    send(QEvent::KeyPress, Qt::Key_A, false);
    send(QEvent::KeyRelease, Qt::Key_A, false);
    const std::vector<std::pair<TvKey, TvKeyPhase>> expected = {{TvKey::select, TvKeyPhase::down},
                                                                {TvKey::select, TvKeyPhase::repeat},
                                                                {TvKey::select, TvKeyPhase::repeat},
                                                                {TvKey::select, TvKeyPhase::up}};
    EXPECT_EQ(seen, expected);
}

// X11 repeats a held key as release and press pairs with one time stamp, which Qt often leaves
// unmarked: the filter marks them, and a release that is not half of a pair arrives as it came (once
// the next key shows it was real, or after a moment). Events without a time stamp pass untouched.
TEST(TvKeysTest, UnmarkedRepeatPairsArriveAsRepeats) {
    struct Seen {
        QEvent::Type type;
        bool autoRepeat;
        ulong time;
        bool operator==(const Seen&) const = default;
    };
    // Stands behind the filter under test and notes what the target would get. It returns false so
    // that the events still go on to the target.
    struct Recorder : QObject {
        std::vector<Seen> seen;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
                // The fields are copied out because the event lives only as long as its delivery.
                const auto& key = static_cast<const QKeyEvent&>(*event);
                seen.push_back({event->type(), key.isAutoRepeat(), key.timestamp()});
            }
            return false;
        }
    };
    QObject target;
    Recorder recorder;
    target.installEventFilter(&recorder);
    // Installed last, so it sees the keys first, as on the TV's window.
    TvKeyFilter filter;
    target.installEventFilter(&filter);
    // Return as X11 reports it (key code 36), or as a program makes it (no code).
    const auto send = [&](QEvent::Type type, bool repeat, ulong time, quint32 code = 36) {
        // This constructor takes the native scan code, which the shorter one in the test above
        // leaves at 0. The time stamp has to be set separately.
        QKeyEvent event(type, Qt::Key_Return, Qt::NoModifier, code, 0, 0, QString(), repeat);
        event.setTimestamp(time);
        QCoreApplication::sendEvent(&target, &event);
    };
    const auto press = QEvent::KeyPress;
    const auto release = QEvent::KeyRelease;
    // The release and press at 1660 share a stamp and arrive unmarked, so both come out as
    // repeats. The pair at 1700 is already marked and stays so. The release at 1740 has no press
    // with its stamp, so it comes out as a real release.
    send(press, false, 1000);
    send(release, false, 1660);
    send(press, false, 1660);
    send(release, true, 1700);
    send(press, true, 1700);
    send(release, false, 1740);
    // Pressed again later: the release before was real.
    send(press, false, 1900);
    send(release, false, 1990);
    // Eight events were sent, and no key follows the release at 1990 to show that it was real, so
    // it arrives only after the filter's delay, with the loop running. Waiting here also keeps the
    // next press from being what lets it through.
    EXPECT_TRUE(waitUntil([&] { return recorder.seen.size() == 8; }));
    // Made by a program: no time stamp, or no key code and one time stamp for two clicks; nothing
    // held back, nothing paired.
    send(press, false, 0);
    send(release, false, 0);
    send(press, false, 2500, 0);
    // With a key code, this release and the press after it, both at 2500, would look like a repeat
    // pair, and two clicks would turn into one held key.
    send(release, false, 2500, 0);
    send(press, false, 2500, 0);
    send(release, false, 2500, 0);
    const std::vector<Seen> expected = {
        {press, false, 1000}, {release, true, 1660},  {press, true, 1660},  {release, true, 1700},
        {press, true, 1700},  {release, false, 1740}, {press, false, 1900}, {release, false, 1990},
        {press, false, 0},    {release, false, 0},    {press, false, 2500}, {release, false, 2500},
        {press, false, 2500}, {release, false, 2500},
    };
    // Compared without another wait: the last six events must have passed straight through.
    EXPECT_TRUE(recorder.seen == expected);
}

// The two programs as the README starts them, against a relay process on loopback, offscreen.
struct ProgramRun {
    test::TestHome home;
    QProcess relay;
    QString relayUrl;

    ProgramRun() {
        // Port 0 lets the system pick a free port, so parallel runs don't collide. The relay
        // prints the one it got.
        relay.start(ZUVO_RELAY_PROGRAM, {"--listen", "127.0.0.1:0"});
        EXPECT_TRUE(relay.waitForStarted(test::scaledMs(10s)));
        EXPECT_TRUE(waitUntil([&] { return relay.canReadLine(); }, 20s));
        const QString line = QString::fromUtf8(relay.readLine()).trimmed();
        EXPECT_TRUE(line.startsWith("listening ws://")) << line.toStdString();
        relayUrl = line.mid(QString("listening ").size());
    }
    ~ProgramRun() {
        // Asks the relay to end and waits for it, because a QProcess should not be destroyed while
        // its process still runs.
        relay.terminate();
        relay.waitForFinished(10000);
    }

    void start(QProcess& program, const char* path, const QString& stateDir) {
        // Starts from the test's own environment, so that the program still finds its libraries
        // and paths; the inserts below replace single entries.
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("HOME", home.path());
        environment.insert("ZUVO_RELAY", relayUrl);
        environment.insert("ZUVO_STATE_DIR", stateDir);
        program.setProcessEnvironment(environment);
        program.start(path, {});
        EXPECT_TRUE(program.waitForStarted(test::scaledMs(10s)));
    }
};

TEST(ShellProgramsTest, BothProgramsStartAgainstARelayAndShowTheStartupErrorForABadLaunch) {
    ProgramRun setup;
    for (const char* path : {ZUVO_PHONE_PROGRAM, ZUVO_TV_PROGRAM}) {
        SCOPED_TRACE(path);
        // Each program gets its own folder, named after its file, so the identity waited for below
        // can't be one the other program left.
        const QString state = setup.home.path() + "/" + QFileInfo(path).fileName();
        QProcess program;
        setup.start(program, path, state);
        // Started: the controller made this device's identity in the fresh state folder, and the
        // program stays.
        EXPECT_TRUE(waitUntil(
            [&] { return test::readBytes(state + "/zuvo_state.json").contains("zuvo.identity"); }, 60s));
        EXPECT_EQ(program.state(), QProcess::Running);
        program.kill();
        program.waitForFinished();

        QProcess failing;
        setup.start(failing, path, "relative/state");
        QByteArray errors;
        EXPECT_TRUE(waitUntil(
            [&] {
                // Each read empties the buffer, so the pieces are joined: the message may arrive
                // split over several reads.
                errors += failing.readAllStandardError();
                // A program that has ended stops the wait as well, so the test doesn't sit out the
                // 60 s. The state check below then fails.
                return errors.contains("ZUVO_STATE_DIR must be an absolute path") ||
                       failing.state() != QProcess::Running;
            },
            60s))
            << errors.toStdString();
        // The error screen stays until the user quits.
        EXPECT_EQ(failing.state(), QProcess::Running);
        failing.kill();
        failing.waitForFinished();
    }
}

// A screen saver on a private bus that counts inhibits.
class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    // The cookies handed out and those given back, in the order of the calls.
    QList<uint> inhibited;
    QList<uint> released;

public Q_SLOTS:
    // The slot names are the D-Bus method names, hence the capitals. Cookies count up from 40, so
    // a second inhibit would leave 40 and 41 in the list, not just 40.
    uint Inhibit(const QString&, const QString&) {
        inhibited << 40 + uint(inhibited.size());
        return inhibited.last();
    }
    void UnInhibit(uint cookie) { released << cookie; }
};

TEST(KeepAwakeTest, TheInhibitIsTakenOnceAndGivenBack) {
    QProcess daemon;
    // A private bus keeps the test away from the desktop's real screen saver. Without forking, the
    // daemon stays this process's child and can be killed at the end.
    daemon.start("dbus-daemon", {"--session", "--print-address", "--nofork"});
    if (!daemon.waitForStarted(5000)) GTEST_SKIP() << "no dbus-daemon";
    ASSERT_TRUE(waitUntil([&] { return daemon.canReadLine(); }, 10s));
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    {
        auto service = QDBusConnection::connectToBus(address, "screen-saver");
        ASSERT_TRUE(service.isConnected());
        FakeScreenSaver saver;
        ASSERT_TRUE(
            service.registerObject("/org/freedesktop/ScreenSaver", &saver, QDBusConnection::ExportAllSlots));
        // The name is claimed after the object is registered, so a caller that finds the service
        // also finds the object.
        ASSERT_TRUE(service.registerService("org.freedesktop.ScreenSaver"));
        {
            ScreenSaverInhibit inhibit(QDBusConnection::connectToBus(address, "tv"));
            inhibit.keepAwake();
            // The loop has not run since the first call, so its reply can't have been handled yet:
            // a request still under way must count as taken.
            inhibit.keepAwake();
            ASSERT_TRUE(waitUntil([&] { return inhibit.held(); }, 10s));
            inhibit.keepAwake();
            // Gives a surplus call time to reach the fake before the list is checked; without the
            // pause its absence would prove nothing.
            test::spinFor(50ms);
            EXPECT_EQ(saver.inhibited, QList<uint>{40});
        }
        // The inhibit object went out of scope just above, and its release reaches the fake
        // through the event loop.
        ASSERT_TRUE(waitUntil([&] { return !saver.released.isEmpty(); }, 10s));
        EXPECT_EQ(saver.released, QList<uint>{40});
        // Takes the names out of Qt's table. A connection closes only when its last
        // QDBusConnection object is gone, which for the service is the end of this block, before
        // the daemon is killed.
        QDBusConnection::disconnectFromBus("tv");
        QDBusConnection::disconnectFromBus("screen-saver");
    }
    daemon.kill();
    daemon.waitForFinished();

    // Without a bus nothing happens.
    ScreenSaverInhibit none(QDBusConnection("no such bus"));
    // A name that no connection was opened under gives a disconnected QDBusConnection, so there is
    // nobody to ask.
    none.keepAwake();
    EXPECT_FALSE(none.held());
}

} // namespace
} // namespace zuvo

#include "shells_test.moc"
