// The host's notifications against a real notification server (dunst) on a private session bus and a
// private X server, the host as a process: the server answers, shows what the application sent, and
// keeps it in its history once closed.

#include <QJsonArray>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "host/host_program.h"
#include "host/test/desktop_fixture.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {
namespace {

struct NotificationServer : Desktop {
    QProcess bus;
    QProcess dunst;

    void SetUp() override {
        Desktop::SetUp();
        if (IsSkipped()) return;
        for (const char* tool : {"dbus-daemon", "dunst", "dunstctl", "gdbus"})
            if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << "no " << tool;
        bus.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        ASSERT_TRUE(waitUntil([&] { return bus.canReadLine(); }));
        environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(bus.readLine()).trimmed());
        // dunst's own settings as installed; nothing from a user's configuration.
        environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
        dunst.setProcessEnvironment(environment);
        dunst.start("dunst", {});
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto info = runTool("gdbus",
                                          {"call", "--session", "--dest", "org.freedesktop.Notifications",
                                           "--object-path", "/org/freedesktop/Notifications", "--method",
                                           "org.freedesktop.Notifications.GetServerInformation"},
                                          environment);
                return info && info->contains("dunst");
            },
            std::chrono::seconds(30)))
            << "dunst did not come on the bus";
    }
    void TearDown() override {
        for (QProcess* p : {&dunst, &bus}) {
            p->kill();
            p->waitForFinished();
        }
    }
    QString dunstctl(const QStringList& arguments) {
        return runTool("dunstctl", arguments, environment).value_or("").trimmed();
    }
};

TEST_F(NotificationServer, AReceivedFilesNotificationIsShownAndKept) {
    auto host = running({"--login"});
    EXPECT_EQ(host->call(mac_method::notificationStatus)->value("value").toString(), "authorized");
    const QJsonObject notification{
        {"id", "R1"},
        {"title", "Received 2 files"},
        {"body", "From Pocket: holiday.jpg, notes.txt"},
        {"paths", QJsonArray{home.filePath("holiday.jpg"), home.filePath("notes.txt")}}};
    EXPECT_EQ(host->call(mac_method::notify, notification)->value("value").toString(), "delivered");
    ASSERT_TRUE(waitUntil([&] { return dunstctl({"count", "displayed"}) == "1"; }));

    // dunst's window, drawn.
    std::optional<QRect> box;
    QImage screen;
    ASSERT_TRUE(waitUntil([&] {
        const QStringList ids = visibleWindows({"--class", "Dunst"}, environment);
        box = ids.isEmpty() ? std::nullopt : windowRect(ids.first(), environment);
        screen = x->grab();
        return box && !oneColour(screen, *box);
    })) << "no notification on the screen";
    EXPECT_TRUE(saveScreenshot(screen, "notification.png"));

    // The same identifier again replaces it instead of adding one.
    EXPECT_EQ(host->call(mac_method::notify, notification)->value("value").toString(), "delivered");
    ASSERT_TRUE(host->call(mac_method::isWindowVisible));
    EXPECT_EQ(dunstctl({"count", "displayed"}), "1");

    dunstctl({"close-all"});
    ASSERT_TRUE(waitUntil([&] { return dunstctl({"count", "history"}) != "0"; }));
    const QString history = dunstctl({"history"});
    EXPECT_TRUE(history.contains("Received 2 files")) << history.toStdString();
    EXPECT_TRUE(history.contains("From Pocket: holiday.jpg, notes.txt"));
    EXPECT_TRUE(history.contains("\"zuvo\"")) << "the application's name";
}

// Started at login on a desktop without a tray, nothing would show that zuvo runs: once the wait for a
// tray is over, a notification says so (the window stays hidden).
TEST_F(NotificationServer, AStartAtLoginWithoutATraySaysThatZuvoRuns) {
    auto host = running({"--login", "--tray-wait", "200"});
    ASSERT_TRUE(waitUntil([&] { return dunstctl({"count", "displayed"}) == "1"; }));
    dunstctl({"close-all"});
    ASSERT_TRUE(waitUntil([&] { return dunstctl({"count", "history"}) != "0"; }));
    const QString history = dunstctl({"history"});
    EXPECT_TRUE(history.contains(host::kRunningTitle)) << history.toStdString();
    EXPECT_TRUE(history.contains(host::kRunningBody)) << history.toStdString();
    EXPECT_EQ(host->call(mac_method::isWindowVisible)->value("value"), QJsonValue(false));
}

// With a tray, the icon shows it: no notification.
TEST_F(NotificationServer, AStartAtLoginWithATraySaysNothing) {
    if (!x->startTray()) GTEST_SKIP() << "no tray (trayer)";
    auto host = running({"--login", "--tray-wait", "200"});
    // The host has looked for the tray by the time it answers a call made after the wait.
    spinFor(std::chrono::milliseconds(400));
    ASSERT_TRUE(host->call(mac_method::isWindowVisible));
    EXPECT_EQ(dunstctl({"count", "displayed"}), "0");
    EXPECT_EQ(dunstctl({"count", "history"}), "0");
}

} // namespace
} // namespace zuvo::test
