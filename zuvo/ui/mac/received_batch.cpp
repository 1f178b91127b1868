/*
 * Collects received items per transfer and reports each batch once its wait runs out undisturbed.
 * add() files the item and restarts the wait, whose end calls flush(), which hands the batch to
 * the callback. Both maps share the transfer key.
 */
#include "zuvo/ui/mac/received_batch.h"

#include "zuvo/app/messages.h"

namespace zuvo {

QString transferOf(const ReceivedItem& item) {
    const auto slash = item.id.indexOf(u'/');
    return slash < 0 ? item.id : item.id.left(slash);
}

QString receivedTitle(const std::vector<ReceivedItem>& items) {
    if (items.empty()) return {};
    return QStringLiteral("Received ") + receivedWhat(items) + QStringLiteral(" from ") + items.front().from;
}

ReceivedBatcher::ReceivedBatcher(OnBatch onBatch, std::shared_ptr<TimerSource> timers, Millis delay)
    : m_onBatch(std::move(onBatch)), m_timers(std::move(timers)), m_delay(delay) {}

// The waits capture this, so they must be cancelled before the members go.
ReceivedBatcher::~ReceivedBatcher() {
    dispose();
}

void ReceivedBatcher::add(const ReceivedItem& item) {
    if (m_disposed) return;
    const QString key = transferOf(item);
    m_batches[key].push_back(item);
    // Replacing the subscription cancels the transfer's earlier wait.
    m_waits[key] = m_timers->start(m_delay, [this, key] { flush(key); });
}

void ReceivedBatcher::flush(const QString& transferId) {
    // Taken out first: the wait that calls this ends here, and the report may add new items.
    if (auto wait = m_waits.extract(transferId)) wait.mapped().cancel();
    // The extracted node owns the items during the callback, so an add() for the same transfer
    // made there starts a separate batch.
    auto batch = m_batches.extract(transferId);
    if (!batch || batch.mapped().empty()) return;
    if (m_onBatch) m_onBatch(transferId, batch.mapped());
}

void ReceivedBatcher::dispose() {
    m_disposed = true;
    for (auto& [key, wait] : m_waits)
        wait.cancel();
    m_waits.clear();
    m_batches.clear();
}

} // namespace zuvo
