// The host's window as the window manager and the user see it, the host as a process under a private X
// server: shown by itself, its properties, a close request, waking from sleep and a broken engine.

#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "host/test/host_process.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {
namespace {

struct HostWindow : HostProcessFixture {
    // The id of the host's visible window.
    QString visibleWindow() {
        QString found;
        waitUntil([&] {
            const auto ids = runTool("xdotool", {"search", "--onlyvisible", "--name", "^zuvo$"}, environment);
            if (!ids || ids->trimmed().isEmpty()) return false;
            found = ids->trimmed().split(QLatin1Char('\n')).first();
            return true;
        });
        return found;
    }
};

TEST_F(HostWindow, AStartWithoutArgumentsShowsTheFixedWindow) {
    auto host = running({"--show-after", "50"});
    ASSERT_TRUE(host->waitForLine(QStringLiteral("call"), mac_method::windowShown));
    EXPECT_EQ(host->call(mac_method::isWindowVisible)->value("value"), QJsonValue(true));
    const QString id = visibleWindow();
    ASSERT_FALSE(id.isEmpty());

    const QString info = runTool("xwininfo", {"-id", id}, environment).value_or(QString());
    EXPECT_TRUE(info.contains(QRegularExpression("Width: 380\\n"))) << info.toStdString();
    EXPECT_TRUE(info.contains(QRegularExpression("Height: 560\\n"))) << info.toStdString();
    const QString properties = runTool("xprop", {"-id", id}, environment).value_or(QString());
    EXPECT_TRUE(properties.contains("program specified minimum size: 380 by 560"))
        << properties.toStdString();
    EXPECT_TRUE(properties.contains("program specified maximum size: 380 by 560"));
    // No frame of the window manager's and nothing it may do but close it (Motif hints: functions
    // given, close only; decorations given, none), kept above, no taskbar.
    EXPECT_TRUE(properties.contains("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x20, 0x0"))
        << properties.toStdString();
    EXPECT_TRUE(properties.contains("_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(properties.contains("_NET_WM_STATE_SKIP_TASKBAR"));
}

TEST_F(HostWindow, ALoginStartStaysHidden) {
    auto host = running({"--login", "--show-after", "50"});
    // Longer than the delayed show would take: the window stays hidden.
    ASSERT_TRUE(host->call(mac_method::isWindowVisible));
    spinFor(std::chrono::milliseconds(300));
    EXPECT_EQ(host->call(mac_method::isWindowVisible)->value("value"), QJsonValue(false));
    EXPECT_EQ(host->count(mac_method::windowShown), 0);
    host->call(mac_method::showWindow);
    EXPECT_TRUE(host->waitForLine(QStringLiteral("call"), mac_method::windowShown));
}

// The window shown by itself under openbox.
struct ManagedHostWindow : HostWindow {
    std::unique_ptr<HostProcess> host;
    QString id;
    void SetUp() override {
        HostWindow::SetUp();
        if (IsSkipped()) return;
        if (QStandardPaths::findExecutable("xdotool").isEmpty()) GTEST_SKIP() << "no xdotool";
        ASSERT_TRUE(x->startWindowManager()) << "openbox did not start";
        host = running({"--show-after", "50"});
        ASSERT_TRUE(host->waitForLine(QStringLiteral("call"), mac_method::windowShown));
        id = visibleWindow();
        ASSERT_FALSE(id.isEmpty());
    }
};

TEST_F(ManagedHostWindow, ACloseRequestHidesTheWindow) {
    ASSERT_TRUE(waitUntil([&] {
        runTool("xdotool", {"windowactivate", id}, environment);
        return runTool("xdotool", {"getactivewindow"}, environment).value_or("").trimmed() == id;
    }));
    runTool("xdotool", {"key", "--window", id, "alt+F4"}, environment);
    ASSERT_TRUE(host->waitForLine(QStringLiteral("call"), mac_method::windowHidden));
    EXPECT_EQ(host->call(mac_method::isWindowVisible)->value("value"), QJsonValue(false));
    EXPECT_EQ(host->process().state(), QProcess::Running);
    EXPECT_EQ(host->count(mac_method::windowHidden), 1);
}

// A window manager drops a window's state when it is hidden: every show asks again to keep the window
// out of the taskbar and the pager (and above the others).
TEST_F(ManagedHostWindow, EveryShowKeepsItOutOfTheTaskbarAndPager) {
    for (int show = 1; show <= 2; ++show) {
        host->call(mac_method::hideWindow);
        ASSERT_TRUE(waitUntil([&] { return host->count(mac_method::windowHidden) == show; }));
        ASSERT_TRUE(waitUntil([&] { return !viewable(id, environment); }));
        host->call(mac_method::showWindow);
        ASSERT_TRUE(waitUntil([&] { return host->count(mac_method::windowShown) == show + 1; }));
        QString state;
        EXPECT_TRUE(waitUntil([&] {
            state = runTool("xprop", {"-id", id, "_NET_WM_STATE"}, environment).value_or(QString());
            return state.contains("_NET_WM_STATE_SKIP_TASKBAR") &&
                   state.contains("_NET_WM_STATE_SKIP_PAGER") && state.contains("_NET_WM_STATE_ABOVE");
        })) << "show "
            << show << ": " << state.toStdString();
    }
}

// The window's rectangle once it has stayed the same for half a second.
std::optional<QRect> settledRect(const QString& id, const QProcessEnvironment& environment) {
    std::optional<QRect> last;
    int same = 0;
    waitUntil([&] {
        const auto now = windowRect(id, environment);
        same = now && now == last ? same + 1 : 0;
        last = now;
        if (same < 5) spinFor(std::chrono::milliseconds(100));
        return same >= 5;
    });
    return last;
}

TEST_F(ManagedHostWindow, TheWindowManagerNeitherOffersNorMakesAMove) {
    const auto placed = settledRect(id, environment);
    ASSERT_TRUE(placed);
    const QString actions =
        runTool("xprop", {"-id", id, "_NET_WM_ALLOWED_ACTIONS"}, environment).value_or(QString());
    EXPECT_TRUE(actions.contains("_NET_WM_ACTION_CLOSE")) << actions.toStdString();
    EXPECT_FALSE(actions.contains("_NET_WM_ACTION_MOVE")) << actions.toStdString();
    EXPECT_FALSE(actions.contains("_NET_WM_ACTION_RESIZE")) << actions.toStdString();
    const QString x0 = QString::number(placed->center().x()), y0 = QString::number(placed->center().y());
    const QString x1 = QString::number(placed->center().x() - 200),
                  y1 = QString::number(placed->center().y() + 150);
    // The window manager's own move (Alt and a drag: the manager's grab takes the focus, which may hide
    // the window), and a move asked of it by another program.
    struct Move {
        QStringList keys;
        bool staysShown;
    };
    const Move moves[] = {
        {{"mousemove", "--sync", x0, y0, "keydown", "alt", "mousedown", "1", "mousemove", "--sync", x1, y1,
          "mouseup", "1", "keyup", "alt"},
         false},
        {{"windowmove", id, "20", "300"}, true},
    };
    for (const Move& move : moves) {
        SCOPED_TRACE(move.keys.join(u' ').toStdString());
        ASSERT_TRUE(host->call(mac_method::showWindow));
        ASSERT_EQ(settledRect(id, environment), placed);
        runTool("xdotool", move.keys, environment);
        const auto after = settledRect(id, environment);
        const bool shown = host->call(mac_method::isWindowVisible)->value("value").toBool();
        if (move.staysShown) {
            EXPECT_TRUE(shown);
        }
        if (shown) {
            EXPECT_EQ(after, placed);
        }
    }
}

TEST_F(HostWindow, WakingFromSleepIsToldOnce) {
    const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
    if (daemon.isEmpty() || !runTool("/usr/bin/python3", {"-c", "import dbusmock"}, environment))
        GTEST_SKIP() << "no dbus-daemon or python3-dbusmock";
    // A private bus stands in for the system bus, with a mock login manager on it.
    QProcess bus;
    bus.start(daemon, {"--session", "--nofork", "--print-address"});
    ASSERT_TRUE(waitUntil([&] { return bus.canReadLine(); }));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", address);
    QProcess logind;
    logind.setProcessEnvironment(environment);
    logind.start("/usr/bin/python3", {"-m", "dbusmock", "--system", "--template", "logind"});
    const QStringList emit = {"call",
                              "--system",
                              "--dest",
                              "org.freedesktop.login1",
                              "--object-path",
                              "/org/freedesktop/login1",
                              "--method",
                              "org.freedesktop.DBus.Mock.EmitSignal",
                              "org.freedesktop.login1.Manager",
                              "PrepareForSleep",
                              "b"};
    ASSERT_TRUE(waitUntil(
        [&] {
            return runTool("gdbus",
                           {"introspect", "--system", "--dest", "org.freedesktop.login1", "--object-path",
                            "/org/freedesktop/login1"},
                           environment)
                .has_value();
        },
        std::chrono::seconds(20)));

    auto host = running({"--login"});
    ASSERT_TRUE(runTool("gdbus", emit + QStringList{"[<true>]"}, environment));
    ASSERT_TRUE(runTool("gdbus", emit + QStringList{"[<false>]"}, environment));
    ASSERT_TRUE(host->waitForLine(QStringLiteral("call"), mac_method::didWake));
    // A call answered after both signals shows that nothing else came of them.
    ASSERT_TRUE(host->call(mac_method::isWindowVisible));
    EXPECT_EQ(host->count(mac_method::didWake), 1);

    logind.kill();
    logind.waitForFinished();
    bus.kill();
    bus.waitForFinished();
}

TEST_F(HostWindow, AnEngineThatDidNotStartIsOneLineAndTheChannelStillAnswers) {
    const QString broken = home.filePath("broken.qml");
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("import QtQuick\nItem { this is not QML }\n");
    file.close();
    auto host = running({"--login", "--qml", broken});
    ASSERT_TRUE(waitUntil([&] { return host->standardError().contains("zuvo: "); }));
    EXPECT_EQ(host->call(mac_method::isWindowVisible)->value("value"), QJsonValue(false));
    const QStringList lines = host->standardError().split(QLatin1Char('\n'));
    EXPECT_EQ(lines.filter(QRegularExpression("^zuvo: ")).size(), 1) << host->standardError().toStdString();
    EXPECT_TRUE(host->standardError().contains("zuvo: the UI engine did not start"));
}

} // namespace
} // namespace zuvo::test

namespace zuvo::test {
namespace {

// Drags from the drag-source program onto the host's window, moved by xdotool.
struct HostDrops : HostWindow {
    std::unique_ptr<HostProcess> host;
    // The window's top-left on the screen.
    int left = 0;
    int top = 0;

    void SetUp() override {
        HostWindow::SetUp();
        if (IsSkipped()) return;
        if (QStandardPaths::findExecutable("xdotool").isEmpty()) GTEST_SKIP() << "no xdotool";
        host = running({"--show-after", "50"});
        ASSERT_TRUE(host->waitForLine(QStringLiteral("call"), mac_method::windowShown));
        const QString id = visibleWindow();
        const QString geometry = runTool("xdotool", {"getwindowgeometry", id}, environment).value_or("");
        const auto match = QRegularExpression("Position: (\\d+),(\\d+)").match(geometry);
        ASSERT_TRUE(match.hasMatch()) << geometry.toStdString();
        left = match.captured(1).toInt();
        top = match.captured(2).toInt();
    }

    // Moves the pointer to a point of the window's content, or of the screen.
    void moveTo(int px, int py, bool onWindow = true) {
        xdotool({"mousemove", "--sync", QString::number(onWindow ? left + px : px),
                 QString::number(onWindow ? top + py : py)});
    }
    bool hasUpdateAt(int px, int py) {
        for (const auto& c : host->calls(mac_method::dragUpdate))
            if (c.value("arguments").toObject() == QJsonObject{{"x", px}, {"y", py}}) return true;
        return false;
    }
};

TEST_F(HostDrops, AFileDragReportsWhereItIsThenItsExit) {
    QTemporaryDir files;
    const QString a = files.filePath("a.txt");
    QFile(a).open(QIODevice::WriteOnly);
    auto source = pressOnSource({a});
    moveTo(600, 300, false);
    moveTo(10, 20);
    ASSERT_TRUE(waitUntil([&] { return hasUpdateAt(10, 20); })) << host->standardError().toStdString();
    moveTo(30, 45);
    ASSERT_TRUE(waitUntil([&] { return hasUpdateAt(30, 45); }));
    const std::size_t exitsBefore = host->calls(mac_method::dragExit).size();
    moveTo(600, 300, false);
    ASSERT_TRUE(waitUntil([&] { return host->calls(mac_method::dragExit).size() == exitsBefore + 1; }));
    release(*source);
    EXPECT_TRUE(host->calls(mac_method::drop).empty());
}

TEST_F(HostDrops, DroppingTwoFilesSendsThemInTheDragsOrder) {
    QTemporaryDir files;
    const QString b = files.filePath("b.png"), a = files.filePath("a.txt");
    QFile(a).open(QIODevice::WriteOnly);
    QFile(b).open(QIODevice::WriteOnly);
    ASSERT_TRUE(host->waitForLine("focusWindow", "zuvo"));
    const std::size_t from = host->lines().size();
    auto source = pressOnSource({b, a});
    moveTo(600, 300, false);
    moveTo(50, 60);
    ASSERT_TRUE(waitUntil([&] { return hasUpdateAt(50, 60); }));
    // The press in the source took the focus; Qt tells a window's loss of it a moment late, and a release
    // before the host has weighed it (with the button held: no reason to hide) would hide the window.
    ASSERT_TRUE(host->waitForLineFrom(from, "applicationState", "false"));
    // The window's answer travels back to the source on its own: a release before it arrives drops nothing.
    ASSERT_TRUE(accepted(*source)) << "the window did not take the drag";
    release(*source);
    ASSERT_TRUE(host->waitForLine(QStringLiteral("call"), mac_method::drop));
    const auto drop = host->calls(mac_method::drop);
    ASSERT_EQ(drop.size(), 1u);
    EXPECT_EQ(drop[0].value("arguments").toObject(),
              (QJsonObject{{"x", 50}, {"y", 60}, {"paths", QJsonArray{b, a}}}));
    EXPECT_EQ(host->call(mac_method::isWindowVisible)->value("value"), QJsonValue(true));
}

TEST_F(HostDrops, ATextDragSendsNothing) {
    auto source = pressOnSource({"--text", "/not/a/file"});
    moveTo(600, 300, false);
    moveTo(50, 60);
    moveTo(70, 80);
    release(*source);
    ASSERT_TRUE(host->call(mac_method::isWindowVisible));
    EXPECT_TRUE(host->calls(mac_method::dragUpdate).empty());
    EXPECT_TRUE(host->calls(mac_method::dragExit).empty());
    EXPECT_TRUE(host->calls(mac_method::drop).empty());
}

} // namespace
} // namespace zuvo::test
