#pragma once

// What the TV does with a received item held on the home page: a side panel of the actions that suit
// it, carried out by the received-item actions with the TV's host: its own viewers and installer
// through the root's callbacks, notices as toasts, the confirmation dialog, the device picker panel
// and the removal dialog. Every question is asked only while the page that opened the menu is there.

#include <functional>
#include <optional>

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QQuickItem>

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "zuvo/app/controller.h"
#include "zuvo/app/history.h"
#include "zuvo/app/received_actions.h"

namespace zuvo {

using TvItemCallback = std::function<void(const ReceivedItem&)>;

// Shows the menu for `item` over `context`'s page and carries out the chosen action with a TV host;
// nothing runs when the menu was closed or the page has gone meanwhile.
QCoro::Task<void> runTvReceivedMenu(QPointer<QQuickItem> context, ReceivedItem item, TvItemCallback install,
                                    TvItemCallback open);
// The chosen action, or none when the menu was closed.
QCoro::Task<std::optional<ReceivedAction>> showTvReceivedMenu(QPointer<QQuickItem> context,
                                                              ReceivedItem item);
// The chosen device, or none.
QCoro::Task<std::optional<DeviceEntry>> showTvDevicePicker(QPointer<QQuickItem> context, ReceivedItem item);
// True when the user chose to remove the item from the list.
QCoro::Task<bool> offerRemoveTv(QPointer<QQuickItem> context, QString body, QString title);

// `text` with a word joiner after every "/", so a path breaks only at its spaces.
QString joinPathBreaks(const QString& text);

// The menu panel: the item's header and one button per action, keyed "menu-<action>".
class TvReceivedMenuModel : public zuvo::ReceivedActionList {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the received menu")
    Q_PROPERTY(QString icon READ icon CONSTANT)
    Q_PROPERTY(QString label READ label CONSTANT)
    // "From <sender> · <size>".
    Q_PROPERTY(QString line READ line CONSTANT)
public:
    TvReceivedMenuModel(ReceivedItem item, std::vector<ReceivedAction> actions, QObject* parent = nullptr);

    QString icon() const;
    QString label() const;
    QString line() const;
};

// `TvReceivedMenus` in QML: the home's hold opens the menu of a history item by its identifier; the
// root's open and install callbacks are called with the item's identifier.
class TvReceivedMenusApi : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(TvReceivedMenus)
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE void run(QQuickItem* context, const QString& itemId, const QJSValue& install,
                         const QJSValue& open) const;
};

} // namespace zuvo
