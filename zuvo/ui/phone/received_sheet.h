#pragma once

// What the phone does with a received item: a tap opens it, a long press shows the sheet of the
// actions that suit it, and the chosen action is carried out by the received-item actions with the
// phone's host: notices, confirmations, reinstalls and the device picker. Also the phone's
// confirmation dialog.

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include "zuvo/app/controller.h"
#include "zuvo/app/history.h"
#include "zuvo/app/received_actions.h"

class QQuickItem;

namespace zuvo {

// Opens the item through the controller; when nothing opened it, tells `notice` why, as an error.
using NoticeFn = std::function<void(const QString& text, bool error)>;
QCoro::Task<void> openReceived(ZuvoController& controller, ReceivedItem item, NoticeFn notice = {});

// Shows the item's sheet over `context` and carries out the action chosen in it.
QCoro::Task<void> showReceivedSheet(QQuickItem* context, ReceivedItem item);
// The device to send the item to; none when dismissed or when there is no screen.
QCoro::Task<std::optional<DeviceEntry>> showPhoneDevicePicker(QQuickItem* context, ReceivedItem item);
// Asks with a dialog over `context`; true only when the confirming button was pressed.
QCoro::Task<bool> confirmAction(QQuickItem* context, QString title, QString body, QString confirmLabel,
                                QString cancelLabel = QStringLiteral("Cancel"), bool destructive = false);

// The received sheet: the item's header and one row per action, keyed "sheet-<action>".
class ReceivedSheetModel : public zuvo::ReceivedActionList {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the received sheet's opener")
    Q_PROPERTY(QString icon READ icon CONSTANT)
    Q_PROPERTY(QString label READ label CONSTANT)
    Q_PROPERTY(QString line READ line CONSTANT)
public:
    ReceivedSheetModel(ReceivedItem item, std::vector<ReceivedAction> actions, QObject* parent = nullptr);

    QString icon() const;
    QString label() const;
    QString line() const;
};

// The device picker: the item's title and the group's devices, which follow the controller; an
// offline device cannot be chosen.
class PhoneDevicePickerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the received sheet")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
public:
    PhoneDevicePickerModel(ZuvoController& controller, ReceivedItem item, QObject* parent = nullptr);

    QString title() const;
    QVariantList devices() const;
    const std::optional<DeviceEntry>& chosen() const { return m_chosen; }

    Q_INVOKABLE void choose(const QString& id);

Q_SIGNALS:
    void changed();
    void closeRequested();

private:
    QPointer<ZuvoController> m_controller;
    ReceivedItem m_item;
    std::optional<DeviceEntry> m_chosen;
};

// The confirmation dialog's texts and its answer.
class ConfirmActionModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the received sheet")
    Q_PROPERTY(QString title MEMBER m_title CONSTANT)
    Q_PROPERTY(QString body MEMBER m_body CONSTANT)
    Q_PROPERTY(QString confirmLabel MEMBER m_confirm CONSTANT)
    Q_PROPERTY(QString cancelLabel MEMBER m_cancel CONSTANT)
    Q_PROPERTY(bool destructive MEMBER m_destructive CONSTANT)
public:
    ConfirmActionModel(QString title, QString body, QString confirm, QString cancel, bool destructive,
                       QObject* parent = nullptr);
    bool confirmed() const { return m_confirmed; }
    // The confirming button was pressed.
    Q_INVOKABLE void confirm();

Q_SIGNALS:
    void closeRequested();

private:
    QString m_title;
    QString m_body;
    QString m_confirm;
    QString m_cancel;
    bool m_destructive;
    bool m_confirmed = false;
};

// The phone's side of the received-item actions. It keeps the page stack it was made over; once that
// is gone, what needs a dialog or a sheet answers false or none without showing anything.
class PhoneMenuHost : public ReceivedMenuHost {
public:
    PhoneMenuHost(QQuickItem* pages, ZuvoController& controller, std::shared_ptr<ReceivedFiles> files);

    QCoro::Task<void> open(ReceivedItem item) override;
    void notice(QString text, bool error = false) override;
    QCoro::Task<void> installAgain(ReceivedItem item) override;
    QCoro::Task<bool> confirmDelete(ReceivedItem item) override;
    QCoro::Task<std::optional<DeviceEntry>> pickDevice(ReceivedItem item) override;
    QCoro::Task<bool> offerRemove(QString body, QString title) override;
    void beforeSend() override {}

private:
    QPointer<QQuickItem> m_pages;
    QPointer<ZuvoController> m_controller;
    std::shared_ptr<ReceivedFiles> m_files;
};

} // namespace zuvo
