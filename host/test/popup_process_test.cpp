// The received popup on a private X server with trayer, the host as a process: where it appears under the
// icon, what it draws, its Open button pressed with xdotool, and that it never takes the focus.

#include <QJsonArray>
#include <QSet>

#include <gtest/gtest.h>

#include "host/test/colour_match.h"
#include "host/test/desktop_fixture.h"
#include "zuvo/ui/widgets/palette.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {
namespace {

using namespace std::chrono_literals;

// The popup under trayer's icon, in Qt's coordinates, and its Open button's centre on the screen.
const QRect kPopup(1088, 29, 340, 100);
const QPoint kOpen(kPopup.left() + 98 + 32, kPopup.top() + 58 + 14);

struct PopupOnScreen : DesktopWithTray {
    std::unique_ptr<HostProcess> host;

    void SetUp() override {
        DesktopWithTray::SetUp();
        if (IsSkipped()) return;
        host = running({"--login"});
        ASSERT_EQ(rectOf(trayIcon(*host)), host_test::kIcon);
    }
    QString show(const QString& id) {
        const auto answer = host->call(
            mac_method::showReceivedPopup,
            QJsonObject{{"id", id}, {"title", "holiday.jpg"}, {"subtitle", "From Pocket"}, {"seconds", 60}});
        return answer ? answer->value("value").toString() : QString();
    }
    // The popup once it is on the screen where it belongs.
    QString popup() {
        QString found;
        waitUntil([&] {
            const QString pid = QString::number(host->process().processId());
            for (const QString& id : visibleWindows({"--pid", pid}, environment))
                if (windowRect(id, environment) == kPopup) found = id;
            return !found.isEmpty();
        });
        return found;
    }
    QString focus() { return runTool("xdotool", {"getwindowfocus"}, environment).value_or("").trimmed(); }
    // Presses Open and waits until the application is told and the popup has left the screen.
    void pressOpen(const QString& window, const QString& id) {
        const std::size_t from = host->lines().size();
        clickAt(*host, 1, kOpen);
        const auto open = host->waitForLineFrom(from, "call", mac_method::receivedPopupOpen);
        ASSERT_TRUE(open);
        EXPECT_EQ(open->value("arguments").toObject(), (QJsonObject{{"id", id}}));
        EXPECT_TRUE(waitUntil([&] { return !viewable(window, environment); }))
            << "still on the screen after its fade";
    }
};

TEST_F(PopupOnScreen, ItAppearsUnderTheIconAndOpenTellsTheApplication) {
    const QString before = focus();
    ASSERT_EQ(show("B1"), "shown");
    const QString window = popup();
    ASSERT_FALSE(window.isEmpty()) << "not where it belongs";
    // Drawn once its slide has ended: the card's colour inside it, and the title's text.
    QImage screen;
    ASSERT_TRUE(waitUntil([&] {
        screen = x->grab();
        return near(screen.pixelColor(kPopup.topLeft() + QPoint(330, 60)), palette::surface);
    })) << "card colour "
        << screen.pixelColor(kPopup.topLeft() + QPoint(330, 60)).name().toStdString();
    EXPECT_FALSE(oneColour(screen, kPopup));
    EXPECT_FALSE(oneColour(screen, QRect(kPopup.topLeft() + QPoint(98, 15), QSize(210, 19)))) << "no title";
    EXPECT_TRUE(saveScreenshot(screen, "popup-on-screen.png"));

    pressOpen(window, "B1");
    EXPECT_EQ(focus(), before) << "the popup took the focus";
    EXPECT_EQ(host->count(mac_method::windowShown), 0);
}

TEST_F(PopupOnScreen, ItAppearsWithAVideosFrame) {
    const QString clip = home.filePath("bars.webm");
    if (!makeTestClip(clip)) GTEST_SKIP() << "no gst-launch-1.0 to make a video with";
    const auto answer =
        host->call(mac_method::showReceivedPopup, QJsonObject{{"id", "V1"},
                                                              {"title", "bars.webm"},
                                                              {"subtitle", "From Pocket"},
                                                              {"seconds", 60},
                                                              {"previews", QJsonArray{clip}}});
    ASSERT_TRUE(answer);
    ASSERT_FALSE(popup().isEmpty()) << "not where it belongs";
    // The thumbnail's box (72 x 72 at 14, 14) shows the test bars' cyan and magenta once the frame is in
    // (it replaces the icon in place when it comes after the popup).
    const QRect thumbnail(kPopup.topLeft() + QPoint(14, 14), QSize(72, 72));
    const auto holds = [&](const QImage& screen, QColor colour) {
        for (int y = thumbnail.top(); y <= thumbnail.bottom(); ++y)
            for (int x0 = thumbnail.left(); x0 <= thumbnail.right(); ++x0)
                if (near(screen.pixelColor(x0, y), colour, 40)) return true;
        return false;
    };
    QImage screen;
    const bool framed = waitUntil(
        [&] {
            screen = x->grab();
            return holds(screen, QColor(0, 255, 255)) && holds(screen, QColor(255, 0, 255));
        },
        60s);
    EXPECT_TRUE(saveScreenshot(screen, "popup-video-frame.png"));
    EXPECT_TRUE(framed) << "no frame in the thumbnail";
}

TEST_F(PopupOnScreen, AClickOnItLeavesTheWindowShownAndTheFocusWhereItWas) {
    ASSERT_TRUE(host->call(mac_method::showWindow));
    ASSERT_TRUE(host->waitForLine("call", mac_method::windowShown));
    ASSERT_EQ(mainWindow(), host_test::kUnderIcon);
    ASSERT_TRUE(host->waitForLine("focusWindow", "zuvo"));
    const QString windowFocus = focus();
    ASSERT_EQ(show("B2"), "shown");
    const QString window = popup();
    ASSERT_FALSE(window.isEmpty()) << "not where it belongs";

    pressOpen(window, "B2");
    EXPECT_EQ(focus(), windowFocus);
    EXPECT_TRUE(visible(*host));
    EXPECT_EQ(host->count(mac_method::windowHidden), 0);
}

} // namespace
} // namespace zuvo::test
