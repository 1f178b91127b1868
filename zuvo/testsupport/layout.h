#pragma once

// Layout checks for screen tests, beside `checkScreen`: an item's text, and where an item (or what is
// drawn in a box of a picture) sits relative to its container: centred, inside, apart from a sibling.
// Each gives a gtest assertion result with the boxes in its message, for EXPECT_TRUE.
//
// A box of an item is where it is laid out (`Screen::boxOf`); a layout fault can leave an item's box in place
// while its content sits elsewhere (a column pinned to the top of a full-size box), so `drawnBox` reads where
// the pixels of a picture differ from the background, and the same checks take that box.

#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QRect>
#include <QString>

#include <gtest/gtest.h>

namespace zuvo::screentest {

enum class Axis { horizontal, vertical, both };

// The smallest box of `area` that holds every pixel farther than `tolerance` from `background`
// (per channel); empty when none is.
QRect drawnBox(const QImage& image, const QRect& area, const QColor& background, int tolerance = 8);

// How opaque the item is drawn: its opacity times its ancestors', 0 when it or one of them is hidden
// (or it is gone).
double drawnOpacity(const QQuickItem* item);

// The item exists, is shown and its "text" is `text`.
::testing::AssertionResult hasText(const QQuickItem* item, const QString& text);
// The middle of `inner` is within `tolerance` pixels of the middle of `outer` along `axis`.
::testing::AssertionResult centredIn(const QRect& inner, const QRect& outer, Axis axis = Axis::both,
                                     int tolerance = 2);
::testing::AssertionResult centredIn(const QQuickItem* item, const QQuickItem* container,
                                     Axis axis = Axis::both, int tolerance = 2);
// `inner` lies wholly inside `outer`.
::testing::AssertionResult inside(const QRect& inner, const QRect& outer);
::testing::AssertionResult inside(const QQuickItem* item, const QQuickItem* container);
// The two boxes share no pixel.
::testing::AssertionResult apart(const QRect& a, const QRect& b);
::testing::AssertionResult apart(const QQuickItem* a, const QQuickItem* b);

} // namespace zuvo::screentest
