#pragma once

// Received items grouped per transfer: a batch completes a short while after the last item of its
// transfer arrived, so that one transfer is announced once however many files it brought.

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QString>

#include "zuvo/app/history.h"
#include "zuvo_core/src/timers.h"

namespace zuvo {

// The batch key of an item: its identifier up to, not including, the first "/" (the whole identifier
// when it holds none).
QString transferOf(const ReceivedItem& item);

// "Received <what> from <sender>" for a batch; empty for no items.
QString receivedTitle(const std::vector<ReceivedItem>& items);

class ReceivedBatcher {
public:
    using OnBatch = std::function<void(const QString& transferId, const std::vector<ReceivedItem>& items)>;

    // `timers` runs the per-transfer waits of `delay`.
    ReceivedBatcher(OnBatch onBatch, std::shared_ptr<TimerSource> timers, Millis delay);
    ~ReceivedBatcher();
    ReceivedBatcher(const ReceivedBatcher&) = delete;
    ReceivedBatcher& operator=(const ReceivedBatcher&) = delete;

    // Adds the item to its transfer's batch and restarts that transfer's wait.
    void add(const ReceivedItem& item);
    // Ends the batch of `transferId` now; reports it when it holds items.
    void flush(const QString& transferId);
    // Stops every wait and forgets every item; nothing is reported afterwards.
    void dispose();

private:
    OnBatch m_onBatch;
    std::shared_ptr<TimerSource> m_timers;
    Millis m_delay;
    std::map<QString, std::vector<ReceivedItem>> m_batches;
    std::map<QString, Subscription> m_waits;
    bool m_disposed = false;
};

} // namespace zuvo
