#pragma once

// Direct links: the interfaces through which a transfer meets a connection that bypasses the relay.
//
// A `Link` runs over a `DirectPipe` (a TCP connection on the local network, or a peer-to-peer data
// channel). A per-transfer negotiator opens links, runs their handshakes and hands the ready ones to the
// transfer that owns them through `LinkOwner`. The node asks a `DirectLinkProvider` for a peer-to-peer
// pipe with a `DirectLinkRequest`, whose signals travel through the relay.

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/model.h"

namespace zuvo {

class Link;

// The kind of connection under a link.
enum class LinkKind {
    lan, // a TCP connection on the local network
    p2p, // a peer-to-peer data channel
};
QString toString(LinkKind kind); // "lan", "p2p"
// The path a transfer shows while a link of this kind carries it.
TransferPath transferPathOf(LinkKind kind);
// How an owner ranks links when it picks one: a local-network link beats a peer-to-peer one, and any
// link beats none (rank 0).
int linkRank(LinkKind kind);

// The received side of a pipe: byte chunks in arrival order, then one end, clean or with an error.
//
// One listener at a time. While a listener is attached, each chunk and the end are delivered inside the
// call that produced them. What arrives while nobody listens is kept and handed to the next listener
// after the current event, in order, so a pipe may start receiving before its link subscribes.
// A listener is dropped once the end has been delivered to it.
class PipeInput {
public:
    using DataHandler = std::function<void(const QByteArray& chunk)>;
    // Called once; `error` is none for a clean end.
    using EndHandler = std::function<void(const std::optional<QString>& error)>;

    PipeInput();

    [[nodiscard]] Subscription listen(DataHandler onData, EndHandler onEnd);
    // Ignored after the end. An empty chunk is delivered as is.
    void add(const QByteArray& chunk);
    // Ends the input; only the first end counts.
    void end(std::optional<QString> error = std::nullopt);
    bool isEnded() const;

private:
    struct Event {
        QByteArray data;
        bool end = false;
        std::optional<QString> error;
    };
    struct State {
        DataHandler onData;
        EndHandler onEnd;
        std::uint64_t listener = 0; // id of the attached listener, 0 when none
        std::uint64_t nextId = 1;
        std::deque<Event> queue;
        bool ended = false;
        bool scheduled = false;
        bool delivering = false;
    };
    static void deliver(const std::shared_ptr<State>& state);
    void push(Event event);
    std::shared_ptr<State> m_state;
};

// A byte pipe under a link. Implementations: `SocketPipe` (TCP) and the peer-to-peer channel pipe.
class DirectPipe {
public:
    virtual ~DirectPipe() = default;
    // Received bytes; the input ends when the pipe closes, possibly with an error.
    virtual PipeInput& input() = 0;
    // Queues bytes for sending. Throws (StateError) when the pipe cannot take them: closed, overflow.
    virtual void add(const QByteArray& bytes) = 0;
    // Closes the pipe; safe to call more than once.
    virtual QCoro::Task<void> close() = 0;
};

// What a negotiator hands a provider when it asks for a peer-to-peer pipe.
struct DirectLinkRequest {
    QString id;             // transfer identifier, 32 lower-case hex characters
    bool initiator = false; // the sender's side makes the peer-to-peer offer
    // Sends one signal object to the peer (through the relay); never throws.
    std::function<void(const Json& signal)> sendSignal;
    // The signal objects the peer sent, in arrival order; closed when the negotiator gives up
    // peer-to-peer.
    AsyncStream<Json> signals;
    // Completes when the attempt must stop, or, after success, when its pipe must close.
    Completion<bool> cancelled;
};

// Makes peer-to-peer pipes; the node holds one (`ZuvoConfig::p2p`) when the platform can.
class DirectLinkProvider {
public:
    virtual ~DirectLinkProvider() = default;
    // An open pipe to the peer, or none (nullptr) when no link could be made. Signals go and come only
    // through the request.
    virtual QCoro::Task<std::shared_ptr<DirectPipe>> connect(DirectLinkRequest request) = 0;
};

// The transfer side that a negotiator hands its links to: the outgoing attempt or the incoming
// transfer.
class LinkOwner {
public:
    virtual ~LinkOwner() = default;
    // A frame's payload from the peer on a ready link: a sealed control message (first byte 1) or a
    // sealed data chunk (first byte 2).
    virtual void linkMessage(Link& link, const QByteArray& payload) = 0;
    // A link has passed its handshake; the owner may use it later or close it now.
    virtual void linkReady(const std::shared_ptr<Link>& link) = 0;
    // A link handed over earlier has closed while the negotiator still runs.
    virtual void linkClosed(const std::shared_ptr<Link>& link) = 0;
};

} // namespace zuvo
