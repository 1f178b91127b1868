#include "host/screen_geometry.h"

#include <algorithm>
#include <cmath>

#include <QGuiApplication>
#include <QScreen>

namespace zuvo::host {

namespace {

constexpr double kPopupWidth = 340;
constexpr double kPopupHeight = 100;
constexpr double kGapUnderAnchor = 6;
constexpr double kEdgeInset = 12;

// Qt's rectangles treat a zero-sized rectangle as meeting nothing; the rules only ask whether two areas
// overlap, so the test is written out.
bool meets(const QRectF& a, const QRectF& b) {
    return a.left() < b.right() && b.left() < a.right() && a.top() < b.bottom() && b.top() < a.bottom();
}

} // namespace

QRectF flipRect(const QRectF& rect, double mainScreenHeight) {
    return {rect.x(), mainScreenHeight - rect.y() - rect.height(), rect.width(), rect.height()};
}

Screens currentScreens() {
    Screens screens;
    const auto all = QGuiApplication::screens();
    QScreen* primary = QGuiApplication::primaryScreen();
    const double height = primary ? primary->geometry().height() : 0.0;
    for (QScreen* screen : all) {
        if (screen == primary) screens.main = int(screens.list.size());
        screens.list.append({flipRect(screen->geometry(), height),
                             flipRect(screen->availableGeometry(), height), screen->devicePixelRatio()});
    }
    return screens;
}

QRectF roundedRect(const QRectF& rect) {
    return {std::round(rect.x()), std::round(rect.y()), std::round(rect.width()), std::round(rect.height())};
}

QRectF popupTargetFrame(const std::optional<QRectF>& anchor, const Screens& screens) {
    // In upward coordinates a rectangle's y is its bottom edge and y + height its top edge.
    std::optional<QRectF> a = anchor;
    const ScreenGeometry* screen = nullptr;
    if (a) {
        for (const auto& candidate : screens.list)
            if (meets(candidate.frame, *a)) {
                screen = &candidate;
                break;
            }
        if (!screen) a.reset();
    }
    if (!screen) {
        if (screens.main >= 0)
            screen = &screens.list[screens.main];
        else if (!screens.list.isEmpty())
            screen = &screens.list.first();
        else
            return {0, 0, kPopupWidth, kPopupHeight};
    }
    const QRectF& v = screen->visible;
    const double visibleTop = v.y() + v.height();
    const double visibleRight = v.x() + v.width();

    double top = a ? a->y() : visibleTop;
    top = std::min(top, screen->frame.y() + screen->frame.height());
    double y = top - kGapUnderAnchor - kPopupHeight;
    if (y <= v.y() + kEdgeInset) y = v.y() + kEdgeInset;

    const double right = a ? a->x() + a->width() : visibleRight - kEdgeInset;
    double x = right - kPopupWidth;
    if (x <= v.x() + kEdgeInset) x = v.x() + kEdgeInset;
    // The right bound wins when the visible area is too narrow for both margins.
    x = std::min(x, visibleRight - kEdgeInset - kPopupWidth);
    return roundedRect({x, y, kPopupWidth, kPopupHeight});
}

} // namespace zuvo::host
