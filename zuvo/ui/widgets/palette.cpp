/*
 * Computes the tint for a control's input state, where the first true flag wins, and makes faded
 * colours from a copy of the original.
 */
#include "zuvo/ui/widgets/palette.h"

namespace zuvo {

QColor ZuvoPalette::feedback(bool pressed, bool focused, bool hovered) {
    if (pressed) return withAlpha(palette::indigo, 0.12);
    if (focused) return palette::surfaceHigh;
    if (hovered) return withAlpha(palette::surfaceHigh, 0.6);
    return Qt::transparent;
}

QColor ZuvoPalette::withAlpha(const QColor& color, double alpha) {
    QColor c = color;
    c.setAlphaF(float(alpha));
    return c;
}

} // namespace zuvo
