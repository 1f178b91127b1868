#pragma once

// The received popup's typeface. The popup is drawn by the host beside the application's screens and
// matches their look: their colours (`palette::`) and the same "Outfit" typeface, read from the
// application's assets and registered once per process.

#include <QFont>
#include <QString>

namespace zuvo::host {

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
