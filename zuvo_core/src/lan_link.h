#pragma once

// The local-network side of direct links: this machine's private addresses, the endpoint texts that a
// transfer advertises, the listener that accepts a few connections on those addresses, and the pipe
// over one connected TCP socket. Then the per-transfer negotiator that opens a transfer's links.

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "zuvo_core/src/link.h"

namespace zuvo {

class NodeCore;

// True for addresses in 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10 and fc00::/7. Loopback,
// link-local, public and IPv4-mapped IPv6 addresses are not private.
bool isPrivateAddress(const QHostAddress& address);

// This machine's private addresses: interfaces in the platform's order, each interface's addresses in
// order, every address text once. Empty when the interfaces cannot be listed.
QList<QHostAddress> privateAddresses();

// "192.168.1.20:8080" or "[fd00::5]:8080" (at most 64 characters; brackets only around IPv6, the plain
// form only for IPv4; port 1 to 65535), or none.
std::optional<std::pair<QHostAddress, quint16>> parseHostPort(const QString& value);
// The same for a JSON value: anything but a text gives none.
std::optional<std::pair<QHostAddress, quint16>> parseHostPort(const Json& value);
// The endpoint text of an address and port, as `parseHostPort` reads it.
QString hostPortText(const QHostAddress& address, quint16 port);

// Accepts up to four TCP connections in its life on a few local addresses that share one port where they
// can, for one transfer.
class LanListener {
public:
    // Takes ownership of the accepted socket (it has no parent).
    using AcceptHandler = std::function<void(QTcpSocket* socket)>;
    static constexpr int kConnectionLimit = 4;

    // Binds one server socket per address that can be bound, in order: the first on a free port, the
    // others on that same port when it is free on their address and on any free port otherwise. None
    // when no address could be bound.
    static std::shared_ptr<LanListener> bind(const QList<QHostAddress>& addresses, AcceptHandler onAccept);

    ~LanListener();
    LanListener(const LanListener&) = delete;
    LanListener& operator=(const LanListener&) = delete;

    // The endpoint texts of the bound sockets, in bind order.
    QStringList advertised() const;
    // Stops accepting: later connections are refused. Connections already handed over stay open.
    // Idempotent.
    void close();
    bool isClosed() const { return m_closed; }
    // Connections handed to the callback so far.
    int accepted() const { return m_accepted; }

private:
    LanListener(std::vector<std::unique_ptr<QTcpServer>> servers, AcceptHandler onAccept);
    void acceptFrom(QTcpServer* server);

    std::vector<std::unique_ptr<QTcpServer>> m_servers;
    std::vector<QMetaObject::Connection> m_subscriptions;
    AcceptHandler m_onAccept;
    int m_accepted = 0;
    bool m_closed = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// A `DirectPipe` over one connected TCP socket, with Nagle's algorithm off. Closing ends the input at
// once; the connection itself then ends without a reset, so that the frames written last still reach
// the peer: what is queued is written, the write side shut down, and what still comes dropped until the
// peer closes too or `closeLimit` has passed. Socket errors end the input and are reported nowhere else.
class SocketPipe : public DirectPipe {
public:
    // Takes ownership of the socket.
    explicit SocketPipe(QTcpSocket* socket, Millis closeLimit = std::chrono::seconds(2));
    ~SocketPipe() override;

    PipeInput& input() override { return m_input; }
    // Throws StateError "pipe closed" once the socket is gone or no longer connected.
    void add(const QByteArray& bytes) override;
    // Both parts go to the system in one call when nothing is queued on the socket; what it does not
    // take is queued as it is (a large `body` shared, not copied) and flushed (see writeFrame).
    void addFrame(const QByteArray& head, const QByteArray& body) override;
    // Reads wait until that many bytes are in the socket's buffer, then take exactly that many.
    void expect(qsizetype bytes) override;
    QCoro::Task<void> close() override;

    // Completes when the socket has handed everything added so far to the system, or when it closes.
    Completion<bool> flushed();
    QCoro::Task<void> flush(Millis limit) override;

    QTcpSocket* socket() const { return m_socket; }

private:
    // Hands what the socket has read to the input; `all` ignores what the reader waits for (the socket
    // is ending).
    void readAvailable(bool all = false);
    // Whether what the reader waits for is read as it comes rather than in one piece (see shapeReads).
    bool readsAsItComes() const;
    void shapeReads();
    void finish(std::optional<QString> error);
    void checkFlushed();

    QPointer<QTcpSocket> m_socket;
    PipeInput m_input;
    std::optional<Completion<bool>> m_flushed;
    Millis m_closeLimit;
    qsizetype m_expect = 0;
    int m_lowWater = 1;  // the socket's SO_RCVLOWAT
    bool m_bulk = false; // the last piece read was a large one
    bool m_reading = false;
    bool m_readQueued = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The per-transfer negotiator: one on each side of a transfer, owned by the outgoing attempt
// (initiator) or the incoming transfer (responder). It advertises this side's direct-link options, dials
// the peer's local-network endpoints, accepts the peer's dials on its own listener, asks the node's
// peer-to-peer provider for a data channel, runs every link's handshake, and hands each ready link to
// its owner. Which link carries the transfer is the owner's decision.
//
// The options object ("direct" in the offer and the accept): "tcp", the endpoints this side listens on
// (only when there is at least one), and "p2p": true when a provider is configured. Of the peer's object,
// the first 16 "tcp" entries count, each only when it parses with a private address; "p2p" counts only
// when it is exactly true.
class Direct : public std::enable_shared_from_this<Direct> {
public:
    static constexpr int kMaxPeerEndpoints = 16;

    // `peerId` is the peer's device identifier in hex. The owner is held weakly: it owns the negotiator.
    Direct(NodeCore& node, QString transferId, QString peerId, std::weak_ptr<LinkOwner> owner,
           bool initiator);
    ~Direct();
    Direct(const Direct&) = delete;
    Direct& operator=(const Direct&) = delete;

    // This side's options, or none when it offers no direct links. Binds the listener, which accepts
    // connections from then on.
    QCoro::Task<std::optional<Json>> prepare();
    // Starts dialling the peer's endpoints and the peer-to-peer attempt; returns at once. The listener
    // closes `listenerLinger` later.
    void start(const Json& peer);
    // A "direct.sig" payload from the peer, for the peer-to-peer attempt: only kind "p2p" with an object
    // as data, while peer-to-peer is still being tried. What comes before the attempt listens is kept.
    void signal(const Json& kind, const Json& data);
    // Gives up peer-to-peer for this transfer: the attempt stops, a handshaking p2p link closes; a ready
    // one closes when the provider closes its pipe.
    void cancelP2p();
    // Ends the negotiator and every link (once). The owner hears of none of these closes.
    QCoro::Task<void> closeAll();
    // `closeAll` without waiting for it, once `inUse` (if any) has written out what it was given: a
    // last message on the link in use goes out before the link closes.
    void closeAllAfterFlushing(std::shared_ptr<Link> inUse);
    // Closes every link without waiting; the owner hears of each ready one closing.
    void closeOthers();

    bool advertisedTcp() const { return m_advertisedTcp; }
    bool isClosed() const { return m_closed; }

private:
    std::shared_ptr<Link> makeLink(LinkKind kind, std::shared_ptr<DirectPipe> pipe);
    void accept(QTcpSocket* socket);
    static QCoro::Task<void> dial(std::shared_ptr<Direct> self, QHostAddress address, quint16 port);
    static QCoro::Task<void> runP2p(std::shared_ptr<Direct> self);
    static QCoro::Task<void> handshake(std::shared_ptr<Direct> self, std::shared_ptr<Link> link, bool dialer);
    void ready(const std::shared_ptr<Link>& link);
    void forget(const Link* link);
    Link::Authorise authorisation() const;

    QPointer<NodeCore> m_node;
    QString m_transferId;
    QString m_peerId;
    QByteArray m_peerIdBytes;
    std::weak_ptr<LinkOwner> m_owner;
    bool m_initiator;
    std::shared_ptr<LanListener> m_listener;
    std::vector<std::shared_ptr<Link>> m_links; // handshaking or ready, in insertion order
    std::optional<AsyncStream<Json>> m_signals;
    std::optional<Completion<bool>> m_cancel;
    std::shared_ptr<QTimer> m_listenerTimer;
    // Completed by `closeAll`: dials still connecting give up.
    Completion<bool> m_abandon;
    bool m_closed = false;
    bool m_advertisedTcp = false;
};

} // namespace zuvo
