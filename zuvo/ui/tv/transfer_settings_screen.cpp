/*
 * Mirrors the controller's transfer settings for the page and sends edits back to it. Each
 * controller change runs update(), which announces the device list only when it differs but the
 * values every time. Edits are spawned as tasks and leave no copy here.
 */
#include "zuvo/ui/tv/transfer_settings_screen.h"

#include <QVariantMap>

#include "zuvo/ui/widgets/cards.h"
#include "zuvo/ui/widgets/theme.h"

namespace zuvo {

TvTransferSettingsModel::TvTransferSettingsModel(QObject* parent) : QObject(parent) {}

void TvTransferSettingsModel::setController(ZuvoController* controller) {
    if (m_controller == controller) return;
    if (m_controller) disconnect(m_controller, nullptr, this, nullptr);
    m_controller = controller;
    if (m_controller) connect(m_controller, &ZuvoController::changed, this, &TvTransferSettingsModel::update);
    update();
}

void TvTransferSettingsModel::update() {
    const QStringList ids = deviceIdsOf(m_controller);
    // The comparison includes order: going from A, B to B, A counts as a change, while a renamed
    // device does not.
    if (ids != m_ids) {
        // Stored before the signal, so a handler that reads deviceIds() gets the new list.
        m_ids = ids;
        Q_EMIT deviceIdsChanged();
    }
    Q_EMIT changed();
}

bool TvTransferSettingsModel::directTransfer() const {
    return m_controller && m_controller->directTransfer();
}

QVariantMap TvTransferSettingsModel::devices() const {
    // A QVariantMap sorts by key, so the row order has to come from deviceIds(); this map only
    // serves lookups by id.
    QVariantMap devices;
    if (!m_controller || !m_controller->hasNode()) return devices;
    for (const auto& entry : m_controller->devices()) {
        devices.insert(
            entry.device.id,
            QVariantMap{{QStringLiteral("id"), entry.device.id},
                        {QStringLiteral("name"), entry.device.name},
                        {QStringLiteral("icon"), deviceKindIcon(entry.device.kind)},
                        {QStringLiteral("accept"), m_controller->acceptsAutomatically(entry.device.id)}});
    }
    return devices;
}

void TvTransferSettingsModel::setDirectTransfer(bool on) {
    if (m_controller) spawn(m_controller->setDirectTransfer(on), "direct transfer");
}

void TvTransferSettingsModel::setAcceptAutomatically(const QString& deviceId, bool on) {
    if (m_controller) spawn(m_controller->setAcceptAutomatically(deviceId, on), "accept automatically");
}

} // namespace zuvo
