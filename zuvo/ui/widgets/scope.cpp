/*
 * Hands the controller down the item tree and passes application state changes to it. Each
 * attached object finds its scope through AncestorWatch, and follow() rewires the connections
 * whenever that scope or its controller changes. LifecycleBinder works apart from the scopes, with
 * its own controller pointer. The pointers are QPointers, so a destroyed controller reads as null.
 */
#include "zuvo/ui/widgets/scope.h"

#include <QGuiApplication>
#include <QQmlEngine>

#include "zuvo/ui/widgets/ancestry.h"

namespace zuvo {

ZuvoScope::ZuvoScope(QQuickItem* parent) : QQuickItem(parent) {}

void ZuvoScope::setController(ZuvoController* controller) {
    if (controller == m_controller) return;
    m_controller = controller;
    Q_EMIT controllerChanged();
}

ZuvoScopeAttached* ZuvoScope::qmlAttachedProperties(QObject* owner) {
    return new ZuvoScopeAttached(owner);
}

ZuvoScopeAttached::ZuvoScopeAttached(QObject* owner)
    : QObject(owner), m_watch(new AncestorWatch(
                          owner, [](QObject* o) { return qobject_cast<ZuvoScope*>(o) != nullptr; }, this)) {
    connect(m_watch, &AncestorWatch::foundChanged, this, &ZuvoScopeAttached::follow);
    follow();
}

void ZuvoScopeAttached::follow() {
    // Drops every connection from the old scope to this object, so that running follow() again for
    // the same scope does not stack up duplicates.
    if (m_scope) disconnect(m_scope, nullptr, this, nullptr);
    m_scope = qobject_cast<ZuvoScope*>(m_watch->found());
    if (m_scope) connect(m_scope, &ZuvoScope::controllerChanged, this, &ZuvoScopeAttached::follow);
    ZuvoController* controller = m_scope ? m_scope->controller() : nullptr;
    // A different scope may carry the same controller; its connection is then left alone instead
    // of being made twice.
    if (controller != m_followed) {
        if (m_followed) disconnect(m_followed, nullptr, this, nullptr);
        m_followed = controller;
        // Every notification of the controller re-evaluates the bindings that read `of`.
        if (m_followed) connect(m_followed, &ZuvoController::changed, this, &ZuvoScopeAttached::ofChanged);
    }
    Q_EMIT ofChanged();
}

ZuvoController* ZuvoScopeAttached::controller() const {
    return m_scope ? m_scope->controller() : nullptr;
}

ZuvoController* ZuvoScopeAttached::orThrow() const {
    ZuvoController* found = controller();
    // throwError raises the error in QML but does not leave this C++ function, so null is still
    // returned. An owner without a QML engine gets the null alone.
    if (!found) {
        if (auto* engine = qmlEngine(parent()))
            engine->throwError(QStringLiteral("ZuvoScope used where no scope with a controller is above"));
    }
    return found;
}

ZuvoController* ZuvoScopeAttached::of() const {
    return orThrow();
}

ZuvoController* ZuvoScopeAttached::read() const {
    return orThrow();
}

LifecycleState lifecycleStateOf(Qt::ApplicationState state) {
    switch (state) {
    case Qt::ApplicationActive:
        return LifecycleState::resumed;
    case Qt::ApplicationInactive:
        return LifecycleState::inactive;
    case Qt::ApplicationHidden:
        return LifecycleState::hidden;
    case Qt::ApplicationSuspended:
        return LifecycleState::paused;
    }
    // Reached only for a value outside the four enumerators.
    return LifecycleState::inactive;
}

LifecycleBinder::LifecycleBinder(QQuickItem* parent) : QQuickItem(parent) {
    // Registered for as long as the binder exists; Qt drops the connection when it is destroyed.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, &LifecycleBinder::onApplicationState);
}

void LifecycleBinder::setController(ZuvoController* controller) {
    if (controller == m_controller) return;
    m_controller = controller;
    Q_EMIT controllerChanged();
}

void LifecycleBinder::onApplicationState(Qt::ApplicationState state) {
    // Changes that arrive before a controller is set, or after it was destroyed, are dropped, and
    // passedOn is not sent for them.
    if (!m_controller) return;
    const auto mapped = lifecycleStateOf(state);
    m_controller->handleLifecycle(mapped);
    Q_EMIT passedOn(mapped);
}

} // namespace zuvo
