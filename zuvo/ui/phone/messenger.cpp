/*
 * Keeps the snack bar's single notice and the timer that hides it, and reports changes of either
 * through one signal. The messenger built last receives what showNotice sends; once it is
 * destroyed notices are dropped, even if an older messenger still lives.
 */
#include "zuvo/ui/phone/messenger.h"

#include "zuvo/ui/widgets/timing.h"

namespace zuvo {

namespace {
QPointer<PhoneMessenger>& currentMessenger() {
    static QPointer<PhoneMessenger> messenger;
    return messenger;
}
} // namespace

PhoneMessenger::PhoneMessenger(QObject* parent) : QObject(parent) {
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &PhoneMessenger::hide);
    currentMessenger() = this;
}

PhoneMessenger::~PhoneMessenger() = default;

PhoneMessenger* PhoneMessenger::current() {
    return currentMessenger();
}

void PhoneMessenger::show(const QString& text, bool error) {
    // The bar on screen goes at once; the new one keeps its own time.
    m_text = text;
    m_error = error;
    m_shown = true;
    ++m_serial;
    // Starting a running timer restarts it, so the old notice's remaining time is dropped.
    m_timer.start(error ? uiTiming().phoneErrorNotice : uiTiming().phoneNotice);
    Q_EMIT changed();
}

void PhoneMessenger::hide() {
    m_timer.stop();
    if (!m_shown) return;
    m_shown = false;
    Q_EMIT changed();
}

void showNotice(const QString& text, bool error) {
    if (auto* messenger = PhoneMessenger::current()) messenger->show(text, error);
}

} // namespace zuvo
