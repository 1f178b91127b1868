#pragma once

// Tells when the system woke from sleep: the login manager's PrepareForSleep(false) on the system bus.

#include <functional>

#include <QDBusConnection>
#include <QObject>

namespace zuvo::host {

class WakeWatcher : public QObject {
    Q_OBJECT
public:
    // Listens on `bus` (the system bus by default); without a bus it never reports.
    explicit WakeWatcher(std::function<void()> onWake, QDBusConnection bus = QDBusConnection::systemBus(),
                         QObject* parent = nullptr);

private Q_SLOTS:
    void prepareForSleep(bool sleeping);

private:
    std::function<void()> m_onWake;
};

} // namespace zuvo::host
