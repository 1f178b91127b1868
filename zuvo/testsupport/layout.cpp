/*
 * Checks where items and pixels ended up on a drawn test screen, and words each failure so that it
 * names the boxes or items concerned. The rectangle overloads decide; the item overloads refuse
 * null, take both boxes from Screen::boxOf, pass them on and add the items' names when the check
 * fails. The pixel search and the opacity product work on their own and hold no state.
 */
#include "zuvo/testsupport/layout.h"

#include <cstdlib>

#include "zuvo/testsupport/screen.h"

namespace zuvo::screentest {

namespace {
std::string describe(const QRect& r) {
    return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}
// Falls back to the class name, so an item without an object name can still be told apart in a
// message.
std::string nameOf(const QQuickItem* item) {
    if (!item) return "(none)";
    const QString name = item->objectName();
    return name.isEmpty() ? std::string(item->metaObject()->className()) : name.toStdString();
}
} // namespace

// The smallest box around the pixels that differ from the background by more than the tolerance.
// The area is cut to the image first, so no pixel outside it is read.
QRect drawnBox(const QImage& image, const QRect& area, const QColor& background, int tolerance) {
    const QRect r = area.intersected(image.rect());
    // Starts inside out, so the first differing pixel sets all four edges: for columns 0 to 9,
    // left is 10 and right is -1, and a pixel at column 3 makes both 3. If none is found, right
    // stays below left and the result is empty.
    int left = r.right() + 1, right = r.left() - 1, top = r.bottom() + 1, bottom = r.top() - 1;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            if (near(image.pixelColor(x, y), background, tolerance)) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    if (right < left) return {};
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

// Opacity multiplies down the tree: 0.5 inside a parent of 0.5 draws at 0.25. A null item counts
// as 0.
double drawnOpacity(const QQuickItem* item) {
    double opacity = item ? 1.0 : 0.0;
    for (auto* at = item; at; at = at->parentItem()) {
        if (!at->isVisible()) return 0.0;
        opacity *= at->opacity();
    }
    return opacity;
}

::testing::AssertionResult hasText(const QQuickItem* item, const QString& text) {
    if (!item)
        return ::testing::AssertionFailure() << "no item for the text \"" << text.toStdString() << "\"";
    if (drawnOpacity(item) <= 0) return ::testing::AssertionFailure() << nameOf(item) << " is hidden";
    // An item without a text property reads as an empty string here.
    const QString shown = item->property("text").toString();
    if (shown != text)
        return ::testing::AssertionFailure() << nameOf(item) << " reads \"" << shown.toStdString()
                                             << "\", not \"" << text.toStdString() << "\"";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult centredIn(const QRect& inner, const QRect& outer, Axis axis, int tolerance) {
    if (inner.isEmpty()) return ::testing::AssertionFailure() << "nothing to centre in " << describe(outer);
    // Twice the centres, so odd sizes compare exactly.
    const int dx = (inner.left() + inner.right()) - (outer.left() + outer.right());
    const int dy = (inner.top() + inner.bottom()) - (outer.top() + outer.bottom());
    // With doubled centres, a box over 10 to 19 in one over 0 to 30 gives 29 - 30 = -1, half a
    // pixel off. The tolerance is doubled to match, and an axis that was not asked for is skipped.
    const bool offX = axis != Axis::vertical && std::abs(dx) > 2 * tolerance;
    const bool offY = axis != Axis::horizontal && std::abs(dy) > 2 * tolerance;
    if (offX || offY)
        return ::testing::AssertionFailure()
               << describe(inner) << " is not centred in " << describe(outer) << ": off by " << dx / 2.0
               << " across and " << dy / 2.0 << " down";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult centredIn(const QQuickItem* item, const QQuickItem* container, Axis axis,
                                     int tolerance) {
    if (!item || !container) return ::testing::AssertionFailure() << "no item or container";
    auto result = centredIn(Screen::boxOf(item), Screen::boxOf(container), axis, tolerance);
    if (!result) result << " (" << nameOf(item) << " in " << nameOf(container) << ")";
    return result;
}

::testing::AssertionResult inside(const QRect& inner, const QRect& outer) {
    // An empty box fails even if it lies within the outer one; touching the outer edge still
    // counts as inside.
    if (inner.isEmpty() || !outer.contains(inner))
        return ::testing::AssertionFailure() << describe(inner) << " is not inside " << describe(outer);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult inside(const QQuickItem* item, const QQuickItem* container) {
    if (!item || !container) return ::testing::AssertionFailure() << "no item or container";
    auto result = inside(Screen::boxOf(item), Screen::boxOf(container));
    if (!result) result << " (" << nameOf(item) << " in " << nameOf(container) << ")";
    return result;
}

::testing::AssertionResult apart(const QRect& a, const QRect& b) {
    // Boxes side by side are apart: columns 0 to 9 and 10 to 19 share no pixel.
    if (a.intersects(b)) return ::testing::AssertionFailure() << describe(a) << " overlaps " << describe(b);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult apart(const QQuickItem* a, const QQuickItem* b) {
    if (!a || !b) return ::testing::AssertionFailure() << "no item";
    auto result = apart(Screen::boxOf(a), Screen::boxOf(b));
    if (!result) result << " (" << nameOf(a) << " and " << nameOf(b) << ")";
    return result;
}

} // namespace zuvo::screentest
