// The status icon, the window dropping down from it and the window's auto-hide, with the host as a
// process on a private 1440 x 900 X server: trayer as the tray, xdotool as the user, openbox where the
// focus matters. Without a window manager nothing moves the focus, so only the click monitor hides.

#include <QJsonArray>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "host/test/desktop_fixture.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {
namespace {

using host_test::kIcon;
using host_test::kTopRight;
using host_test::kUnderIcon;

TEST_F(DesktopWithTray, TheIconShowsWithItsTooltipAndEachLeftClickToggles) {
    auto host = running({"--login", "--show-after", "50"});
    const QJsonObject tray = trayIcon(*host);
    EXPECT_TRUE(tray.value("available").toBool());
    EXPECT_EQ(tray.value("toolTip").toString(), "zuvo");
    ASSERT_EQ(rectOf(tray), kIcon);
    EXPECT_TRUE(waitUntil([&] { return !oneColour(x->grab(kIcon)); })) << "nothing drawn in the icon";

    // Hovering shows the tooltip, a window of the host's beside the icon; meanwhile the login start
    // stays hidden, though its delayed show would long have come.
    xdotool({"mousemove", "--sync", "1428", "12"});
    const QString pid = QString::number(host->process().processId());
    EXPECT_TRUE(waitUntil([&] {
        for (const QString& id : visibleWindows({"--pid", pid}, environment))
            if (const auto r = windowRect(id, environment);
                r && *r != kIcon && r->top() > 12 && r->height() < 60)
                return true;
        return false;
    })) << "no tooltip";
    EXPECT_FALSE(visible(*host));
    EXPECT_EQ(host->count(mac_method::windowShown), 0);

    // The press shows the window under the icon; the release that follows is part of the same click.
    const std::size_t from = host->lines().size();
    xdotool({"mousedown", "1"});
    ASSERT_TRUE(host->waitForLineFrom(from, "call", mac_method::windowShown));
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(host->waitForLineFrom(from, "click", "1"));
    EXPECT_TRUE(visible(*host));
    EXPECT_EQ(mainWindow(), kUnderIcon);

    clickAt(*host, 1, {1428, 12});
    ASSERT_TRUE(host->waitForLine("call", mac_method::windowHidden));
    EXPECT_FALSE(visible(*host));
    EXPECT_EQ(host->count(mac_method::windowShown), 1);
}

TEST_F(DesktopWithTray, WithoutTheTrayFilesTheIconStillAppears) {
    QTemporaryDir assets;
    auto host = running({"--login", "--assets", assets.path()});
    const QJsonObject tray = trayIcon(*host);
    EXPECT_EQ(rectOf(tray), kIcon);
    EXPECT_EQ(tray.value("toolTip").toString(), "zuvo");
}

// The real program, started as the user starts it, beside a relay on loopback: the window comes by itself
// under the icon with the application drawn in it (a join code, as nothing is paired yet). The picture is
// kept to be looked at.
TEST_F(DesktopWithTray, ScreenshotOfTheWindowUnderTheIcon) {
    QProcess relay;
    relay.start(QStringLiteral(ZUVO_RELAY_PROGRAM), {"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(waitUntil([&] { return relay.canReadLine(); }, std::chrono::seconds(20)));
    const QString listening = QString::fromUtf8(relay.readLine()).trimmed();
    ASSERT_TRUE(listening.startsWith("listening ")) << listening.toStdString();
    environment.insert("ZUVO_RELAY", listening.mid(10));
    HostProcess host(environment, {}, QStringLiteral(ZUVO_HOST_PROGRAM));
    const auto rect = mainWindow();
    ASSERT_EQ(rect, kUnderIcon) << host.standardError().toStdString();
    // Drawn with the join code's light card, and no longer changing.
    const auto lightPixels = [](const QImage& image) {
        int n = 0;
        for (int row = kUnderIcon.top(); row <= kUnderIcon.bottom(); ++row)
            for (int column = kUnderIcon.left(); column <= kUnderIcon.right(); ++column)
                if (qGray(image.pixel(column, row)) > 200) ++n;
        return n;
    };
    QImage picture;
    const bool drawn = waitUntil(
        [&] {
            const QImage now = x->grab();
            const bool settled = lightPixels(now) > 5000 && now == picture;
            picture = now;
            return settled;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(saveScreenshot(picture, "window-under-icon.png"));
    ASSERT_TRUE(drawn) << "no join code in the window";
    EXPECT_FALSE(oneColour(picture, kUnderIcon));
    EXPECT_FALSE(oneColour(picture, kIcon)) << "nothing drawn in the icon";
    relay.terminate();
    relay.waitForFinished();
}

TEST_F(Desktop, WithoutATrayTheWindowGoesToTheTopRight) {
    auto host = running({"--show-after", "50"});
    ASSERT_TRUE(host->waitForLine("call", mac_method::windowShown));
    EXPECT_EQ(mainWindow(), kTopRight);
}

// The window shown at the top right, and another program's window to click in that does not take the
// focus when clicked, so that only the click monitor acts.
struct ClicksElsewhere : Desktop {
    std::unique_ptr<HostProcess> host;
    QProcess other;
    const QPoint elsewhere{780, 180};
    const QPoint inside = kTopRight.center();

    void SetUp() override {
        Desktop::SetUp();
        if (IsSkipped()) return;
        other.setProcessEnvironment(environment);
        other.start(QStringLiteral(ZUVO_DRAG_SOURCE), {"--still", "--no-focus"});
        ASSERT_TRUE(waitUntil([&] { return other.canReadLine(); }));
        host = running({"--show-after", "50"});
        ASSERT_TRUE(host->waitForLine("call", mac_method::windowShown));
        ASSERT_EQ(mainWindow(), kTopRight);
    }
    void TearDown() override {
        other.kill();
        other.waitForFinished();
    }
    void show() {
        const bool was = visible(*host);
        const std::size_t from = host->lines().size();
        ASSERT_TRUE(host->call(mac_method::showWindow));
        if (!was) {
            ASSERT_TRUE(host->waitForLineFrom(from, "call", mac_method::windowShown));
        }
    }
    // A click inside the window: never a click elsewhere, so once the host has handled it every
    // event before it has been handled too.
    void barrier() { clickAt(*host, 1, inside); }
};

TEST_F(ClicksElsewhere, WhichButtonsHide) {
    struct Case {
        const char* what;
        int button;
        bool hides;
    };
    const Case cases[] = {
        {"left click", 1, true},  {"right button", 3, true},          {"middle button", 2, true},
        {"wheel down", 5, false}, {"horizontal scrolling", 6, false},
    };
    for (const auto& c : cases) {
        show();
        const int hiddenBefore = host->count(mac_method::windowHidden);
        const std::size_t from = host->lines().size();
        clickAt(*host, c.button, elsewhere);
        if (!c.hides) barrier();
        EXPECT_EQ(visible(*host), !c.hides) << c.what;
        if (c.hides) {
            EXPECT_TRUE(host->waitForLineFrom(from, "call", mac_method::windowHidden)) << c.what;
            // The hidden window had the focus: the program goes inactive a moment later (Qt waits
            // whether the focus comes back to one of its windows). The next case shows the window
            // after that, or the late focus loss would hide it again.
            ASSERT_TRUE(host->waitForLineFrom(from, "applicationState", "false")) << c.what;
        } else {
            EXPECT_EQ(host->count(mac_method::windowHidden), hiddenBefore) << c.what;
        }
    }
}

TEST_F(ClicksElsewhere, AClickInsideOrSomethingHoldingItOpenLeavesItShown) {
    barrier();
    EXPECT_TRUE(visible(*host)) << "a click inside";

    host->call(mac_method::setKeepOpen, QJsonObject{{"keep", true}});
    clickAt(*host, 1, elsewhere);
    EXPECT_TRUE(visible(*host)) << "kept open";
    host->call(mac_method::setKeepOpen, QJsonObject{{"keep", false}});

    host->local("modal");
    ASSERT_FALSE(findWindow({"--name", "^modal$"}).isEmpty());
    clickAt(*host, 1, elsewhere);
    EXPECT_TRUE(visible(*host)) << "an application-modal window";
    host->local("closeModal");
    clickAt(*host, 1, elsewhere);
    EXPECT_FALSE(visible(*host)) << "after the modal window closed";
    EXPECT_EQ(host->count(mac_method::windowHidden), 1);
}

TEST_F(ClicksElsewhere, AnOpenFileDialogHoldsItOpenUntilItIsCancelled) {
    const int pick = host->post(mac_method::pickFiles, QJsonObject{{"message", "Pick files"}});
    const QString dialog = findWindow({"--name", "^Pick files$"});
    ASSERT_FALSE(dialog.isEmpty());
    clickAt(*host, 1, elsewhere);
    clickAt(*host, 3, elsewhere);
    EXPECT_TRUE(visible(*host)) << "with the dialog open";

    // Escape cancels: the dialog has the focus as the window's sheet.
    ASSERT_TRUE(waitUntil([&] {
        return runTool("xdotool", {"getwindowfocus"}, environment).value_or("").trimmed() == dialog;
    }));
    xdotool({"key", "Escape"});
    const auto answer = host->waitForLine("answer", QString::number(pick));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("value"), QJsonValue(QJsonArray{}));
    EXPECT_TRUE(visible(*host)) << "cancelling the dialog leaves the window";
    clickAt(*host, 1, elsewhere);
    EXPECT_FALSE(visible(*host));
    EXPECT_EQ(host->count(mac_method::windowHidden), 1);
}

// Under a window manager the window also hides when it loses the focus, except while the left button
// is held (a drag that began in it may pass over other windows).
TEST_F(Desktop, AnActivationElsewhereHidesUnlessTheLeftButtonIsHeld) {
    // The other program's window is on the screen before the window manager starts, which takes it
    // over as it starts: a window mapped while the manager is still starting was at times never shown.
    QProcess other;
    other.setProcessEnvironment(environment);
    other.start(QStringLiteral(ZUVO_DRAG_SOURCE), {"--still"});
    ASSERT_TRUE(waitUntil([&] { return other.canReadLine(); }));
    ASSERT_FALSE(findWindow({"--name", "^drag source$"}).isEmpty());
    ASSERT_TRUE(x->startWindowManager()) << "openbox did not start";
    const QString otherId = findWindow({"--name", "^drag source$"});
    ASSERT_FALSE(otherId.isEmpty());

    auto host = running({"--show-after", "50"});
    ASSERT_TRUE(host->waitForLine("call", mac_method::windowShown));
    const auto rect = mainWindow();
    ASSERT_TRUE(rect);
    const QString ours = mainWindowId();
    ASSERT_FALSE(ours.isEmpty());
    ASSERT_TRUE(host->waitForLine("focusWindow", "zuvo"));

    // The left button goes down in our window and another window is activated meanwhile.
    xdotool({"mousemove", "--sync", QString::number(rect->center().x()), QString::number(rect->center().y()),
             "mousedown", "1"});
    std::size_t from = host->lines().size();
    xdotool({"windowactivate", "--sync", otherId});
    ASSERT_TRUE(host->waitForLineFrom(from, "applicationState", "false"));
    EXPECT_TRUE(visible(*host)) << "the left button was held";
    from = host->lines().size();
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(host->waitForLineFrom(from, "click", "1"));
    EXPECT_TRUE(visible(*host)) << "the release was in our window";
    EXPECT_EQ(host->count(mac_method::windowHidden), 0);

    // Once released, the next activation elsewhere hides it.
    from = host->lines().size();
    xdotool({"windowactivate", "--sync", ours});
    ASSERT_TRUE(host->waitForLineFrom(from, "focusWindow", "zuvo"));
    xdotool({"windowactivate", "--sync", otherId});
    ASSERT_TRUE(host->waitForLine("call", mac_method::windowHidden));
    EXPECT_FALSE(visible(*host));
    other.kill();
    other.waitForFinished();
}

} // namespace
} // namespace zuvo::test
