#pragma once

// What the phone's home screen reads from the controller.

#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "zuvo/app/controller.h"
#include "zuvo/ui/widgets/rows_model.h"

namespace zuvo {

// The phone's icon (a Material icon name) for a MIME type.
QString mimeIcon(const QString& mime);

// The home screen's view of the controller, read again at every change.
class PhoneHomeModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QColor dotColor READ dotColor NOTIFY changed)
    Q_PROPERTY(bool showReconnect READ showReconnect NOTIFY changed)
    Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
    Q_PROPERTY(QVariantList transfers READ transfers NOTIFY changed)
    Q_PROPERTY(QVariantList retries READ retries NOTIFY changed)
    Q_PROPERTY(QVariantList failedSends READ failedSends NOTIFY changed)
    Q_PROPERTY(bool inProgress READ inProgress NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    // The same rows applied row by row: a row that an arriving item moves keeps its delegate, and a
    // long press held on it stays on its item.
    Q_PROPERTY(zuvo::RowsModel* receivedRows READ receivedRows CONSTANT)
public:
    // The home shows at most this many received items.
    static constexpr int kRows = 30;

    explicit PhoneHomeModel(QObject* parent = nullptr);

    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);

    QString status() const;
    QString statusText() const;
    QColor dotColor() const;
    bool showReconnect() const;
    QVariantList devices() const;
    QVariantList transfers() const;
    QVariantList retries() const;
    QVariantList failedSends() const;
    bool inProgress() const;
    QVariantList rows() const;
    RowsModel* receivedRows() const { return m_rows; }

    // The dot colour and whether "Reconnect" shows, per connection status.
    static QColor dotColorOf(ConnectionStatus status);
    static bool reconnectShownFor(ConnectionStatus status);
    // "From <sender>, <size>, <when>".
    static QString rowLine(const ReceivedItem& item, const QDateTime& now);

    Q_INVOKABLE void reconnect();
    Q_INVOKABLE void cancelTransfer(const QString& id);
    Q_INVOKABLE void cancelRetry(const QString& id);
    Q_INVOKABLE void sendAgain(const QString& id);
    Q_INVOKABLE void dismissFailed(const QString& id);
    Q_INVOKABLE QString iconFor(const QString& mime) const { return mimeIcon(mime); }
    // The device's sheet, over `context`.
    Q_INVOKABLE void openDevice(QQuickItem* context, const QString& id);
    // A tap on a received row opens the item; a long press shows its sheet.
    Q_INVOKABLE void openRow(const QString& id);
    Q_INVOKABLE void showRowSheet(QQuickItem* context, const QString& id);

Q_SIGNALS:
    void changed();

private:
    void onChanged();

    QPointer<ZuvoController> m_controller;
    QMetaObject::Connection m_changes;
    RowsModel* m_rows;
};

} // namespace zuvo
