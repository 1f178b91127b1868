/*
 * Ties one install-code controller to the life of a page and exposes it to QML.
 */
#include "zuvo/ui/install/install_page.h"

#include <QQmlEngine>

#include "zuvo/app/controller.h"

namespace zuvo {

InstallOnTvState::InstallOnTvState(DeviceKind kind, QObject* parent) : QObject(parent), m_kind(kind) {}

InstallOnTvState::~InstallOnTvState() {
    if (m_codes) m_codes->dispose();
}

void InstallOnTvState::start(ZuvoController& controller) {
    if (m_codes) return;
    m_codes = std::make_unique<InstallCodeController>(installCodeClientOf(controller), m_kind);
    QQmlEngine::setObjectOwnership(m_codes.get(), QQmlEngine::CppOwnership);
    Q_EMIT codesChanged();
    m_codes->requestCode();
}

QStringList InstallOnTvState::steps() const {
    return installCodeSteps(m_kind);
}

void PhoneInstallOnTvState::setController(ZuvoController* controller) {
    if (!controller || m_controller) return;
    // Stored before `start`, whose `codesChanged` is also the notification for the `controller`
    // property; bindings that read it then find the new value.
    m_controller = controller;
    start(*controller);
}

} // namespace zuvo
