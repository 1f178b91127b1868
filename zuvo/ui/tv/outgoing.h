#pragma once

// The outgoing side of the TV's transfer overlay: the tracker of sends in progress and of those that
// just succeeded, the outgoing card's first line and what the card shows.

#include "zuvo/ui/tv/incoming.h"
#include <QtQml/qqmlregistration.h>

namespace zuvo {

struct OutgoingEntry {
    TransferPtr transfer;
    TransferProgress progress;
    // The largest byte count seen while data was flowing.
    std::int64_t highestDone = 0;
    bool done = false;
};

// The first line of an outgoing card.
QString outgoingLine(const OutgoingEntry& entry);
// Waiting for the send to go on again: a retry, or a later attempt still reaching its peer.
bool outgoingWaiting(const OutgoingEntry& entry);
// The first attempt reaching its peer, before any data flowed.
bool outgoingEarly(const OutgoingEntry& entry);
TvCardLook outgoingCardLook(const OutgoingEntry& entry);

class TvOutgoing : public zuvo::TvTransferTracker {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the TV application")
    Q_PROPERTY(QVariantMap card READ card NOTIFY changed)
public:
    explicit TvOutgoing(TvTransferSource& source, QObject* parent = nullptr);

    const OutgoingEntry* current() const { return m_entries.empty() ? nullptr : &m_entries.front().second; }
    QVariantMap card() const;
    const std::vector<std::pair<QString, OutgoingEntry>>& entries() const { return m_entries; }

private:
    void sync();
    void remove(const QString& id);
    OutgoingEntry* entry(const QString& id);
    // Takes a progress event, raising the highest byte count unless it is early.
    static void take(OutgoingEntry& entry, const TransferProgress& progress);

    std::vector<std::pair<QString, OutgoingEntry>> m_entries;
};

} // namespace zuvo
