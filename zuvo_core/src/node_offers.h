#pragma once

// Offers that reach this node and need the user, or that were set aside without asking.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "zuvo_core/src/events.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/names.h"

namespace zuvo {

// A received offer that passed the checks.
struct Offer {
    QString from; // the sender's device identifier
    QString id;   // becomes the incoming transfer's identifier
    // Per offered file: name and folder exactly as offered, size, type ("application/octet-stream" when
    // the offer had none) and the offered modification time.
    std::vector<TransferFile> files;
    std::vector<std::optional<std::int64_t>> mtimes;
    // The cleaned folder and name of each file.
    std::vector<SanitizedEntry> entries;
    bool isV2 = false;
    // The earlier attempt named by a version-2 offer.
    std::optional<QString> resume;
    // The decoded offer as received.
    Json raw;

    std::int64_t total() const;
    // The files with cleaned names and folders; a time only when the offered one is at least 1.
    std::vector<TransferFile> sanitized() const;
    // The files as offered, for matching a staging folder.
    const std::vector<TransferFile>& offered() const { return files; }
    // Per file, the cleaned folder + "/" + name, or the name alone.
    QStringList relativePaths() const;
};

// How an offer that needed the user ended. Only identity is compared, never the order.
enum class OfferResolution { accepted, declined, unanswered, withdrawn, failed };

inline QString toString(OfferResolution r) {
    static const char* const kNames[] = {"accepted", "declined", "unanswered", "withdrawn", "failed"};
    return QStringLiteral("OfferResolution.") + QString::fromLatin1(kNames[static_cast<int>(r)]);
}

// What the application sees of an offer that waits for the user, or that was missed. Copies share one
// resolution: it is set exactly once, through `internalResolve`, and every copy sees it.
struct IncomingOffer {
    using AcceptFn = std::function<QCoro::Task<TransferPtr>()>;
    using DeclineFn = std::function<QCoro::Task<void>()>;

    QString id;
    QString peerId;
    // The sender's name from the roster, or the first 8 characters of its identifier.
    QString peerName;
    // The offered files with cleaned names and folders.
    std::vector<TransferFile> files;
    std::int64_t total = 0;
    std::int64_t receivedAt = 0; // ms since the epoch
    std::int64_t expiresAt = 0;  // ms since the epoch; equal to receivedAt for a missed offer
    // Never put to the user.
    bool missed = false;
    AcceptFn acceptAction;
    DeclineFn declineAction;
    Completion<OfferResolution> resolved;

    // None while the offer is open.
    std::optional<OfferResolution> resolution() const { return resolved.peek(); }
    bool internalResolve(OfferResolution r) { return resolved.complete(r); }

    // While open, runs the accept action; once resolved, gives null.
    QCoro::Task<TransferPtr> accept() const {
        if (resolved.isCompleted() || !acceptAction) co_return TransferPtr();
        co_return co_await acceptAction();
    }
    // While open, runs the decline action; once resolved, does nothing.
    QCoro::Task<void> decline() const {
        if (resolved.isCompleted() || !declineAction) co_return;
        co_await declineAction();
    }

    QString toString() const {
        auto r = resolution();
        return QStringLiteral("IncomingOffer(%1 from %2, %3 files, %4 bytes, %5)")
            .arg(id, peerName)
            .arg(files.size())
            .arg(total)
            .arg(r ? zuvo::toString(*r).mid(16) : QStringLiteral("open"));
    }
};

} // namespace zuvo
