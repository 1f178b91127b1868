/*
 * Finds the nearest object, from a start object upwards, that passes a test, and searches again
 * when a watched item on that path is re-parented or the found object is destroyed.
 */
#include "zuvo/ui/widgets/ancestry.h"

#include <QQuickItem>

namespace zuvo {

QObject* parentOf(QObject* object) {
    // The visual parent comes before the owning one.
    if (auto* item = qobject_cast<QQuickItem*>(object); item && item->parentItem()) return item->parentItem();
    return object->parent();
}

AncestorWatch::AncestorWatch(QObject* start, std::function<bool(QObject*)> match, QObject* parent)
    : QObject(parent), m_start(start), m_match(std::move(match)) {
    resolve();
}

void AncestorWatch::resolve() {
    // Old links would otherwise pile up with each search.
    for (const auto& link : m_links)
        disconnect(link);
    m_links.clear();
    QObject* found = nullptr;
    for (QObject* at = m_start; at; at = parentOf(at)) {
        if (m_match(at)) {
            found = at;
            break;
        }
        // Any re-parenting on the way up may bring another ancestor.
        if (auto* item = qobject_cast<QQuickItem*>(at))
            m_links << connect(item, &QQuickItem::parentChanged, this, &AncestorWatch::resolve);
    }
    // Queued, so the new search does not run amid the destruction.
    if (found)
        m_links << connect(found, &QObject::destroyed, this, &AncestorWatch::resolve, Qt::QueuedConnection);
    if (found != m_found) {
        m_found = found;
        Q_EMIT foundChanged();
    }
}

} // namespace zuvo
