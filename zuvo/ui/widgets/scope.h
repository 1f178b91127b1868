#pragma once

// How screens reach the one application controller, and how the application's foreground and
// background changes reach it. The start-up puts `LifecycleBinder`(controller, `ZuvoScope`(controller,
// shell root)) around every shell.
//
// In QML, below a scope:
//   text: ZuvoScope.of.statusText        // re-evaluated every time the controller notifies
//   onClicked: ZuvoScope.read().rename(x) // the controller, without following its notifications
// Either, used where no scope is above, is a programming error and raises a QML error.

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqml.h>

#include "zuvo/app/controller.h"
#include "zuvo/app/install_code.h"
#include "zuvo/app/update.h"

namespace zuvo {

class AncestorWatch;
class ZuvoScopeAttached;

// The controller as QML knows it: made by the start-up, reached through `ZuvoScope`.
struct ZuvoControllerForeign {
    Q_GADGET
    QML_FOREIGN(zuvo::ZuvoController)
    QML_NAMED_ELEMENT(ZuvoController)
    QML_UNCREATABLE("the controller is made by the start-up")
};

// The controller's install codes and release checker, as the screens that show them name them.
struct InstallCodeControllerForeign {
    Q_GADGET
    QML_FOREIGN(zuvo::InstallCodeController)
    QML_NAMED_ELEMENT(InstallCodeController)
    QML_UNCREATABLE("made by the application controller")
};
struct UpdateCheckerForeign {
    Q_GADGET
    QML_FOREIGN(zuvo::UpdateChecker)
    QML_NAMED_ELEMENT(UpdateChecker)
    QML_UNCREATABLE("made by the application controller")
};

// Carries the controller to every item below it. It owns neither the controller nor its children's
// data beyond what a plain item does.
class ZuvoScope : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY controllerChanged)
    QML_ATTACHED(zuvo::ZuvoScopeAttached)
public:
    explicit ZuvoScope(QQuickItem* parent = nullptr);
    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);

    static ZuvoScopeAttached* qmlAttachedProperties(QObject* owner);

Q_SIGNALS:
    void controllerChanged();

private:
    QPointer<ZuvoController> m_controller;
};

class ZuvoScopeAttached : public QObject {
    Q_OBJECT
    // The controller; a binding that reads it follows every notification of the controller.
    Q_PROPERTY(zuvo::ZuvoController* of READ of NOTIFY ofChanged)
public:
    explicit ZuvoScopeAttached(QObject* owner);

    ZuvoController* of() const;
    // The controller, for handlers and one-off reads: no binding follows it.
    Q_INVOKABLE zuvo::ZuvoController* read() const;

    // The controller of the nearest scope above `owner`, or null (C++ callers).
    ZuvoController* controller() const;

Q_SIGNALS:
    void ofChanged();

private:
    void follow();
    ZuvoController* orThrow() const;

    AncestorWatch* m_watch;
    QPointer<ZuvoScope> m_scope;
    QPointer<ZuvoController> m_followed;
};

// Qt's application states as the controller's lifecycle states: active is resumed, inactive
// inactive, hidden hidden, suspended paused. Qt has no counterpart of "detached".
LifecycleState lifecycleStateOf(Qt::ApplicationState state);

// While it exists, passes every change of the application's state, unchanged, to the controller's
// `handleLifecycle`; the controller decides which ones matter. It shows its children as a plain item.
class LifecycleBinder : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY controllerChanged)
public:
    explicit LifecycleBinder(QQuickItem* parent = nullptr);
    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);

Q_SIGNALS:
    void controllerChanged();
    // After a change was handed to the controller.
    void passedOn(zuvo::LifecycleState state);

private:
    void onApplicationState(Qt::ApplicationState state);

    QPointer<ZuvoController> m_controller;
};

} // namespace zuvo
