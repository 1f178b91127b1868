#pragma once

// The sending side of a transfer: one `Send` per outgoing transfer, which runs one `OutAttempt` after
// another until one succeeds, one fails for good, the user cancels, the node disconnects, or nothing
// has moved for the retry window.
//
// An attempt is one asynchronous body (online, wake, offer, answer, resume position, data, done,
// received). Control messages, the stall timer and the node's connection handling run between the
// body's waits; they only set fields, end the attempt, and kick one of its wakers.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "zuvo_core/src/control.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/outgoing_file.h"

namespace zuvo {

class ZuvoNode;
class Send;

// At most this many data frames are sent and not yet acknowledged.
inline constexpr std::int64_t kSendWindow = 16;

// A wake-up that can be used again: `current` is the completion a waiter awaits, `kick` completes it
// and puts a fresh one in its place. A waiter takes `current` before it checks its condition, so a
// kick between the check and the wait is never lost.
class Kick {
public:
    Completion<bool> current() const { return m_c; }
    void kick() {
        auto c = std::exchange(m_c, Completion<bool>());
        c.complete(true);
    }

private:
    Completion<bool> m_c;
};

// How an attempt ended: no reason on success; `byPeer` when the receiver ended it; `resumable` when
// the receiver had accepted it (its partial data may be kept for the next attempt).
struct AttemptEnd {
    std::optional<TransferFailureReason> reason;
    bool byPeer = false;
    bool resumable = false;
};

class OutAttempt : public std::enable_shared_from_this<OutAttempt> {
public:
    OutAttempt(std::shared_ptr<Send> send, QByteArray id, bool retry, std::optional<QString> resumeId);
    ~OutAttempt();

    // Runs the attempt until it has ended. A body that throws or returns without an end fails with io.
    QCoro::Task<AttemptEnd> run();

    // Ends the attempt (once): tells the peer with a cancel when `notify` is set.
    void fail(TransferFailureReason reason, bool notify, bool byPeer = false);
    // A control message of this attempt from its peer.
    void onControl(const Json& message);

    bool finished() const { return m_stopped || m_result.isCompleted(); }
    const QString& idText() const { return m_idText; }
    const QString& peerId() const { return m_peerId; }
    bool accepted() const { return m_accepted; }
    // Whether a direct link carries this attempt. Attempts run over the relay only, so never.
    bool hasOpenLink() const { return false; }

private:
    ZuvoNode* node() const;
    QCoro::Task<void> body();
    QCoro::Task<void> streamData(int firstFile, std::int64_t firstChunk);
    QCoro::Task<void> wakePeer(ZuvoNode* node);
    // Waits on `kick` until `ready` holds, the attempt finishes or `limit` passes.
    QCoro::Task<void> waitFor(Kick& kick, std::function<bool()> ready, std::optional<Millis> limit);
    void onAck(std::int64_t acknowledged);
    // (Re)starts the stall timer; when it fires with chunks still in flight, the attempt times out.
    void armStall();
    void stallFired();
    void stop();
    void succeed();
    void notifyPeer(TransferFailureReason reason);
    bool sendPayload(const QByteArray& payload);
    void report(TransferState state, int fileIndex);
    // Bytes of the files wholly or partly covered by the first `chunks` chunks of the transfer.
    std::int64_t ackedBytes(std::int64_t chunks) const;
    // The first file not wholly within the first `chunks` chunks (the last file when all are).
    int fileAt(std::int64_t chunks) const;

    std::shared_ptr<Send> m_send;
    QByteArray m_id;
    QString m_idText;
    bool m_retry;
    std::optional<QString> m_resumeId;
    QByteArray m_peer;
    QString m_peerId;
    QByteArray m_key;
    SenderReading m_reading;
    Completion<AttemptEnd> m_result;
    Completion<bool> m_bodyDone;
    std::deque<QByteArray> m_unacked;
    bool m_accepted = false;
    bool m_peerV2 = false;
    QByteArray m_doneFrame;
    bool m_doneSent = false;
    bool m_pendingSeen = false;
    Kick m_signal;
    Kick m_window;
    Completion<bool> m_received;
    QTimer m_stall;
    std::unique_ptr<ProtocolChunker> m_chunker;
    bool m_stopped = false;
};

class Send : public std::enable_shared_from_this<Send> {
public:
    Send(ZuvoNode* node, TransferPtr transfer, std::vector<OutgoingFile> files,
         std::optional<QString> resumeOf);

    // The loop of attempts; finishes the transfer exactly once.
    QCoro::Task<void> run();
    // The transfer's cancel: ends the current attempt with user (telling the peer) or the wait between
    // attempts.
    QCoro::Task<void> cancelByUser();
    // The node went away from the relay for good: ends the send as disconnected, the peer not told.
    void abort();

    ZuvoNode* node() const { return m_node.data(); }
    const TransferPtr& transfer() const { return m_transfer; }
    const std::vector<OutgoingFile>& files() const { return m_files; }
    const std::shared_ptr<OutAttempt>& current() const { return m_current; }
    // An ack moved the transfer on: the retry window starts again from now.
    void madeProgress();

private:
    bool retryable(const AttemptEnd& end, int index) const;
    QCoro::Task<bool> waitRetry(int index);
    bool ended() const { return m_cancelled || m_aborted; }
    void finish(const TransferResult& result);

    QPointer<ZuvoNode> m_node;
    TransferPtr m_transfer;
    std::vector<OutgoingFile> m_files;
    std::optional<QString> m_resumeOf;
    std::shared_ptr<OutAttempt> m_current;
    bool m_cancelled = false;
    bool m_aborted = false;
    std::optional<TransferFailureReason> m_override;
    Kick m_sleep;
    std::int64_t m_lastProgress = 0;
};

} // namespace zuvo
