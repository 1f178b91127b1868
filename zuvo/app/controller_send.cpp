// What the controller does with the sends the screens start: the notice at the end, and the list of
// failed sends that can be sent again.

#include <QPointer>

#include "zuvo/app/controller.h"
#include "zuvo/app/log.h"
#include "zuvo/app/messages.h"

namespace zuvo {

QCoro::Task<bool> answerOrFalse(std::function<QCoro::Task<bool>()> operation, const char* what) {
    try {
        auto answering = operation();
        co_return co_await std::move(answering);
    } catch (const std::exception& e) {
        qCDebug(lcApp) << what << "failed:" << e.what();
        co_return false;
    }
}

QCoro::Task<bool> FailedSend::checkAvailable() const {
    if (!available) co_return true;
    auto checking = answerOrFalse(available, "the availability check of a failed send");
    co_return co_await std::move(checking);
}

namespace {

// Whether the receiver still holds what it had of a send that failed this way. It deletes its part
// when it ends for any reason but a timeout, the sender going offline or the relay going away; so it
// does for this device's own cancel, a read failure here ("io"), a position it sent that does not fit
// ("out_of_order"), its own cancel or failure, and a resumption it had no room to take on.
bool receiverKeepsItsPart(const TransferResult& failure) {
    using R = TransferFailureReason;
    switch (failure.reason) {
    case R::user:
    case R::io:
    case R::outOfOrder:
    case R::noSpace:
        return false;
    default:
        return true;
    }
}

} // namespace

bool canSendAgain(const TransferResult& failure) {
    using R = TransferFailureReason;
    switch (failure.reason) {
    case R::user:
        return failure.byPeer;
    case R::declined:
    case R::notInGroup:
    case R::invalid:
    case R::replay:
    case R::stale:
        return false;
    default:
        return true;
    }
}

TransferPtr ZuvoController::sendFiles(const QString& peerId, std::vector<OutgoingFile> files,
                                      std::function<QCoro::Task<bool>()> available,
                                      std::optional<QString> resumeOf, HeldPosition held) {
    auto transfer = node().send(peerId, files, resumeOf, held);
    // The attempt that last moved data: sending again resumes from it when the receiver never said
    // which attempt it accepted.
    auto noted = std::make_shared<std::optional<QString>>(resumeOf);
    std::weak_ptr<Transfer> weak = transfer;
    auto progress = std::make_shared<Subscription>(
        transfer->progressStream().listen([noted, weak](const TransferProgress& p) {
            if (p.state != TransferState::transferring && p.state != TransferState::finishing) return;
            if (const auto t = weak.lock()) *noted = t->attemptId();
        }));
    spawn(followSend(transfer, peerId, std::move(files), std::move(available), noted, progress), "send");
    return transfer;
}

QCoro::Task<void> ZuvoController::followSend(TransferPtr transfer, QString peerId,
                                             std::vector<OutgoingFile> files,
                                             std::function<QCoro::Task<bool>()> available,
                                             std::shared_ptr<std::optional<QString>> noted,
                                             std::shared_ptr<Subscription> progress) {
    QPointer<ZuvoController> guard(this);
    const TransferResult result = co_await transfer->result();
    progress->cancel();
    if (!guard) co_return;
    if (result.succeeded) {
        notice({sentSentence(transfer->peerName(), transfer->flattened()), false});
        co_return;
    }
    if (result.reason == TransferFailureReason::user && !result.byPeer) co_return;
    notice({failureSentence(result.reason, result.byPeer, transfer->peerName(), selfKind()), true});

    auto entry = std::make_shared<FailedSend>();
    entry->transfer = transfer;
    entry->peerId = peerId;
    entry->files = std::move(files);
    entry->failure = result;
    entry->available = std::move(available);
    entry->resumeOf = transfer->acceptedAttempt() ? *transfer->acceptedAttempt()
                      : *noted                    ? **noted
                                                  : transfer->attemptId();
    // The progress of a failed send stays where the receiver stood under that attempt: its
    // acknowledged bytes, or what the send knew before when no attempt of its own got so far.
    if (receiverKeepsItsPart(result))
        entry->held = {transfer->progress().bytesDone, transfer->progress().fileIndex};
    if (!canSendAgain(result)) co_return;
    auto checking = entry->checkAvailable();
    const bool present = co_await std::move(checking);
    if (!guard) co_return;
    if (present && !m_disposed && m_node->paired()) keepFailedSend(entry);
}

QCoro::Task<TransferPtr> ZuvoController::sendAgain(std::shared_ptr<FailedSend> entry) {
    QPointer<ZuvoController> guard(this);
    std::erase(m_failedSends, entry);
    notify();
    auto checking = entry->checkAvailable();
    const bool present = co_await std::move(checking);
    if (!guard) co_return TransferPtr();
    if (!present) {
        notice({filesGoneSentence(), true});
        co_return TransferPtr();
    }
    const auto resumeOf = entry->resumeOf.isEmpty() ? std::nullopt : std::optional<QString>(entry->resumeOf);
    // What the receiver held is only known of the attempt it is asked to resume.
    co_return sendFiles(entry->peerId, entry->files, entry->available, resumeOf,
                        resumeOf ? entry->held : HeldPosition{});
}

void ZuvoController::dismissFailed(const std::shared_ptr<FailedSend>& entry) {
    if (std::erase(m_failedSends, entry) > 0) notify();
}

} // namespace zuvo
