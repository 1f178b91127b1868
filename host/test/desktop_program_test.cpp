// The program `zuvo` itself (the host with the application library) under a private X server: a click on
// its "zuvo is running" notification shows its window, one zuvo runs after its socket and lock file were
// removed, and its window fits a scaled screen.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "host/host_program.h"
#include "host/single_instance.h"
#include "host/test/host_process.h"
#include "host/test/mock_desktop_services.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {
namespace {

struct DesktopProgram : HostProcessFixture {
    void SetUp() override {
        HostProcessFixture::SetUp();
        if (IsSkipped()) return;
        if (QStandardPaths::findExecutable("xdotool").isEmpty()) GTEST_SKIP() << "no xdotool";
        // A relay that refuses: the application starts and stays unpaired.
        environment.insert("ZUVO_RELAY", "ws://127.0.0.1:9");
        environment.insert("ZUVO_DOWNLOAD_DIR", home.filePath("Downloads"));
    }
    std::unique_ptr<HostProcess> zuvo(const QStringList& arguments) {
        return std::make_unique<HostProcess>(environment, arguments, QStringLiteral(ZUVO_HOST_PROGRAM));
    }
    // The viewable main window of `program`, once there is one; empty when none appears.
    QString shownWindow(HostProcess& program) {
        QString id;
        waitUntil(
            [&] {
                id = visibleWindows(
                         {"--pid", QString::number(program.process().processId()), "--name", "^zuvo$"},
                         environment)
                         .value(0);
                return !id.isEmpty();
            },
            std::chrono::seconds(30));
        return id;
    }
    QString runtimeFile(const char* suffix = "") const {
        return home.filePath("run/") + host::SingleInstance::kName + suffix;
    }
};

// On a desktop without a tray, the notification that zuvo runs is the one thing a person can click.
TEST_F(DesktopProgram, ClickingTheRunningNotificationShowsTheWindow) {
    const QString daemonProgram = QStandardPaths::findExecutable("dbus-daemon");
    if (daemonProgram.isEmpty()) GTEST_SKIP() << "no dbus-daemon";
    QProcess daemon;
    daemon.start(daemonProgram, {"--session", "--nofork", "--print-address"});
    ASSERT_TRUE(waitUntil([&] { return daemon.canReadLine(); }));
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    QDBusConnection bus = QDBusConnection::connectToBus(address, "notification-stand-in");
    MockNotifications server;
    ASSERT_TRUE(bus.registerService("org.freedesktop.Notifications"));
    ASSERT_TRUE(
        bus.registerObject("/org/freedesktop/Notifications", &server, QDBusConnection::ExportAllSlots));
    environment.insert("DBUS_SESSION_BUS_ADDRESS", address);

    auto program = zuvo({"--login"});
    // The start at login waits a while for a tray that could come, then tells that zuvo runs.
    ASSERT_TRUE(waitUntil([&] { return !server.posted.empty(); }, std::chrono::seconds(60)))
        << program->standardError().toStdString();
    const auto& running = server.posted.front();
    EXPECT_EQ(running.summary, host::kRunningTitle);
    EXPECT_TRUE(running.actions.contains("default"));
    EXPECT_TRUE(
        visibleWindows({"--pid", QString::number(program->process().processId())}, environment).empty());

    // The server's answer to a click: the default action of the notification it numbered.
    auto click = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                            "ActionInvoked");
    click.setArguments({server.next, QString("default")});
    ASSERT_TRUE(bus.send(click));
    EXPECT_FALSE(shownWindow(*program).isEmpty()) << program->standardError().toStdString();

    program->process().kill();
    program->waitForExit();
    bus.unregisterService("org.freedesktop.Notifications");
    QDBusConnection::disconnectFromBus("notification-stand-in");
    daemon.kill();
    daemon.waitForFinished();
}

// A cleaner of the runtime folder takes the socket and the lock file away while zuvo runs: the running
// zuvo makes both again, and a later start shows its window instead of running beside it.
TEST_F(DesktopProgram, WithItsSocketAndLockRemovedALaterStartReachesTheRunningOne) {
    auto first = zuvo({"--login"});
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(runtimeFile()); }, std::chrono::seconds(30)))
        << first->standardError().toStdString();
    ASSERT_TRUE(QFile::remove(runtimeFile()));
    ASSERT_TRUE(QFile::remove(runtimeFile(".lock")));
    // Made again by the running zuvo (a start that finds them gone would make them too).
    EXPECT_TRUE(
        waitUntil([&] { return QFile::exists(runtimeFile()) && QFile::exists(runtimeFile(".lock")); }));

    for (int start = 0; start < 2; ++start) {
        auto later = zuvo({});
        EXPECT_EQ(later->waitForExit(int(scaledMs(std::chrono::seconds(30)))), 0)
            << later->standardError().toStdString();
    }
    EXPECT_FALSE(shownWindow(*first).isEmpty());
    EXPECT_EQ(first->process().state(), QProcess::Running);
    const QString said = first->standardError();
    EXPECT_TRUE(said.contains(runtimeFile(".lock") + " was removed; locked again")) << said.toStdString();
}

// 1920 x 1080 at scale 2 is a screen of 960 x 540 points, lower than the window's 560.
struct ScaledDesktopProgram : DesktopProgram {
    void SetUp() override {
        screenSize = {1920, 1080};
        DesktopProgram::SetUp();
        environment.insert("QT_SCALE_FACTOR", "2");
    }
};

TEST_F(ScaledDesktopProgram, TheWindowStartsBelowTheScreensTop) {
    auto program = zuvo({});
    const QString id = shownWindow(*program);
    ASSERT_FALSE(id.isEmpty()) << program->standardError().toStdString();
    std::optional<QRect> rect;
    // Placed before it is shown; read once it is mapped.
    ASSERT_TRUE(waitUntil([&] { return (rect = windowRect(id, environment)).has_value(); }));
    EXPECT_GE(rect->top(), 0);
    EXPECT_EQ(rect->height(), 1120);
    EXPECT_LE(rect->right(), 1919);
    saveScreenshot(x->grab(), "window-scaled-screen.png");
}

} // namespace
} // namespace zuvo::test
