#pragma once

// The TV's transfer settings behind their QML: direct transfer and, per other device, whether its
// files are accepted without asking.

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "zuvo/app/controller.h"

namespace zuvo {

// The transfer settings page: direct transfer and, per other device, whether its files are accepted
// without asking; each row shows the controller's value, so a change shows when the controller
// reports it.
class TvTransferSettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(bool directTransfer READ directTransfer NOTIFY changed)
    // The other devices' identifiers in the controller's order; told only when they change, so the
    // rows (and the focus on one) stay while their values change.
    Q_PROPERTY(QStringList deviceIds READ deviceIds NOTIFY deviceIdsChanged)
    // Per identifier: id, name, icon, accept.
    Q_PROPERTY(QVariantMap devices READ devices NOTIFY changed)
public:
    explicit TvTransferSettingsModel(QObject* parent = nullptr);

    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);
    bool directTransfer() const;
    QStringList deviceIds() const { return m_ids; }
    QVariantMap devices() const;

    Q_INVOKABLE void setDirectTransfer(bool on);
    Q_INVOKABLE void setAcceptAutomatically(const QString& deviceId, bool on);

Q_SIGNALS:
    void changed();
    void deviceIdsChanged();

private:
    void update();

    QPointer<ZuvoController> m_controller;
    QStringList m_ids;
};

} // namespace zuvo
