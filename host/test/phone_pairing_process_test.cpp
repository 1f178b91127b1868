// Pairing phones with the desktop application as a user does it, on a private 1440 x 900 X server with
// trayer as the tray: the desktop program `zuvo` and the phone program `zuvo-phone` beside a relay on
// loopback, the phone's camera being its look at the screen, xdotool as the user's hand.

#include <QDir>

#include <gtest/gtest.h>

#include "host/test/desktop_fixture.h"
#include "tools/relay/relay_server.h"
#include "zuvo/shells/phone/screen_scanner.h"
#include "zuvo_core/src/node.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {
namespace {

using namespace std::chrono_literals;
using host_test::kIcon;
using host_test::kUnderIcon;

struct PhonePairing : DesktopWithTray {
    relay::RelayServer relay;

    void SetUp() override {
        DesktopWithTray::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(relay.listen());
        environment.insert("ZUVO_RELAY", relay.url().toString());
    }

    // A phone program with a state folder of its own, its window found and drawn.
    struct Phone {
        QProcess process;
        QTemporaryDir state;
        QRect window;
        ~Phone() {
            process.kill();
            process.waitForFinished();
        }
    };
    std::unique_ptr<Phone> startPhone() {
        auto phone = std::make_unique<Phone>();
        auto env = environment;
        env.insert("ZUVO_STATE_DIR", phone->state.path());
        env.insert("ZUVO_DOWNLOAD_DIR", phone->state.path() + "/downloads");
        phone->process.setProcessEnvironment(env);
        phone->process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        phone->process.start(QStringLiteral(ZUVO_PHONE_PROGRAM), {});
        EXPECT_TRUE(phone->process.waitForStarted(scaledMs(10s)));
        const QString pid = QString::number(phone->process.processId());
        std::optional<QRect> rect;
        EXPECT_TRUE(waitUntil(
            [&] {
                // The 915-pixel window is taller than the screen: only its part on the screen is read.
                for (const QString& id : visibleWindows({"--pid", pid}, environment))
                    if (auto r = windowRect(id, environment); r && r->width() == 412)
                        rect = r->intersected(QRect(QPoint(0, 0), screenSize));
                return rect && !oneColour(x->grab(*rect));
            },
            60s));
        if (rect) phone->window = *rect;
        return phone;
    }
    // A left click at `at` on the screen. The real programs print nothing: their effects are waited for.
    void click(QPoint at) {
        xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
    }
    // A click at `at` inside the phone's window ("Add device" of the not-paired page sits in its middle).
    void clickPhone(const Phone& phone, QPoint at) { click(phone.window.topLeft() + at); }
    // The devices the relay has seen in groups, per group.
    std::map<QString, QSet<QString>> groups() {
        std::map<QString, QSet<QString>> seen;
        for (const auto& entry : relay.log())
            if (entry.kind == relay::LogEntry::Kind::Upgrade && entry.endpoint == relay::Endpoint::Group &&
                entry.status == 101)
                seen[entry.id].insert(entry.device);
        return seen;
    }
    int largestGroup() {
        int most = 0;
        for (const auto& [group, devices] : groups())
            most = std::max(most, int(devices.size()));
        return most;
    }
    // Whether the desktop program's window is shown under the icon (the phone's window has the same
    // title, so the window is found by its program).
    bool desktopShown(HostProcess& desktop) {
        const QString pid = QString::number(desktop.process().processId());
        for (const QString& id : visibleWindows({"--pid", pid}, environment))
            if (windowRect(id, environment) == kUnderIcon) return true;
        return false;
    }
    // Shows the desktop's window with a click on the status icon. A click within a moment of the
    // window's hiding is not taken as a toggle, so the click is repeated while the window stays hidden.
    bool showDesktop(HostProcess& desktop) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (desktopShown(desktop)) return true;
            click(kIcon.center());
            if (waitUntil([&] { return desktopShown(desktop); }, 2s)) return true;
        }
        return false;
    }
    // Waits until the picture of `box` stops changing; the picture.
    QImage settled(const QRect& box) {
        QImage picture;
        waitUntil(
            [&] {
                const QImage now = x->grab(box);
                const bool same = !now.isNull() && now == picture;
                picture = now;
                return same;
            },
            30s);
        return picture;
    }
};

// The scanner of the phone program reads the join code that the desktop's window shows.
TEST_F(PhonePairing, TheScreenScannerReadsTheCodeOfAnotherWindow) {
    HostProcess desktop(environment, {}, QStringLiteral(ZUVO_HOST_PROGRAM));
    ScreenScanner scanner(x->display());
    QStringList texts;
    scanner.onCapture = [&](const CodeScanner::Capture& capture) {
        for (const auto& code : capture)
            if (code.rawText) texts << *code.rawText;
    };
    scanner.start();
    ASSERT_FALSE(scanner.couldNotStart());
    ASSERT_TRUE(waitUntil([&] { return !texts.isEmpty(); }, 60s)) << desktop.standardError().toStdString();
    EXPECT_TRUE(ZuvoNode::isJoinPayload(texts.front())) << texts.front().toStdString();
    EXPECT_TRUE(texts.front().startsWith(QStringLiteral("https://127.0.0.1:%1/j#v1.").arg(relay.port())));
    // The picture it saw is the screen's.
    EXPECT_EQ(scanner.picture().width(), 720);
    scanner.dispose();
}

// The README's steps: a phone pairs with the desktop's code through "Add device", and the desktop then
// shows the phone; a second phone pairs through "Pair another device".
TEST_F(PhonePairing, PhonesPairThroughAddDeviceWithTheDesktopsCode) {
    HostProcess desktop(environment, {}, QStringLiteral(ZUVO_HOST_PROGRAM));
    ASSERT_TRUE(waitUntil([&] { return desktopShown(desktop); }, 60s))
        << desktop.standardError().toStdString();
    auto phone = startPhone();
    ASSERT_FALSE(phone->window.isEmpty());
    // "Add device" on the phone: its camera looks at the screen, where the desktop shows its code.
    // The click outside the desktop's window hides it; the status icon shows it again with a new code.
    clickPhone(*phone, {206, 560});
    ASSERT_TRUE(waitUntil([&] { return !desktopShown(desktop); }, 20s));
    ASSERT_TRUE(showDesktop(desktop));
    const bool paired = waitUntil([&] { return largestGroup() == 2; }, 60s);
    // The whole screen as the phone's camera saw it last.
    saveScreenshot(x->grab(), "phone-pairing-screen.png");
    ASSERT_TRUE(paired) << "the phone did not pair";
    saveScreenshot(settled(phone->window), "phone-paired-window.png");
    const QImage withPhone = settled(kUnderIcon);
    saveScreenshot(withPhone, "desktop-with-phone.png");
    EXPECT_FALSE(oneColour(withPhone));

    // A second phone: "Add device" on it first (which hides the desktop's window), then the desktop's
    // "Pair another device" in its settings.
    auto second = startPhone();
    ASSERT_FALSE(second->window.isEmpty());
    clickPhone(*second, {206, 560});
    ASSERT_TRUE(waitUntil([&] { return !desktopShown(desktop); }, 20s));
    ASSERT_TRUE(showDesktop(desktop));
    // The settings button at the top right of the home, then the "Pair another device" row.
    const QPoint settingsButton = kUnderIcon.topLeft() + QPoint(336, 38);
    const QPoint pairAnother = kUnderIcon.topLeft() + QPoint(190, 288);
    waitUntil([&] { return !oneColour(settled(kUnderIcon)); });
    click(settingsButton);
    settled(kUnderIcon);
    click(pairAnother);
    ASSERT_TRUE(waitUntil([&] { return largestGroup() == 3; }, 60s)) << "the second phone did not pair";
    saveScreenshot(settled(second->window), "phone-second-paired-window.png");
    saveScreenshot(settled(kUnderIcon), "desktop-pair-another.png");
}

} // namespace
} // namespace zuvo::test
