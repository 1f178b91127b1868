// The sending side of a node: `ZuvoNode::send` (through `NodeCore::send`), the table of running attempts, and
// what the connection's ups and downs do to them.

#include "zuvo_core/src/node_outgoing.h"

#include "zuvo_core/src/control.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/node_attempt.h"
#include "zuvo_core/src/node_core.h"
#include "zuvo_core/src/node_send.h"

namespace zuvo {

namespace {

// The transfer's cancel function. The send is held weakly: a finished transfer keeps nothing alive.
QCoro::Task<void> cancelSend(std::shared_ptr<std::weak_ptr<Send>> holder) {
    if (auto send = holder->lock()) co_await send->cancelByUser();
}

} // namespace

TransferPtr NodeCore::send(const QString& peerId, std::vector<OutgoingFile> files,
                           std::optional<QString> resumeOf, HeldPosition held) {
    return m_outSide->send(peerId, std::move(files), std::move(resumeOf), held);
}

OutgoingSide::OutgoingSide(NodeCore& node) : m_node(&node) {}

OutgoingSide::~OutgoingSide() = default;

TransferPtr OutgoingSide::send(const QString& peerId, std::vector<OutgoingFile> files,
                               std::optional<QString> resumeOf, HeldPosition held) {
    NodeCore* n = m_node.data();
    n->checkInit();
    // An empty list or one longer than `kMaxTransferFiles` is refused before anything is created,
    // so every error thrown in this method leaves the table of sends untouched.
    if (files.empty() || files.size() > std::size_t(kMaxTransferFiles)) throw ArgumentError("1 to 500 files");
    if (!isHex32(peerId) || peerId == n->self().id)
        throw ArgumentError(QStringLiteral("peerId"), peerId, QString());
    if (resumeOf && !isHex32(*resumeOf))
        throw ArgumentError(QStringLiteral("resumeOf"), *resumeOf, QString());

    std::vector<TransferFile> transferFiles;
    transferFiles.reserve(files.size());
    for (const auto& f : files)
        transferFiles.push_back({f.name(), f.size(), f.mime(), f.folder(), f.modified()});

    // The cancel function has to be handed to the transfer before the `Send` exists, because the
    // `Send` is built from the transfer's handle. The holder starts empty and is filled once the
    // send is made; until then a cancel would find nothing to lock and do nothing.
    auto holder = std::make_shared<std::weak_ptr<Send>>();
    Transfer::CancelFn cancel = [holder] { return cancelSend(holder); };
    auto handle = TransferHandle::create(
        TransferDirection::outgoing, std::move(transferFiles), hexEncode(randomBytes(16)), std::move(cancel),
        peerId, n->nameOf(peerId), resumeOf, {.peerVersion = std::nullopt, .skippedBytes = held.bytes});
    // Taken now because the handle is moved into the `Send` below, while the transfer is still
    // needed for the check, the callback and the return value.
    const TransferPtr transfer = handle.transfer();
    // Only a resumed send can stand anywhere but at the start.
    if (held.bytes < 0 || held.bytes > transfer->total() || held.fileIndex < 0 ||
        held.fileIndex >= int(files.size()) || (!resumeOf && held != HeldPosition{}))
        throw ArgumentError(QStringLiteral("held"),
                            QStringLiteral("%1 bytes, file %2").arg(held.bytes).arg(held.fileIndex),
                            QString());
    auto send = std::make_shared<Send>(n, std::move(handle), std::move(files), resumeOf, held);
    *holder = send;
    m_sends.push_back(send);
    QPointer<NodeCore> guard(n);
    Send* raw = send.get();
    // `raw` is only compared, never dereferenced, so it does not matter whether the send still
    // exists. Capturing the shared pointer instead would let the transfer's own callback keep the
    // send alive.
    transfer->result().then([guard, raw](const TransferResult&) {
        if (!guard) return;
        std::erase_if(guard->outgoing().m_sends, [raw](const auto& s) { return s.get() == raw; });
        guard->emitChange();
    });
    n->emitChange();
    // Started last, so that the send is already in the list and its removal is already registered
    // if it finishes quickly.
    spawn(send->run(), "send");
    return transfer;
}

// Without `finalize` only the attempts fail, and since `Send::retryable` accepts `disconnected`,
// their sends wait and try again. With it, the sends are aborted first, so their loops find
// `ended()` true and stop instead of retrying.
void OutgoingSide::socketGone(bool finalize) {
    if (finalize) {
        // A copy, because an aborted send may finish and be erased from `m_sends` during the loop.
        const auto sends = m_sends;
        for (const auto& s : sends)
            s->abort();
    }
    std::vector<std::shared_ptr<OutAttempt>> attempts;
    for (const auto& [id, a] : m_attempts)
        attempts.push_back(a);
    for (const auto& a : attempts)
        if (finalize || !a->hasOpenLink()) a->fail(TransferFailureReason::disconnected, false);
}

// An offline failure does not always end the send: `Send::retryable` tries again if the receiver
// had accepted the attempt, or from the second attempt on.
void OutgoingSide::peerOffline(const QString& peerId) {
    std::vector<std::shared_ptr<OutAttempt>> attempts;
    for (const auto& [id, a] : m_attempts)
        if (a->peerId() == peerId && !a->hasOpenLink()) attempts.push_back(a);
    for (const auto& a : attempts)
        a->fail(TransferFailureReason::offline, false);
}

bool OutgoingSide::dispatch(const QString& sender, const Json& message) {
    const auto id = messageId(message);
    if (!id) return false;
    auto it = m_attempts.find(*id);
    // The identifier alone is not enough: a message from any device other than the attempt's peer
    // is left untaken.
    if (it == m_attempts.end() || it->second->peerId() != sender) return false;
    auto attempt = it->second; // the handler may end the attempt and drop it from the table
    attempt->onControl(message);
    return true;
}

std::vector<TransferPtr> OutgoingSide::transfers() const {
    std::vector<TransferPtr> out;
    out.reserve(m_sends.size());
    for (const auto& s : m_sends)
        out.push_back(s->transfer());
    return out;
}

void OutgoingSide::addAttempt(const std::shared_ptr<OutAttempt>& attempt) {
    m_attempts[attempt->idText()] = attempt;
}

void OutgoingSide::removeAttempt(const std::shared_ptr<OutAttempt>& attempt) {
    auto it = m_attempts.find(attempt->idText());
    // The pointer is compared as well, so an attempt that has been replaced under the same
    // identifier cannot remove its successor.
    if (it != m_attempts.end() && it->second == attempt) m_attempts.erase(it);
}

} // namespace zuvo
