#pragma once

// Keeping the TV's screen on. The TV root asks for it at the moments the screen must stay on; on this
// desktop the answer is the freedesktop screen-saver inhibit, taken at the first ask and held while
// the program runs.

#include <optional>

#include <QDBusConnection>
#include <QObject>

namespace zuvo {

class KeepAwake {
public:
    virtual ~KeepAwake() = default;
    // Keeps the screen on; asking again while it is kept does nothing more.
    virtual void keepAwake() = 0;
};

class ScreenSaverInhibit : public KeepAwake {
public:
    // Over the user's session bus; without one it does nothing.
    ScreenSaverInhibit();
    explicit ScreenSaverInhibit(QDBusConnection bus);
    // Gives the inhibit back.
    ~ScreenSaverInhibit() override;

    void keepAwake() override;
    // Whether the screen saver granted the inhibit (its answer arrives after `keepAwake`).
    bool held() const { return m_cookie.has_value(); }

private:
    QDBusConnection m_bus;
    // Owns the pending answer, which must not outlive this.
    QObject m_context;
    bool m_asked = false;
    std::optional<uint> m_cookie;
};

} // namespace zuvo
