#pragma once

// The received popup's own small palette and its typeface. The popup is drawn by the host beside the
// application's screens and matches their look: the same dark colours and the same "Outfit" typeface,
// read from the application's assets and registered once per process.

#include <QColor>
#include <QFont>
#include <QString>

namespace zuvo::host {

namespace PopupColor {
inline const QColor surface{20, 27, 66};       // card background
inline const QColor surfaceHigh{28, 37, 82};   // thumbnail background; close button fill
inline const QColor border{42, 52, 99};        // card border; close ring; hovered close fill
inline const QColor text{245, 247, 252};       // title; hovered close cross
inline const QColor textMuted{185, 192, 230};  // subtitle; close cross
inline const QColor cyan{0, 216, 255};         // secondary button label
inline const QColor buttonStart{130, 70, 255}; // primary gradient, left end
inline const QColor buttonEnd{100, 36, 237};   // primary gradient, right end
} // namespace PopupColor

class PopupFont {
public:
    // A font of `size` pixels at `weight` on the 100..900 scale (400 regular, 600 semibold): "Outfit" when
    // it could be registered, else the system font, semibold from 600 up and regular below.
    static QFont font(int size, int weight);

    // Registers the typeface once per process, successful or not; later calls do nothing.
    static void load();

    // The registered family, empty while the system font stands in.
    static QString family();

    // How many font files this process registered for the popup (a second `load` registers nothing).
    static int registrations();

    // Forgets the outcome of `load`, so a test can run it again against other assets.
    static void resetForTest();
};

} // namespace zuvo::host
