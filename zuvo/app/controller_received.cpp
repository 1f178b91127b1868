// What the controller does with the node's incoming transfers and offers: delivery into the receive
// folder, received items and their notice, waits for a sender to resume, open and missed offers, and
// the cleaning of the incoming folder at start.

#include <filesystem>
#include <map>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include "zuvo/app/controller.h"
#include "zuvo/app/delivery.h"
#include "zuvo/app/log.h"
#include "zuvo/app/messages.h"
#include "zuvo_core/src/partial.h"

namespace zuvo {

namespace {

bool resumableFailure(TransferFailureReason reason) {
    return reason == TransferFailureReason::timeout || reason == TransferFailureReason::offline ||
           reason == TransferFailureReason::disconnected;
}

QString lastPart(const QString& path) {
    const auto parts = path.split(u'/', Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.back();
}

// One file of a transfer as the delivery placed it.
struct DeliveredEntry {
    // Its place in the transfer's list.
    int index = 0;
    DeliveredFile file;
    // What the transfer's record says of it (none past the end of the record).
    const TransferFile* record = nullptr;
};

// What one top folder of a received tree gathered while its transfer was delivered.
struct FolderTally {
    std::int64_t count = 0;
    int first = 0;
    QString location;
    std::int64_t size = 0;
    std::optional<QString> target;
};

// The received items of a transfer's delivered files: one per file outside any folder and one per top
// folder, with the number and size of the files under it, in the order the transfer listed them.
std::vector<ReceivedItem> receivedItemsOf(const QString& transferId, const QString& peer,
                                          const std::optional<TransferPath>& via, std::int64_t batchUs,
                                          const std::vector<DeliveredEntry>& delivered) {
    std::vector<ReceivedItem> items;
    std::vector<std::pair<QString, FolderTally>> tallies; // in the order their folders first appear
    for (const auto& entry : delivered) {
        const int i = entry.index;
        const DeliveredFile& file = entry.file;
        const TransferFile* record = entry.record;
        const std::int64_t size = record ? record->size : 0;
        // The folder as the delivery placed it: its cleaning may drop parts the core kept, and the
        // levels counted back to the top folder must be those on disk.
        const auto placed = sanitizeRelativeFolder(record ? record->path : std::nullopt);
        if (!placed) {
            ReceivedItem item;
            item.id = transferId + u'/' + QString::number(i);
            item.name = file.name;
            item.size = size;
            item.mime =
                record && !record->mime.isEmpty() ? record->mime : QStringLiteral("application/octet-stream");
            item.from = peer;
            item.timeUs = batchUs + i;
            item.location = file.location;
            item.target = file.path;
            item.via = via;
            items.push_back(std::move(item));
            continue;
        }
        const QString top = placed->section(u'/', 0, 0);
        auto it =
            std::find_if(tallies.begin(), tallies.end(), [&top](const auto& t) { return t.first == top; });
        if (it == tallies.end()) {
            FolderTally tally;
            tally.first = i;
            tally.location = topFolderOf(file.location, *placed).value_or(file.location);
            tallies.emplace_back(top, tally);
            it = std::prev(tallies.end());
        }
        FolderTally& tally = it->second;
        ++tally.count;
        tally.size += size;
        if (!tally.target) tally.target = topFolderOf(file.directory, *placed);
    }

    for (const auto& [top, tally] : tallies) {
        if (!tally.target) continue;
        const QString last = lastPart(*tally.target);
        ReceivedItem item;
        item.id = transferId + u'/' + QString::number(tally.first);
        item.name = last.isEmpty() ? top : last;
        item.size = tally.size;
        item.mime = QString::fromLatin1(ReceivedItem::kFolderMime);
        item.from = peer;
        item.timeUs = batchUs + tally.first;
        item.location = tally.location;
        item.target = *tally.target;
        item.files = tally.count;
        item.via = via;
        items.push_back(std::move(item));
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const ReceivedItem& a, const ReceivedItem& b) { return a.timeUs < b.timeUs; });
    return items;
}

} // namespace

// ---- Incoming transfers ----

void ZuvoController::onIncoming(const TransferPtr& transfer) {
    const auto& resumeOf = transfer->resumeOf();
    if (resumeOf && m_refusedResumes.contains(*resumeOf)) {
        // The user gave up on this transfer: its resumption is refused, once.
        m_refusedResumes.remove(*resumeOf);
        spawn([](TransferPtr refused) -> QCoro::Task<void> { co_await refused->cancel(); }(transfer),
              "refused resumption");
        notify();
        return;
    }
    // The sender came back: whatever waited for this transfer is settled without a notice.
    const auto retries = m_incomingRetries;
    for (const auto& retry : retries) {
        const auto& earlier = retry->transfer;
        const bool resumes = resumeOf && earlier->id() == *resumeOf;
        const bool same = earlier->peerId() == transfer->peerId() && earlier->total() == transfer->total() &&
                          earlier->files().size() == transfer->files().size();
        if (resumes || same) dropRetry(retry);
    }
    ++m_receiving;
    spawn(receiveCounted(transfer), "receive");
}

QCoro::Task<void> ZuvoController::receiveCounted(TransferPtr transfer) {
    QPointer<ZuvoController> guard(this);
    std::exception_ptr failure;
    try {
        auto receiving = receive(transfer);
        co_await std::move(receiving);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard) co_return;
    --m_receiving;
    notify();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> ZuvoController::receive(TransferPtr transfer) {
    QPointer<ZuvoController> guard(this);
    notify();
    // The manifest is read now, while the staging folder still exists.
    auto mtimes = readMtimes(m_environment->incomingDir, transfer->id());
    const TransferResult result = co_await transfer->result();
    if (!guard) co_return;

    if (!result.succeeded) {
        if (result.reason == TransferFailureReason::user && !result.byPeer) co_return;
        // A version-1 sender never resumes; a version-2 sender normally comes back after these.
        const bool resumable = resumableFailure(result.reason) && transfer->peerVersion() != 1;
        if (resumable && !m_disposed && m_node->paired()) {
            waitForResume(transfer);
            co_return;
        }
        notice({failureSentence(result.reason, result.byPeer, transfer->peerName(), selfKind()), true});
        co_return;
    }
    auto delivering = deliverReceived(transfer, result.paths, std::move(mtimes));
    co_await std::move(delivering);
}

QCoro::Task<void> ZuvoController::deliverReceived(TransferPtr transfer, QStringList paths,
                                                  std::vector<std::optional<std::int64_t>> mtimes) {
    QPointer<ZuvoController> guard(this);
    const auto env = m_environment;
    const std::int64_t batchUs = now() * 1000;
    const std::optional<TransferPath> via = transfer->finalPath() ? transfer->finalPath() : transfer->path();
    const auto& files = transfer->files();
    const QString peer = transfer->peerName();

    // Delivery: each file into the receive folder, a notice for each that cannot be saved.
    std::vector<DeliveredEntry> delivered;
    bool allDelivered = true;
    for (int i = 0; i < paths.size(); ++i) {
        const TransferFile* record = std::size_t(i) < files.size() ? &files[std::size_t(i)] : nullptr;
        const QString name = lastPart(paths[i]);
        std::optional<std::int64_t> modified;
        if (record && record->mtime)
            modified = record->mtime;
        else if (std::size_t(i) < mtimes.size())
            modified = mtimes[std::size_t(i)];
        const std::optional<QString> folder = record ? record->path : std::nullopt;
        try {
            auto delivery = env->delivery->deliver(paths[i], modified, name, folder);
            DeliveredFile file = co_await std::move(delivery);
            if (!guard) co_return;
            delivered.push_back({i, std::move(file), record});
        } catch (const std::exception& e) {
            if (!guard) co_return;
            allDelivered = false;
            qCWarning(lcApp) << "cannot deliver" << paths[i] << ":" << e.what();
            notice({couldNotSaveSentence(name), true});
        }
    }
    // The tally: what the delivered files become in the received list.
    const auto items = receivedItemsOf(transfer->id(), peer, via, batchUs, delivered);

    // A file that could not be delivered stays in the transfer's folder, which the cleaning at a later
    // start removes after an hour: the sender was told it arrived, so it is not thrown away now.
    if (allDelivered) removeTree(finalFolder(env->incomingDir, transfer->id()));

    if (items.empty()) co_return;
    try {
        auto adding = env->history->addAll(items);
        co_await std::move(adding);
    } catch (const std::exception& e) {
        // The files are in the receive folder; they are announced and listed for this run anyway.
        qCWarning(lcApp) << "cannot write the received history:" << e.what();
        env->history->remember(items);
    }
    if (!guard) co_return;
    for (const auto& item : items)
        m_received.add(item);
    notice({receivedSentence(items, peer), false});
    notify();
}

std::vector<std::optional<std::int64_t>> ZuvoController::readMtimes(const QString& incomingDir,
                                                                    const QString& transferId) {
    const auto manifest = readManifest(stagingFolder(incomingDir, transferId));
    if (!manifest) return {};
    std::vector<std::optional<std::int64_t>> times;
    for (const auto& file : manifest->files) {
        // A time beyond the range of dates makes the whole list unusable.
        if (file.mtime && *file.mtime > kMaxDateMs) return {};
        times.push_back(file.mtime && *file.mtime > 0 ? file.mtime : std::nullopt);
    }
    return times;
}

// ---- Waiting for a sender to resume ----

void ZuvoController::waitForResume(const TransferPtr& transfer) {
    auto retry = std::make_shared<IncomingRetry>();
    retry->transfer = transfer;
    retry->timer = std::make_shared<QTimer>();
    // The wait ends by the configured clock; the timer only decides when to look at it.
    const Clock clock = m_node->config().clock;
    const std::int64_t deadline = clock() + kIncomingRetryWait.count();
    const Millis check = m_timing.clockCheck;
    std::weak_ptr<IncomingRetry> weak = retry;
    QTimer* timer = retry->timer.get();
    const auto arm = [timer, clock, deadline, check] {
        timer->start(std::clamp(Millis(deadline - clock()), Millis(0), check));
    };
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, this, [this, weak, clock, deadline, arm] {
        const auto held = weak.lock();
        if (!held) return;
        if (clock() < deadline) {
            arm();
            return;
        }
        retryExpired(held);
    });
    arm();
    keepIncomingRetry(retry);
}

void ZuvoController::retryExpired(const std::shared_ptr<IncomingRetry>& retry) {
    if (std::find(m_incomingRetries.begin(), m_incomingRetries.end(), retry) == m_incomingRetries.end())
        return;
    dropRetry(retry);
    const auto& transfer = retry->transfer;
    const auto failure = transfer->result().peek();
    const auto reason = failure ? failure->reason : TransferFailureReason::disconnected;
    const bool byPeer = failure && failure->byPeer;
    notice({failureSentence(reason, byPeer, transfer->peerName(), selfKind()), true});
    notify();
}

void ZuvoController::dropRetry(const std::shared_ptr<IncomingRetry>& retry) {
    retry->stopTimer();
    std::erase(m_incomingRetries, retry);
}

void ZuvoController::cancelIncomingRetry(const std::shared_ptr<IncomingRetry>& retry) {
    if (std::find(m_incomingRetries.begin(), m_incomingRetries.end(), retry) == m_incomingRetries.end())
        return;
    dropRetry(retry);
    m_refusedResumes.insert(retry->transfer->id());
    notify();
}

// ---- Offers ----

void ZuvoController::onOffer(const std::shared_ptr<IncomingOffer>& offer) {
    if (offer->missed) {
        missedOffer(MissedOffer{*offer, offer->resolution().value_or(OfferResolution::unanswered), false,
                                QDateTime::fromMSecsSinceEpoch(now())});
        return;
    }
    m_openOffers.push_back(offer);
    m_offers.add(offer);
    notify();
    spawn(followOffer(offer), "offer");
}

QCoro::Task<void> ZuvoController::followOffer(std::shared_ptr<IncomingOffer> offer) {
    QPointer<ZuvoController> guard(this);
    const OfferResolution resolution = co_await offer->resolved;
    if (!guard) co_return;
    std::erase(m_openOffers, offer);
    if (resolution == OfferResolution::unanswered)
        missedOffer(MissedOffer{*offer, resolution, true, QDateTime::fromMSecsSinceEpoch(now())});
    notify();
}

void ZuvoController::missedOffer(const MissedOffer& record) {
    m_missedOffers.add(record);
    // A prompt that timed out was seen; in the background nobody would read the notice.
    if (m_environment->foregroundApp && !record.timedOut)
        notice({record.title() + QStringLiteral(". ") + record.text(), true});
}

// ---- Cleaning ----

QCoro::Task<void> ZuvoController::cleanIncoming() {
    const auto env = m_environment;
    const std::int64_t cutoff = now() - kIncomingMaxAge.count();
    const QDir incoming(env->incomingDir);
    if (!incoming.exists()) co_return;
    const auto entries =
        incoming.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const auto& entry : entries) {
        if (entry.fileName() == QLatin1String(kPartialDirName)) continue;
        // The time of what a link points to; a link that points nowhere has none and counts as old.
        const QDateTime modified = entry.lastModified();
        if (modified.isValid() && modified.toMSecsSinceEpoch() >= cutoff) continue;
        // remove_all deletes a link itself, never what it points to, also inside folders.
        std::error_code error;
        std::filesystem::remove_all(entry.absoluteFilePath().toStdString(), error);
        if (error) {
            qCDebug(lcApp) << "cleaning the incoming folder stopped at" << entry.fileName() << ":"
                           << QString::fromStdString(error.message());
            co_return;
        }
    }
}

} // namespace zuvo
