/*
 * Follows unfinished outgoing transfers and turns their progress into the look of a card. A sync,
 * run at construction and on each change of the source, adds entries; the callbacks it registers
 * then find their entry by id to update or remove it. Successful sends linger for a while, failed
 * ones leave at once, and the card shows the oldest entry left. All progress has to pass through
 * `take`, which keeps the byte count that a waiting card falls back on.
 */
#include "zuvo/ui/tv/outgoing.h"

#include <algorithm>

#include "zuvo/app/format.h"
#include "zuvo/app/messages.h"
#include "zuvo/ui/widgets/cards.h"
#include "zuvo/ui/widgets/palette.h"
#include "zuvo/ui/widgets/timing.h"

namespace zuvo {

bool outgoingWaiting(const OutgoingEntry& entry) {
    const auto state = entry.progress.state;
    const bool reaching =
        state == TransferState::waking || state == TransferState::offering || state == TransferState::pending;
    // While offering, attempt 1 is not waiting but attempt 2 is. Once a later attempt is
    // transferring, it no longer counts as waiting.
    return !entry.done && (state == TransferState::retrying || (entry.progress.attempt >= 2 && reaching));
}

bool outgoingEarly(const OutgoingEntry& entry) {
    const auto state = entry.progress.state;
    // A first attempt that is pending is neither early nor waiting.
    return !outgoingWaiting(entry) && (state == TransferState::waking || state == TransferState::offering);
}

QString outgoingLine(const OutgoingEntry& entry) {
    const QString& peer = entry.transfer->peerName();
    const bool later = entry.progress.attempt > 1;
    // Set from the transfer's result, so it wins over whatever state the last progress event left.
    if (entry.done) return QStringLiteral("Sent to ") + peer;
    switch (entry.progress.state) {
    case TransferState::waking:
        return later ? QStringLiteral("Connection lost. Trying again.") : QStringLiteral("Waking ") + peer;
    case TransferState::offering:
        return later ? QStringLiteral("Connection lost. Trying again.")
                     : QStringLiteral("Waiting for ") + peer;
    case TransferState::retrying:
        return QStringLiteral("Connection lost. Trying again.");
    case TransferState::pending:
        return waitingToAcceptSentence(peer);
    case TransferState::transferring:
        return QStringLiteral("To ") + peer;
    case TransferState::finishing:
        return QStringLiteral("Finishing on ") + peer;
    case TransferState::completed:
        return QStringLiteral("Sent to ") + peer;
    case TransferState::failed:
        break;
    }
    return QStringLiteral("Stopped");
}

TvCardLook outgoingCardLook(const OutgoingEntry& entry) {
    const auto& progress = entry.progress;
    const bool waiting = outgoingWaiting(entry);
    const bool early = outgoingEarly(entry);
    // A waiting card keeps the highest count, so a new attempt starting from zero does not empty
    // the bar: with 60 of 100 bytes reached and attempt 2 reporting 0, it still shows 0.6. A
    // finished send shows the total even if its last progress fell short.
    const std::int64_t shown = entry.done ? progress.totalBytes
                               : waiting  ? entry.highestDone
                                          : progress.bytesDone;
    TvCardLook look;
    look.key = entry.transfer->id();
    look.icon = entry.done ? QStringLiteral("check_circle_outline") : QStringLiteral("north_east");
    look.iconColor = waiting ? palette::indigo : palette::cyan;
    look.line = outgoingLine(entry);
    look.showPath = !entry.done && (progress.state == TransferState::transferring ||
                                    progress.state == TransferState::finishing);
    look.path = progress.path;
    look.label = transferLabel(entry.transfer->files());
    // An early send has an empty bar whatever it reports. With a total of 0 there is nothing to
    // divide by, so the bar is empty until the send is done, then full.
    if (early)
        look.bar = 0;
    else if (progress.totalBytes > 0)
        look.bar = std::clamp(double(shown) / double(progress.totalBytes), 0.0, 1.0);
    else
        look.bar = entry.done ? 1 : 0;
    look.barOpacity = waiting ? 0.5 : 1;
    look.bytes = formatProgress(shown, progress.totalBytes);
    return look;
}

TvOutgoing::TvOutgoing(TvTransferSource& source, QObject* parent) : TvTransferTracker(source, parent) {
    m_changes = source.listenChanges([this] { sync(); });
    // Picks up transfers the source already holds, without waiting for a change.
    sync();
}

QVariantMap TvOutgoing::card() const {
    return current() ? outgoingCardLook(*current()).toVariant() : QVariantMap();
}

OutgoingEntry* TvOutgoing::entry(const QString& id) {
    return entryOf(m_entries, id);
}

void TvOutgoing::take(OutgoingEntry& entry, const TransferProgress& progress) {
    // Stored first, because the early test below reads the state and attempt from it.
    entry.progress = progress;
    if (!outgoingEarly(entry)) entry.highestDone = std::max(entry.highestDone, progress.bytesDone);
}

void TvOutgoing::sync() {
    if (disposed()) return;
    for (const auto& transfer : m_source.transfers()) {
        // Skipping known ids lets a sync run any number of times without following a transfer
        // twice.
        if (transfer->direction() != TransferDirection::outgoing || entry(transfer->id())) continue;
        // Also keeps a finished transfer whose card was removed from coming back while the source
        // still lists it.
        if (transfer->isFinished()) continue;
        const QString id = transfer->id();
        OutgoingEntry added{transfer, {}};
        take(added, transfer->progress());
        // Added before following starts, as both callbacks look the entry up by id.
        m_entries.emplace_back(id, std::move(added));
        follow(
            transfer,
            [this, id](const TransferProgress& progress) {
                // Looked up on each event instead of keeping a pointer, since adding or erasing
                // entries moves the others in the vector.
                if (auto* followed = entry(id)) {
                    take(*followed, progress);
                    notify();
                }
            },
            [this, id](const TransferResult& result) {
                auto* followed = entry(id);
                if (!followed) return;
                if (!result.succeeded) {
                    // A failed send leaves at once.
                    remove(id);
                    // The entry has been erased, so `followed` must not be used from here on.
                    return;
                }
                followed->done = true;
                // The entry stays in the list meanwhile, so its card can show the sent line until
                // the timer removes it.
                linger(id, uiTiming().sentLinger, [this, id] { remove(id); });
                notify();
            });
        notify();
    }
}

void TvOutgoing::remove(const QString& id) {
    unfollow(id);
    // Notifies only when an entry was really erased, so removing an unknown id changes nothing on
    // screen.
    if (std::erase_if(m_entries, [&](const auto& entry) { return entry.first == id; }) > 0) notify();
}

} // namespace zuvo
