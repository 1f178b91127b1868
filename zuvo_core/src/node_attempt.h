#pragma once

// One attempt of an outgoing transfer: one offer under one attempt identifier and, once accepted, the
// data and "done". Its body runs the steps in order (reach the peer, offer and wait for the answer,
// check the resume position, send the data, finish); control messages, the stall timer and the node's
// connection handling run between the steps' waits, and only set fields, end the attempt, and kick
// one of its wakers. Messages go through the attempt's route, except that data frames, "done" and a
// cancel take the direct link the attempt has moved onto, when it has one.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "zuvo_core/src/cipher_pool.h"
#include "zuvo_core/src/control.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/link.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/outgoing_file.h"

namespace zuvo {

class Direct;
class NodeCore;
class Send;
class TransferRoute;

// The relay's request to wake a device through its push channel.
QString wakeText(const QString& peerId);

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

// With direct links the attempt advertises its own options in the offer, starts the negotiation after
// the accept, waits briefly for a local-network link before the first chunk, and moves onto a link that
// outranks the one in use (none < p2p < lan) once the chunks in flight are acknowledged, announcing the
// move with "direct.use" over the new link. When the link in use fails, the rest of the attempt runs
// over the relay: the unacknowledged frames (and a "done" already sent) go again over the relay.
class OutAttempt : public std::enable_shared_from_this<OutAttempt>, public LinkOwner {
public:
    // `held` is where the receiver stood under `resumeId`, as far as the send knows.
    OutAttempt(std::shared_ptr<Send> send, std::shared_ptr<TransferRoute> route, QByteArray id, bool retry,
               std::optional<QString> resumeId, HeldPosition held);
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
    // Where the receiver stands under this attempt as far as it is known: what the send knew before,
    // lowered to the accept's position when that is lower, then the acknowledged chunks once data flows.
    HeldPosition held() const;
    const std::shared_ptr<TransferRoute>& route() const { return m_route; }
    // Whether a direct link carries this attempt, so that it outlives the relay socket.
    bool hasOpenLink() const;

    // What the negotiator and the links report (LinkOwner).
    void linkMessage(Link& link, const QByteArray& payload) override;
    void linkReady(const std::shared_ptr<Link>& link) override;
    void linkClosed(const std::shared_ptr<Link>& link) override;

private:
    // Where the data starts: the first file to send and the chunk within it.
    struct Start {
        int file = 0;
        std::int64_t chunk = 0;
    };

    NodeCore* node() const;
    QCoro::Task<void> body();
    // The steps of the body. Each gives false (or none) when the attempt has ended.
    QCoro::Task<bool> reachPeer();
    QCoro::Task<bool> offerAndAwaitAnswer();
    QCoro::Task<std::optional<Start>> resumePosition();
    QCoro::Task<bool> sendData(Start start);
    // Sends the oldest sealed chunk once the window has room (after a switch onto a waiting link);
    // false when the attempt finished meanwhile.
    QCoro::Task<bool> sendSealed(SealAhead& sealer);
    // How a chunk of `size` bytes is best sealed for the path it will likely take: closed in the relay
    // socket's envelope while no link carries the attempt, plain otherwise.
    std::optional<ws::Envelope> envelopeFor(qsizetype size) const;
    QCoro::Task<void> finishWithDone();
    // Direct links: starting or giving up the negotiation after the accept; the wait for a
    // local-network link and the first selection; the switch onto a waiting candidate; moving onto a
    // link; the link in use failing.
    void startDirect(const Json& accept);
    QCoro::Task<void> firstSelection();
    QCoro::Task<void> maybeSwitch();
    void select(const std::shared_ptr<Link>& link);
    void linkLost();
    // Sends a data frame or a control message on the active link, falling back to the relay when the
    // link fails; false when the relay could not take it either.
    bool sendPayload(const QByteArray& linkPayload, const std::function<bool()>& overRelay);
    // The sealed control frame for the peer, or empty without group keys.
    QByteArray sealForPeer(const Json& message) const;
    // Closes the negotiator and its links, after the active link has written out what it was given.
    void closeDirect();
    // What the accept says about the peer: its version and whether folders are flattened.
    void takeAccept(const Json& accept);
    QCoro::Task<void> wakePeer(NodeCore* node);
    // Waits on `kick` until `ready` holds, the attempt finishes or `limit` passes.
    QCoro::Task<void> waitFor(Kick& kick, std::function<bool()> ready, std::optional<Millis> limit);
    void onAck(std::int64_t acknowledged);
    // (Re)starts the stall timer; when it fires with chunks still in flight, the attempt times out.
    void armStall();
    void stallFired();
    void stop();
    void succeed();
    void notifyPeer(TransferFailureReason reason);
    // The progress: the held position until data starts (`fileIndex` is then unused), then the
    // acknowledged bytes.
    void report(TransferState state, int fileIndex);
    // The accept names a position below the held one: the progress goes down to it at once.
    void lowerHeld(HeldPosition named);
    // Bytes of the files wholly or partly covered by the first `chunks` chunks of the transfer.
    std::int64_t ackedBytes(std::int64_t chunks) const;
    // The first file not wholly within the first `chunks` chunks (the last file when all are).
    int fileAt(std::int64_t chunks) const;

    std::shared_ptr<Send> m_send;
    std::shared_ptr<TransferRoute> m_route;
    QByteArray m_id;
    QString m_idText;
    bool m_retry;
    std::optional<QString> m_resumeId;
    HeldPosition m_held;
    bool m_dataStarted = false;
    QByteArray m_peer;
    QString m_peerId;
    QByteArray m_key;
    SenderReading m_reading;
    Completion<AttemptEnd> m_result;
    Completion<bool> m_bodyDone;
    std::deque<SealedFrame> m_unacked;
    bool m_accepted = false;
    bool m_peerV2 = false;
    bool m_doneSent = false;
    bool m_pendingSeen = false;
    Kick m_signal;
    Kick m_window;
    Completion<bool> m_received;
    QTimer m_stall;
    std::unique_ptr<ProtocolChunker> m_chunker;
    bool m_stopped = false;

    std::shared_ptr<Direct> m_direct;
    std::optional<Json> m_ownDirect;
    std::shared_ptr<Link> m_active;
    std::shared_ptr<Link> m_candidate;
    bool m_directDisabled = false;
    bool m_peerTcp = false; // the accept listed at least one local-network endpoint
};

} // namespace zuvo
