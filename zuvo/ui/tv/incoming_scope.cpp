/*
 * Lets an item find the tracker and the cards' height of the scope it sits in. The attached object
 * watches its owner's ancestors, reconnects to the scope found and passes that scope's signals on,
 * while maybeOf walks the parents once and follows nothing.
 */
#include "zuvo/ui/tv/incoming_scope.h"

#include "zuvo/ui/widgets/ancestry.h"

namespace zuvo {

void TvIncomingScope::setIncoming(TvIncoming* incoming) {
    if (m_incoming == incoming) return;
    m_incoming = incoming;
    Q_EMIT incomingChanged();
}

void TvIncomingScope::setCardsHeight(qreal height) {
    // Adding 1 makes the relative comparison usable near 0, where a tiny difference would
    // otherwise count as a change.
    if (qFuzzyCompare(m_cardsHeight + 1, height + 1)) return;
    m_cardsHeight = height;
    Q_EMIT cardsHeightChanged();
}

TvIncoming* TvIncomingScope::maybeOf(const QQuickItem* item) {
    // Starts at the item itself and stops at the nearest scope, even when that scope's tracker is
    // null.
    for (const QQuickItem* at = item; at; at = at->parentItem())
        if (const auto* scope = qobject_cast<const TvIncomingScope*>(at)) return scope->incoming();
    return nullptr;
}

TvIncomingScopeAttached* TvIncomingScope::qmlAttachedProperties(QObject* owner) {
    return new TvIncomingScopeAttached(owner);
}

TvIncomingScopeAttached::TvIncomingScopeAttached(QObject* owner)
    : QObject(owner),
      m_watch(new AncestorWatch(
          owner, [](QObject* o) { return qobject_cast<TvIncomingScope*>(o) != nullptr; }, this)) {
    connect(m_watch, &AncestorWatch::foundChanged, this, &TvIncomingScopeAttached::follow);
    follow();
}

void TvIncomingScopeAttached::follow() {
    // Without this, a scope the owner has left would still send its changes here.
    if (m_scope) disconnect(m_scope, nullptr, this, nullptr);
    m_scope = qobject_cast<TvIncomingScope*>(m_watch->found());
    if (m_scope) {
        connect(m_scope, &TvIncomingScope::incomingChanged, this, &TvIncomingScopeAttached::incomingChanged);
        connect(m_scope, &TvIncomingScope::cardsHeightChanged, this,
                &TvIncomingScopeAttached::cardsHeightChanged);
    }
    // Both values may differ under the new scope, or fall back to null and 0 without one, so
    // bindings must read them again.
    Q_EMIT incomingChanged();
    Q_EMIT cardsHeightChanged();
}

qreal TvIncomingScopeAttached::cardsHeight() const {
    return m_scope ? m_scope->cardsHeight() : 0;
}

TvIncoming* TvIncomingScopeAttached::incoming() const {
    return m_scope ? m_scope->incoming() : nullptr;
}

} // namespace zuvo
