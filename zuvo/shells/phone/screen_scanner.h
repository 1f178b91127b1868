#pragma once

// The phone program's camera: no camera of this desktop faces another device, so the scanner looks at
// the screen instead. A few times a second it takes the X display's picture and reads the QR codes on
// it, both on the thread pool; the desktop's pairing page or the TV window shown beside the phone
// window is then read as a camera pointed at it would read it.

#include <memory>
#include <optional>

#include <QString>
#include <QTimer>

#include "zuvo/ui/phone/scanner.h"

namespace zuvo {

class ScreenScanner : public CodeScanner {
public:
    // How often the screen is looked at.
    static constexpr std::chrono::milliseconds kInterval{300};

    // Looks at `display`; without one, at the display of this program, which must run on X11 (on any
    // other platform the scanner cannot start).
    explicit ScreenScanner(std::optional<QString> display = std::nullopt);
    ~ScreenScanner() override;

    class Display;

protected:
    bool begin() override;
    void end() override;

private:
    void look();

    std::optional<QString> m_display;
    std::shared_ptr<Display> m_connection;
    QTimer m_timer;
};

} // namespace zuvo
