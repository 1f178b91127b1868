#pragma once

// The TV's settings page behind its QML: the name, the version, the release checker, and resetting
// the TV and deleting the group, each after its confirmation.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "zuvo/app/controller.h"
#include "zuvo/app/update.h"

namespace zuvo {

// The settings page: what it shows of the controller, and the reset and the group's deletion with
// their confirmations. While either runs the page is busy and both buttons do nothing.
class TvSettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    // "zuvo <version> (<build>)".
    Q_PROPERTY(QString versionText READ versionText NOTIFY changed)
    // The environment's release checker; null for a build without one.
    Q_PROPERTY(zuvo::UpdateChecker* checker READ checker NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
public:
    explicit TvSettingsModel(QObject* parent = nullptr);

    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);
    QString name() const;
    QString versionText() const;
    UpdateChecker* checker() const;
    bool busy() const { return m_busy; }

    // Each asks over `context` (the page) and runs when confirmed and the page is still there.
    Q_INVOKABLE void reset(QQuickItem* context);
    Q_INVOKABLE void deleteGroup(QQuickItem* context);

Q_SIGNALS:
    void changed();
    void busyChanged();

private:
    void setBusy(bool busy);
    // Asks, then runs `operation` while busy; the model and the page may go while it waits.
    static QCoro::Task<void> runConfirmed(QPointer<TvSettingsModel> self, QPointer<QQuickItem> context,
                                          QString title, QString body, QString confirmLabel, bool reset);

    QPointer<ZuvoController> m_controller;
    bool m_busy = false;
};

} // namespace zuvo
