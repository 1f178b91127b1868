#pragma once

// Clicks anywhere on the X display, seen through XInput 2's raw button events on the root window over a
// connection of our own, read on the event loop. Qt only sees the clicks in its own windows; the main
// window needs to know of the others to drop back when the user clicks elsewhere.

#include <memory>

#include <QObject>
#include <QString>

namespace zuvo::host {

class GlobalClickMonitor : public QObject {
    Q_OBJECT
public:
    // Connects to `display` (empty: the DISPLAY of the environment). Without an X server or without
    // XInput 2 the monitor stays inactive and reports nothing.
    explicit GlobalClickMonitor(const QString& display = {}, QObject* parent = nullptr);
    ~GlobalClickMonitor() override;

    bool active() const;
    // Whether the left button is held anywhere on the display, as the X server knows it.
    bool leftButtonHeld() const;

Q_SIGNALS:
    // A click that counts: the release of the left button, or the press of any other button except the
    // wheel and horizontal scrolling (buttons 4 to 7).
    void clicked(int button);

private:
    void readEvents();

    struct Connection;
    std::unique_ptr<Connection> m_x;
};

// Whether a raw button event counts as a click: left releases, and presses of buttons other than the
// left one and the wheel's.
bool countsAsClick(int button, bool press);

} // namespace zuvo::host
