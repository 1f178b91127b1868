#pragma once

// An outgoing transfer: one `Send` per transfer, which runs one `OutAttempt` after another until one
// succeeds, one fails for good, the user cancels, the node disconnects, or nothing has moved for the
// retry window.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QPointer>

#include "zuvo_core/src/events.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/node_attempt.h"
#include "zuvo_core/src/outgoing_file.h"

namespace zuvo {

class NodeCore;

class Send : public std::enable_shared_from_this<Send> {
public:
    Send(NodeCore* node, TransferHandle transfer, std::vector<OutgoingFile> files,
         std::optional<QString> resumeOf, HeldPosition held);

    // The loop of attempts; finishes the transfer exactly once.
    QCoro::Task<void> run();
    // The transfer's cancel: ends the current attempt with user (telling the peer) or the wait between
    // attempts.
    QCoro::Task<void> cancelByUser();
    // The node went away from the relay for good: ends the send as disconnected, the peer not told.
    void abort();

    NodeCore* node() const { return m_node.data(); }
    const TransferPtr& transfer() const { return m_transfer.transfer(); }
    // The transfer's owner side, for the attempts.
    TransferHandle& handle() { return m_transfer; }
    const std::vector<OutgoingFile>& files() const { return m_files; }
    const std::shared_ptr<OutAttempt>& current() const { return m_current; }
    // An ack moved the transfer on: the retry window starts again from now.
    void madeProgress();

private:
    bool retryable(const AttemptEnd& end, int index) const;
    QCoro::Task<bool> waitRetry(int index);
    bool ended() const { return m_cancelled || m_aborted; }
    void finish(const TransferResult& result);

    QPointer<NodeCore> m_node;
    TransferHandle m_transfer;
    std::vector<OutgoingFile> m_files;
    std::optional<QString> m_resumeOf;
    // Where the receiver stood under `m_resumeOf` when this device last heard from it.
    HeldPosition m_held;
    std::shared_ptr<OutAttempt> m_current;
    bool m_cancelled = false;
    bool m_aborted = false;
    std::optional<TransferFailureReason> m_override;
    Kick m_sleep;
    std::int64_t m_lastProgress = 0;
};

} // namespace zuvo
