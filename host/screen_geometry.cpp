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

double largestScreenScale() {
    double largest = 0;
    for (QScreen* screen : QGuiApplication::screens())
        largest = std::max(largest, screen->devicePixelRatio());
    return largest > 0 ? largest : 2.0;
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

QPointF windowOrigin(const QSizeF& size, const std::optional<QRectF>& button, const Screens& screens) {
    constexpr double kGap = 6;
    constexpr double kMargin = 8;
    constexpr double kFallbackInset = 12;
    const double w = size.width();
    const double h = size.height();

    QRectF v;
    if (screens.main >= 0)
        v = screens.list[screens.main].visible;
    else if (!screens.list.isEmpty())
        v = screens.list.first().visible;

    double x = 0;
    double top = 0;
    const ScreenGeometry* under = nullptr;
    if (button)
        for (const auto& screen : screens.list)
            if (meets(screen.frame, *button)) {
                under = &screen;
                break;
            }
    if (under) {
        v = under->visible;
        x = button->center().x() - w / 2;
        top = button->y(); // the button's bottom edge in upward coordinates
    } else {
        x = v.x() + v.width() - w - kFallbackInset;
        top = v.y() + v.height();
    }
    double y = top - h - kGap;
    if (x <= v.x() + kMargin) x = v.x() + kMargin;
    x = std::min(x, v.x() + v.width() - w - kMargin);
    if (y <= v.y() + kMargin) y = v.y() + kMargin;
    // A window taller than the room under the button (a small or scaled screen) would go above the
    // top of the screen, header and all: its top goes to the top of the visible area instead, and what
    // does not fit is cut at the bottom. Without any screen there is no top to keep to.
    if (!v.isEmpty()) y = std::min(y, v.y() + v.height() - h);
    return {x, y};
}

} // namespace zuvo::host
