#pragma once

// Direct links: the interfaces through which a transfer meets a connection that bypasses the relay.
//
// A `Link` runs over a `DirectPipe` (a TCP connection on the local network, or a peer-to-peer data
// channel). A per-transfer negotiator opens links, runs their handshakes and hands the ready ones to the
// transfer that owns them through `LinkOwner`. The node asks a `DirectLinkProvider` for a peer-to-peer
// pipe with a `DirectLinkRequest`, whose signals travel through the relay.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include "zuvo_core/src/config.h"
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
    // Queues `head` and then `body`, as add() would their concatenation. A pipe that can hand both to
    // the system as they are (sharing `body`'s buffer rather than copying it) does so.
    virtual void addFrame(const QByteArray& head, const QByteArray& body) { add(head + body); }
    // What the reader waits for: nothing can be read before `bytes` further bytes have come (0: no
    // such wait). A pipe may then hold back smaller pieces and hand over that many bytes as one
    // piece. Whatever came is still handed over when the pipe ends.
    virtual void expect(qsizetype bytes) {}
    // Waits, at most `limit`, until what was added so far has been handed to the system, or the pipe
    // has closed. A pipe that hands bytes on as they are added returns at once.
    virtual QCoro::Task<void> flush(Millis limit) { co_return; }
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

// How long a link's waits may take. Production uses the node configuration's `linkHandshake` and
// `linkFlushLimit`.
struct LinkTiming {
    Millis handshake = std::chrono::seconds(3);  // the whole handshake, from its start
    Millis flushLimit = std::chrono::seconds(2); // the longest `flush` waits for a TCP socket

    static LinkTiming of(const ZuvoConfig& config) { return {config.linkHandshake, config.linkFlushLimit}; }
};

// One authenticated, framed connection to one other device of the group, for one transfer.
//
// Frames: a 4-byte big-endian length L (16 + payload length, 17 to 1,048,576), the sender's 16-byte
// identifier, the payload. The handshake: the listening side first writes 16 random nonce bytes
// unframed; the dialing side answers with a sealed "direct.hello" that echoes the nonce and carries its
// own nonce "m" and the transfer identifier; the listener checks it, asks its authorisation function,
// pins the sender as the peer and answers with a sealed "direct.ok" that echoes "m". Afterwards every
// frame from the peer goes to `onMessage`; frames from anyone else are dropped.
//
// Order of use: construct (owned by a shared_ptr); run exactly one of `runDialer` and `runListener`; when
// it returns true, set the message handler; then `send`, `flush` and receive until `close`.
class Link : public std::enable_shared_from_this<Link> {
public:
    static constexpr quint32 kMinFrameLength = 17;
    static constexpr quint32 kMaxFrameLength = 1'048'576;
    static constexpr qsizetype kNonceLength = 16;
    static constexpr qsizetype kP2pSlice = 65'536; // the most a data channel takes in one write

    using MessageHandler = std::function<void(Link& link, const QByteArray& payload)>;
    // Given the transfer identifier named in the hello and the sender as 32 lower-case hex characters:
    // whether this link may serve that transfer with that peer.
    using Authorise = std::function<bool(const QString& transferId, const QString& senderHex)>;

    // Received bytes not yet consumed: the chunks as they came, copied out once when taken (a large
    // piece that lies inside one chunk is shared with it instead).
    class Buffer {
    public:
        // Ignores an empty chunk.
        void add(const QByteArray& chunk);
        // Copies n bytes (at most `size()`) out across chunk boundaries; unless `peek`, consumes them.
        QByteArray take(qsizetype n, bool peek = false);
        qsizetype size() const { return m_total; }

    private:
        void copyOut(char* out, qsizetype n) const;
        std::deque<QByteArray> m_chunks;
        qsizetype m_offset = 0; // of the first unconsumed byte in the first chunk
        qsizetype m_total = 0;
    };

    // `controlKey` seals and opens the handshake; `ownId` (16 bytes) is written into every frame.
    Link(LinkKind kind, std::shared_ptr<DirectPipe> pipe, QByteArray controlKey, QByteArray ownId,
         LinkTiming timing = {});
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    LinkKind kind() const { return m_kind; }
    const std::shared_ptr<DirectPipe>& pipe() const { return m_pipe; }
    // The peer's identifier once the handshake has set it.
    const std::optional<QByteArray>& peer() const { return m_peer; }
    bool isReady() const { return m_ready; }
    bool isClosed() const { return m_closed.isCompleted(); }
    // Completes (once) when the link closes, for whoever watches it.
    Completion<bool> closed() const { return m_closed; }

    // The dialing side of the handshake with the peer `peerId` (16 bytes) for the transfer `transferId`
    // (32 hex characters): true when the link is ready. Any failure closes the link and gives false.
    QCoro::Task<bool> runDialer(QByteArray peerId, QString transferId);
    // The listening side; true when the link is ready. Any failure closes the link and gives false.
    QCoro::Task<bool> runListener(Authorise authorise);

    // Frames one payload and hands it to the pipe: one write on a TCP link, consecutive writes of at most
    // 65,536 bytes on a peer-to-peer link. True when it was handed over (not that it arrived); false on a
    // closed link, or when the pipe refused it (the link then closes).
    bool send(QByteArrayView payload);
    // The same; on a TCP link a large payload is not copied: the socket shares its buffer until it has
    // written it (frames are read-only, see FramePool).
    bool send(const QByteArray& payload);
    template <std::size_t N> bool send(const char (&text)[N]) { return send(QByteArrayView(text)); }
    // Waits (at most the flush limit) until a TCP link's socket has written out what it was given;
    // returns at once on a peer-to-peer link. Errors are ignored.
    QCoro::Task<void> flush();
    // Closes the link and its pipe; safe to call any number of times.
    QCoro::Task<void> close();

    // The handler for frames from the peer. Frames that arrived after the handshake and before the
    // handler are delivered when it is set, in arrival order.
    void setOnMessage(MessageHandler handler);

private:
    struct Frame {
        QByteArray sender;
        QByteArray payload;
    };
    using Deadline = std::chrono::steady_clock::time_point;

    void received(const QByteArray& chunk);
    void pump();
    void closeSoon();
    // A frame's head: its length (sender and payload) and this device's identifier.
    void writeHead(char* out, qsizetype payloadSize) const;
    // Runs `write`; when the pipe refuses, closes the link and gives false.
    bool handOver(const std::function<void()>& write);
    QCoro::Task<std::optional<QByteArray>> readRaw(qsizetype n, Deadline deadline);
    QCoro::Task<std::optional<Frame>> readFrame(Deadline deadline);
    QCoro::Task<bool> dial(QByteArray peerId, QString transferId, Deadline deadline);
    QCoro::Task<bool> listen(Authorise authorise, Deadline deadline);
    QCoro::Task<bool> finishHandshake(bool ok);

    LinkKind m_kind;
    std::shared_ptr<DirectPipe> m_pipe;
    QByteArray m_ownId;
    QByteArray m_controlKey;
    LinkTiming m_timing;
    Subscription m_input;
    Buffer m_buffer;
    Completion<bool> m_closed;
    std::optional<QByteArray> m_peer;
    bool m_ready = false;
    bool m_handshakeStarted = false;
    bool m_pumping = false;
    MessageHandler m_onMessage;
    qsizetype m_rawLength = 0;
    std::optional<Completion<std::optional<QByteArray>>> m_rawWaiter;
    std::optional<Completion<std::optional<Frame>>> m_frameWaiter;
    FramePool m_framePool{16};
};

} // namespace zuvo
