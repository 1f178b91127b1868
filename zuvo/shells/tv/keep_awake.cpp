#include "zuvo/shells/tv/keep_awake.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "zuvo/app/log.h"

namespace zuvo {

namespace {
const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kInterface = QStringLiteral("org.freedesktop.ScreenSaver");
} // namespace

ScreenSaverInhibit::ScreenSaverInhibit() : ScreenSaverInhibit(QDBusConnection::sessionBus()) {}

ScreenSaverInhibit::ScreenSaverInhibit(QDBusConnection bus) : m_bus(std::move(bus)) {}

ScreenSaverInhibit::~ScreenSaverInhibit() {
    // The screen saver also drops the inhibit when the program leaves the bus; giving it back says so
    // at once.
    if (!m_cookie || !m_bus.isConnected()) return;
    auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("UnInhibit"));
    call << *m_cookie;
    m_bus.send(call);
}

void ScreenSaverInhibit::keepAwake() {
    // Taken once: the screen saver would count each inhibit on its own.
    if (m_asked) return;
    m_asked = true;
    if (!m_bus.isConnected()) return;
    auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    call << QStringLiteral("zuvo") << QStringLiteral("Showing files from your devices");
    // Answered later, so that a slow bus never holds up the screens.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), &m_context);
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, &m_context, [this](QDBusPendingCallWatcher* w) {
            const QDBusPendingReply<uint> reply = *w;
            if (reply.isValid())
                m_cookie = reply.value();
            else
                qCInfo(lcApp) << "the screen saver did not take the inhibit:" << reply.error().message();
            w->deleteLater();
        });
}

} // namespace zuvo
