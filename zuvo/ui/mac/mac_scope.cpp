#include "zuvo/ui/mac/mac_scope.h"

#include <QQmlEngine>

#include "zuvo/ui/widgets/ancestry.h"

namespace zuvo {

MacScope::MacScope(QQuickItem* parent) : QQuickItem(parent) {}

void MacScope::setUi(MacUi* ui) {
    if (m_ui == ui) return;
    m_ui = ui;
    Q_EMIT uiChanged();
}

MacScopeAttached* MacScope::qmlAttachedProperties(QObject* owner) {
    return new MacScopeAttached(owner);
}

MacScopeAttached::MacScopeAttached(QObject* owner)
    : QObject(owner), m_watch(new AncestorWatch(
                          owner, [](QObject* o) { return qobject_cast<MacScope*>(o) != nullptr; }, this)) {
    connect(m_watch, &AncestorWatch::foundChanged, this, &MacScopeAttached::follow);
    follow();
}

void MacScopeAttached::follow() {
    if (m_scope) disconnect(m_scope, nullptr, this, nullptr);
    m_scope = qobject_cast<MacScope*>(m_watch->found());
    if (m_scope) connect(m_scope, &MacScope::uiChanged, this, &MacScopeAttached::follow);
    MacUi* ui = m_scope ? m_scope->ui() : nullptr;
    if (ui != m_followed) {
        if (m_followed) disconnect(m_followed, nullptr, this, nullptr);
        m_followed = ui;
        if (m_followed) connect(m_followed, &MacUi::changed, this, &MacScopeAttached::ofChanged);
    }
    Q_EMIT ofChanged();
}

MacUi* MacScopeAttached::orThrow() const {
    MacUi* found = m_scope ? m_scope->ui() : nullptr;
    if (!found) {
        if (auto* engine = qmlEngine(parent()))
            engine->throwError(QStringLiteral("MacScope used where no scope with the shell state is above"));
    }
    return found;
}

MacUi* MacScopeAttached::of() const {
    // Pages are often made before they are placed under the scope (a page stack makes its pages
    // first), and the state exists only once the root has started: until then this is null, and the
    // bindings that read it run again once it is there.
    return m_scope ? m_scope->ui() : nullptr;
}

MacUi* MacScopeAttached::read() const {
    return orThrow();
}

MacAppState* MacScopeAttached::app() const {
    return m_scope ? m_scope->app() : nullptr;
}

} // namespace zuvo
