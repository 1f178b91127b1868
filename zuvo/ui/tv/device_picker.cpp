/*
 * Feeds the picker from the controller and records a single choice. The controller's change signal
 * runs `update`, which refreshes the stored ids, while `devices` builds its map anew from the
 * controller at each read. `choose` stores the picked entry before it asks to close, so a handler
 * of that signal can already read `chosen`.
 */
#include "zuvo/ui/tv/device_picker.h"

#include "zuvo/app/messages.h"
#include "zuvo/ui/widgets/cards.h"
#include "zuvo/ui/widgets/theme.h"

namespace zuvo {

TvDevicePickerModel::TvDevicePickerModel(ZuvoController& controller, ReceivedItem item, QObject* parent)
    : QObject(parent), m_controller(&controller), m_item(std::move(item)) {
    connect(&controller, &ZuvoController::changed, this, &TvDevicePickerModel::update);
    update();
}

void TvDevicePickerModel::update() {
    const QStringList ids = deviceIdsOf(m_controller);
    if (ids != m_ids) {
        m_ids = ids;
        Q_EMIT deviceIdsChanged();
    }
    Q_EMIT changed();
}

QString TvDevicePickerModel::title() const {
    return sendItemTitle(m_item);
}

QVariantMap TvDevicePickerModel::devices() const {
    QVariantMap devices;
    // The guarded pointer turns null when the controller is destroyed, and the map is then empty.
    if (!m_controller || !m_controller->hasNode()) return devices;
    const auto entries = m_controller->devices();
    // The first device that can be chosen takes the focus; with none, the first row does.
    std::size_t first = 0;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].state != DeviceState::offline) {
            first = i;
            break;
        }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        QVariantMap value = deviceEntryValue(entry);
        const QString kind = kindWord(entry.device.kind);
        const QString state = deviceStateLabel(entry.state);
        value.insert(QStringLiteral("icon"), deviceKindIcon(entry.device.kind));
        value.insert(QStringLiteral("stateWord"), state);
        value.insert(QStringLiteral("offline"), entry.state == DeviceState::offline);
        value.insert(QStringLiteral("label"),
                     entry.device.name + QStringLiteral(", ") + kind + QStringLiteral(", ") + state);
        // The map sorts by id, so `first` carries the position: with offline, ready, offline it
        // marks the second entry.
        value.insert(QStringLiteral("first"), i == first);
        devices.insert(entry.device.id, value);
    }
    return devices;
}

void TvDevicePickerModel::choose(const QString& id) {
    // After one successful choice further presses are ignored; a refused id leaves the picker open
    // for another try.
    if (m_chosen) return;
    // An offline device cannot be chosen.
    m_chosen = choosableDevice(m_controller, id);
    if (m_chosen) Q_EMIT closeRequested();
}

} // namespace zuvo
