/*
 * Turns the source's incoming transfers and retries into an ordered list of entries, the first of
 * which is drawn as the card. Each change of the source runs a sync that adds and drops entries,
 * while a followed transfer updates its own entry by id. A success keeps the entry as done until a
 * received item or the linger removes it; a failure removes it at once, and a pending retry then
 * brings it back as a placeholder.
 */
#include "zuvo/ui/tv/incoming.h"

#include <algorithm>

#include "zuvo/app/format.h"
#include "zuvo/ui/widgets/cards.h"
#include "zuvo/ui/widgets/palette.h"
#include "zuvo/ui/widgets/timing.h"

namespace zuvo {

QVariantMap TvCardLook::toVariant() const {
    return {{QStringLiteral("key"), key},
            {QStringLiteral("icon"), icon},
            {QStringLiteral("iconColor"), iconColor},
            {QStringLiteral("line"), line},
            {QStringLiteral("showPath"), showPath},
            {QStringLiteral("path"), transferPathWord(path)},
            {QStringLiteral("label"), label},
            {QStringLiteral("bar"), bar},
            {QStringLiteral("barOpacity"), barOpacity},
            {QStringLiteral("bytes"), bytes}};
}

// A placeholder comes first in the choice of colour, line and opacity, and a done entry in the
// choice of bar and byte text. The bar is a share of the bytes: 30 of 120 gives 0.25, and 130 of
// 120 is clamped to 1. With a total of 0 there is no division, and the bar is full only for a
// completed transfer.
TvCardLook incomingCardLook(const IncomingEntry& entry) {
    const auto& progress = entry.progress;
    TvCardLook look;
    // The key is the transfer's id, so an entry that turns from live into a placeholder keeps its
    // card.
    look.key = entry.transfer->id();
    look.icon = QStringLiteral("south_west");
    look.iconColor = entry.placeholder ? palette::indigo : palette::cyan;
    look.line = entry.placeholder ? QStringLiteral("Connection lost. Trying again.")
                                  : QStringLiteral("From ") + entry.transfer->peerName();
    look.showPath = !entry.placeholder && !entry.done && progress.state == TransferState::transferring;
    look.path = progress.path;
    look.label = transferLabel(entry.transfer->files());
    if (entry.done)
        look.bar = 1;
    else if (progress.totalBytes > 0)
        look.bar = std::clamp(double(progress.bytesDone) / double(progress.totalBytes), 0.0, 1.0);
    else
        look.bar = progress.state == TransferState::completed ? 1 : 0;
    look.barOpacity = entry.placeholder ? 0.5 : 1;
    look.bytes =
        entry.done ? QStringLiteral("Saving") : formatProgress(progress.bytesDone, progress.totalBytes);
    return look;
}

TvIncoming::TvIncoming(TvTransferSource& source, QObject* parent) : TvTransferTracker(source, parent) {
    // The listeners only report what happens later, so the closing sync picks up what the source
    // already holds.
    m_changes = source.listenChanges([this] { sync(); });
    m_received = source.received().listen([this](const ReceivedItem& item) { remove(item.transferId()); });
    sync();
}

QVariantMap TvIncoming::card() const {
    return current() ? incomingCardLook(*current()).toVariant() : QVariantMap();
}

IncomingEntry* TvIncoming::entry(const QString& id) {
    return entryOf(m_entries, id);
}

// Safe to run repeatedly, since an id that has an entry is never added again. Placeholders are
// settled before live transfers, so an id whose retry has just ended can get a live entry in the
// same pass.
void TvIncoming::sync() {
    if (disposed()) return;
    const auto retries = m_source.incomingRetries();
    const auto retried = [&](const QString& id) {
        return std::any_of(retries.begin(), retries.end(),
                           [&](const auto& retry) { return retry->transfer->id() == id; });
    };
    bool changedEntries = false;
    // Placeholders last as long as their retries.
    changedEntries |= std::erase_if(m_entries, [&](const auto& entry) {
                          return entry.second.placeholder && !retried(entry.first);
                      }) > 0;
    for (const auto& retry : retries) {
        const auto& transfer = retry->transfer;
        // A live entry with this id keeps its place here; remove drops it first and then calls
        // sync to put the placeholder in.
        if (entry(transfer->id())) continue;
        m_entries.emplace_back(transfer->id(), IncomingEntry{transfer, transfer->progress(), false, true});
        changedEntries = true;
    }
    if (changedEntries) notify();

    for (const auto& transfer : m_source.transfers()) {
        if (transfer->direction() != TransferDirection::incoming || entry(transfer->id())) continue;
        // Finished before it was seen: no card.
        if (transfer->isFinished()) continue;
        const QString id = transfer->id();
        // The entry is in the list before the transfer is followed, so a progress or result
        // callback can find it.
        m_entries.emplace_back(id, IncomingEntry{transfer, transfer->progress()});
        follow(
            transfer,
            [this, id](const TransferProgress& progress) {
                // Looked up by id each time, because growing or erasing the vector moves its
                // entries and a kept pointer would dangle.
                if (auto* followed = entry(id)) {
                    followed->progress = progress;
                    notify();
                }
            },
            [this, id](const TransferResult& result) { finished(id, result); });
        notify();
    }
}

void TvIncoming::finished(const QString& id, const TransferResult& result) {
    auto* followed = entry(id);
    if (followed && followed->placeholder) return;
    if (result.succeeded && followed) {
        // Shown as saving until its first item is delivered, or for the linger at most.
        followed->done = true;
        // Whichever comes first, the received item or this timer, takes the entry away; the later
        // call finds none and does not notify for it.
        linger(id, uiTiming().receivedLinger, [this, id] { remove(id); });
        notify();
        return;
    }
    // Reached by a failure, and by a success that has no entry to show as saving.
    remove(id);
}

void TvIncoming::remove(const QString& id) {
    if (disposed()) return;
    unfollow(id);
    auto* removed = entry(id);
    // Placeholders leave only when their retry does.
    if (removed && removed->placeholder) return;
    if (removed) {
        // The pointer found above is not used after this, as erasing invalidates it.
        std::erase_if(m_entries, [&](const auto& entry) { return entry.first == id; });
        notify();
    }
    // A transfer that failed into a retry turns into its placeholder at once.
    const auto retries = m_source.incomingRetries();
    if (std::any_of(retries.begin(), retries.end(),
                    [&](const auto& retry) { return retry->transfer->id() == id; }))
        sync();
}

} // namespace zuvo
