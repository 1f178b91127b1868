#pragma once

// Screen geometry in the coordinates the placement rules are written in: points with the origin at the
// bottom left of the main screen and y growing upwards. Qt's global coordinates have their origin at the
// top left of the primary screen with y growing downwards; one conversion serves every placement.

#include <optional>

#include <QList>
#include <QRectF>

class QScreen;

namespace zuvo::host {

struct ScreenGeometry {
    QRectF frame;   // the whole screen
    QRectF visible; // without panels and docks
    double scale = 1.0;
};

// Converts between Qt's global coordinates and upward ones, given the height of the main screen's frame.
// The conversion is its own inverse.
QRectF flipRect(const QRectF& rect, double mainScreenHeight);

// The screens in Qt's order, in upward coordinates, and the index of the main (primary) screen; -1 when
// there is none.
struct Screens {
    QList<ScreenGeometry> list;
    int main = -1;
    double mainHeight() const { return main >= 0 ? list[main].frame.height() : 0.0; }
};
Screens currentScreens();

// The largest scale among the screens, or 2.0 without any (what images for the popup are made for).
double largestScreenScale();

// Rounds halves away from zero, as the placement rules ask.
QRectF roundedRect(const QRectF& rect);

// The received popup's frame (340 x 100) under the status icon's rectangle `anchor`: its right edge on the
// anchor's, 6 points below it, kept 12 points inside the visible area. Without an anchor, or with one that
// meets no screen, the top right of the main screen's visible area. Upward coordinates throughout.
QRectF popupTargetFrame(const std::optional<QRectF>& anchor, const Screens& screens);

// Where the main window's bottom-left corner goes so that it drops down from the status icon's
// rectangle `button`: centred under it, 6 points below, kept 8 points inside the visible area on the
// left, right and bottom, and never above the visible area's top, which wins over the bottom margin
// when the window is taller than the room there. Without a button, or with one that meets no screen, 12
// points from the right edge and 6 below the top of the main screen's visible area.
QPointF windowOrigin(const QSizeF& size, const std::optional<QRectF>& button, const Screens& screens);

} // namespace zuvo::host
