#pragma once

// The phone's page stack and where its pages, sheets and controller are found.

#include <map>

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include "zuvo/app/controller.h"

namespace zuvo {

// A QML file of the phone's screens, by its file name.
QUrl phoneQml(const char* file);

// The controller of the scope above `context`, or null.
ZuvoController* phoneController(QQuickItem* context);
// Where sheets and dialogs asked for from `context` are placed: the page stack of its window, which
// outlives the page that asked; `context` itself without one.
QQuickItem* sheetParent(QQuickItem* context);

// The phone's page stack (a StackView of PhoneApp). Pages are pushed as QML components or URLs; each
// push completes with the value its page is popped with (an invalid value when popped without one
// or removed under another page). The newest navigator made is the one `PhoneApp.navigatorKey` finds.
class PhoneNavigator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickItem* stack READ stack WRITE setStack NOTIFY stackChanged)
public:
    explicit PhoneNavigator(QObject* parent = nullptr);
    ~PhoneNavigator() override;

    static PhoneNavigator* current();

    QQuickItem* stack() const { return m_stack; }
    void setStack(QQuickItem* stack);
    // The page on top; null without pages.
    QQuickItem* currentItem() const;
    int depth() const;

    QCoro::Task<QVariant> push(const QVariant& page, const QVariantMap& properties = {});
    // Removes every page above the first, then pushes.
    QCoro::Task<QVariant> pushAfterFirst(const QVariant& page, const QVariantMap& properties = {});
    // Pushes (above the first page only, with `afterFirst`) without waiting for the page's result.
    void open(const QVariant& page, bool afterFirst = false);
    Q_INVOKABLE void pop(const QVariant& result = {});
    Q_INVOKABLE void popToFirst();

Q_SIGNALS:
    void stackChanged();

private:
    QQuickItem* pushItem(const QVariant& page, const QVariantMap& properties);
    void finish(QQuickItem* page, const QVariant& result);
    void finishAbove(int depth);

    QPointer<QQuickItem> m_stack;
    std::map<QQuickItem*, Completion<QVariant>> m_results;
};

} // namespace zuvo
