#pragma once

#include <cstdlib>

#include <QColor>

namespace zuvo::test {

// Whether two colours differ by at most `tolerance` in each of red, green and blue (a picture's
// smoothing and blending move pixels a little off the colour drawn).
inline bool near(QColor a, QColor b, int tolerance = 8) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace zuvo::test
