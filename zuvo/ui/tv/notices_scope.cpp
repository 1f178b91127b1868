/*
 * Finds the nearest scope by walking up the parents and posts to the notices it holds, through a
 * callback in C++ and an attached object in QML. Both walks end at the first scope, even if it has
 * no notices.
 */
#include "zuvo/ui/tv/notices_scope.h"

#include "zuvo/ui/widgets/ancestry.h"

namespace zuvo {

void TvNoticesScope::setNotices(TvNotices* notices) {
    if (m_notices == notices) return;
    m_notices = notices;
    Q_EMIT noticesChanged();
}

std::function<void(const ZuvoNotice&)> TvNoticesScope::maybeOf(const QQuickItem* item) {
    for (const QQuickItem* at = item; at; at = at->parentItem())
        if (const auto* scope = qobject_cast<const TvNoticesScope*>(at)) {
            QPointer<TvNotices> notices = scope->notices();
            if (!notices) return {};
            // Holds a weak pointer, so a callback kept after the notices are gone does nothing.
            return [notices](const ZuvoNotice& notice) {
                if (notices) notices->post(notice.text, notice.error);
            };
        }
    return {};
}

TvNoticesScopeAttached* TvNoticesScope::qmlAttachedProperties(QObject* owner) {
    return new TvNoticesScopeAttached(owner);
}

TvNoticesScopeAttached::TvNoticesScopeAttached(QObject* owner) : QObject(owner), m_owner(owner) {}

void TvNoticesScopeAttached::post(const QString& text, bool error) {
    // Walks anew on each post, so a changed parent chain counts.
    for (QObject* at = m_owner; at; at = parentOf(at))
        if (auto* scope = qobject_cast<TvNoticesScope*>(at)) {
            if (auto* notices = scope->notices()) notices->post(text, error);
            return;
        }
}

} // namespace zuvo
