// Where the main window drops down from the status icon, in upward coordinates and through the
// conversion to Qt's.

#include <gtest/gtest.h>

#include "host/screen_geometry.h"

namespace zuvo::test {
namespace {

host::Screens screen(QRectF frame, QRectF visible) {
    return {{{frame, visible, 1.0}}, 0};
}

TEST(WindowPlacementTest, UnderTheButtonInsideTheVisibleArea) {
    const QSizeF window(380, 560);
    const auto mac = screen({0, 0, 1440, 900}, {0, 0, 1440, 875});
    // A panel at the bottom: the visible area starts 30 up.
    const auto bottomPanel = screen({0, 0, 1440, 900}, {0, 30, 1440, 870});
    struct Case {
        const char* what;
        host::Screens screens;
        std::optional<QRectF> button;
        QPointF origin;
    };
    const Case cases[] = {
        {"centred under the button", mac, QRectF(989, 875, 22, 25), {810, 309}},
        {"right edge 8 inside", mac, QRectF(1420, 876, 20, 24), {1440 - 380 - 8, 310}},
        {"no button", mac, std::nullopt, {1440 - 380 - 12, 875 - 560 - 6}},
        {"a button off every screen", mac, QRectF(3000, 876, 20, 24), {1048, 309}},
        {"left clamp", mac, QRectF(0, 876, 20, 24), {8, 310}},
        {"bottom clamp for a tray at the bottom", bottomPanel, QRectF(1000, 0, 22, 30), {821, 38}},
        // A button inside the menu bar's lower edge: the window's top stays at the visible area's top.
        {"top clamp under a low button", mac, QRectF(989, 899, 22, 1), {810, 315}},
        // 1920 x 1080 at scale 2 is 960 x 540 points, less than the window's 560 with its gaps: the
        // top of the window is the top of the visible area, and the bottom is cut.
        {"taller than a scaled screen",
         screen({0, 0, 960, 540}, {0, 0, 960, 540}),
         QRectF(937, 517, 22, 22),
         {572, -20}},
        {"taller than the room above a bottom panel",
         screen({0, 0, 960, 540}, {0, 40, 960, 500}),
         std::nullopt,
         {568, -20}},
        {"1366 x 768 at 1.5 with a top panel",
         screen({0, 0, 1366 / 1.5, 512}, {0, 0, 1366 / 1.5, 496}),
         QRectF(880, 497, 14, 14),
         {1366 / 1.5 - 388, -64}},
        // The zero rectangle: the right bound wins over the left one.
        {"no screens", host::Screens{}, std::nullopt, {-388, 8}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host::windowOrigin(window, c.button, c.screens), c.origin) << c.what;
}

TEST(WindowPlacementTest, ThroughQtCoordinates) {
    // A 1440 x 900 screen without panels; a tray icon at Qt (1417, 1, 22, 22).
    const auto x11 = screen({0, 0, 1440, 900}, {0, 0, 1440, 900});
    const auto toQt = [](QPointF origin) {
        return host::flipRect(QRectF(origin, QSizeF(380, 560)), 900).topLeft();
    };
    const QRectF icon = host::flipRect(QRectF(1417, 1, 22, 22), 900);
    EXPECT_EQ(toQt(host::windowOrigin({380, 560}, icon, x11)), QPointF(1052, 29));
    EXPECT_EQ(toQt(host::windowOrigin({380, 560}, std::nullopt, x11)), QPointF(1048, 6));
    // A 1920 x 1080 screen at scale 2, its tray 24 points high at the top: the window starts right
    // under the tray, never above the screen.
    const auto scaled = screen({0, 0, 960, 540}, {0, 0, 960, 516});
    const QRectF trayIcon = host::flipRect(QRectF(937, 1, 22, 22), 540);
    EXPECT_EQ(host::flipRect(QRectF(host::windowOrigin({380, 560}, trayIcon, scaled), QSizeF(380, 560)), 540)
                  .topLeft(),
              QPointF(572, 24));
}

} // namespace
} // namespace zuvo::test
