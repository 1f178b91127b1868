#pragma once

// The TV's device picker panel, where a received item is sent on to another device of the group.

#include <optional>

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "zuvo/app/controller.h"
#include "zuvo/app/history.h"

namespace zuvo {

// The picker panel: the item's title and the group's devices, which follow the controller. The first
// device that is not offline takes the focus (the first one when all are); an offline one cannot be
// chosen.
class TvDevicePickerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the received menu")
    Q_PROPERTY(QString title READ title CONSTANT)
    // The devices' identifiers in the controller's order; told only when they change, so the rows
    // (and the focus on one) stay while a device's state changes.
    Q_PROPERTY(QStringList deviceIds READ deviceIds NOTIFY deviceIdsChanged)
    // Per identifier: id, name, kind, icon, state, stateWord, offline, label, first.
    Q_PROPERTY(QVariantMap devices READ devices NOTIFY changed)
public:
    TvDevicePickerModel(ZuvoController& controller, ReceivedItem item, QObject* parent = nullptr);

    QString title() const;
    QStringList deviceIds() const { return m_ids; }
    QVariantMap devices() const;
    const std::optional<DeviceEntry>& chosen() const { return m_chosen; }

    Q_INVOKABLE void choose(const QString& id);
    // "Close" of the empty picker.
    Q_INVOKABLE void close() { Q_EMIT closeRequested(); }

Q_SIGNALS:
    void changed();
    void deviceIdsChanged();
    void closeRequested();

private:
    void update();

    QPointer<ZuvoController> m_controller;
    ReceivedItem m_item;
    QStringList m_ids;
    std::optional<DeviceEntry> m_chosen;
};

} // namespace zuvo
