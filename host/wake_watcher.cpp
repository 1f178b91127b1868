/*
 * Subscribes to the login manager's sleep signal, which carries true before sleep and false after
 * waking, and calls back on false.
 */
#include "host/wake_watcher.h"

namespace zuvo::host {

WakeWatcher::WakeWatcher(std::function<void()> onWake, QDBusConnection bus, QObject* parent)
    : QObject(parent), m_onWake(std::move(onWake)) {
    if (!bus.isConnected()) return;
    bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                SLOT(prepareForSleep(bool)));
}

void WakeWatcher::prepareForSleep(bool sleeping) {
    // Calling an empty std::function would throw.
    if (!sleeping && m_onWake) m_onWake();
}

} // namespace zuvo::host
