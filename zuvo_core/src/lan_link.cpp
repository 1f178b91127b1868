#include "zuvo_core/src/lan_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <QNetworkInterface>

#include "zuvo_core/src/control.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/heap.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/log.h"
#include "zuvo_core/src/node_core.h"
#include "zuvo_core/src/tcp_write.h"

namespace zuvo {

namespace {
constexpr qsizetype kMaxEndpointText = 64;
} // namespace

// ---- Addresses ----------------------------------------------------------------------------------------

bool isPrivateAddress(const QHostAddress& address) {
    switch (address.protocol()) {
    case QAbstractSocket::IPv4Protocol: {
        const quint32 a = address.toIPv4Address();
        const quint8 b0 = quint8(a >> 24), b1 = quint8(a >> 16);
        return b0 == 10 || (b0 == 172 && (b1 & 0xF0) == 0x10) || (b0 == 192 && b1 == 168) ||
               (b0 == 100 && (b1 & 0xC0) == 0x40);
    }
    case QAbstractSocket::IPv6Protocol:
        // An IPv4-mapped address stays IPv6 here and starts with a zero byte, so it is never private.
        return (address.toIPv6Address()[0] & 0xFE) == 0xFC;
    default:
        return false;
    }
}

QList<QHostAddress> privateAddresses() {
    QList<QHostAddress> kept;
    QStringList texts;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : interfaces) {
        const auto entries = iface.addressEntries();
        for (const QNetworkAddressEntry& entry : entries) {
            const QHostAddress& address = entry.ip();
            if (!isPrivateAddress(address)) continue;
            const QString text = address.toString();
            if (texts.contains(text)) continue;
            texts.append(text);
            kept.append(address);
        }
    }
    return kept;
}

namespace {
// A port text of decimal digits only (no sign, no spaces) with a value from 1 to 65535.
std::optional<quint16> parsePort(QStringView text) {
    if (text.isEmpty()) return std::nullopt;
    int value = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
        if (value > 65535) return std::nullopt;
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return quint16(value);
}

// A numeric address of exactly one family, in its strict text form (no host names, no shortened IPv4
// forms, no scope).
std::optional<QHostAddress> parseNumericAddress(const QString& text, int family) {
    const QByteArray latin = text.toLatin1();
    if (latin.size() != text.size() || latin.contains('\0')) return std::nullopt;
    if (family == AF_INET) {
        in_addr a{};
        if (inet_pton(AF_INET, latin.constData(), &a) != 1) return std::nullopt;
        return QHostAddress(ntohl(a.s_addr));
    }
    in6_addr a{};
    if (inet_pton(AF_INET6, latin.constData(), &a) != 1) return std::nullopt;
    return QHostAddress(a.s6_addr);
}
} // namespace

std::optional<std::pair<QHostAddress, quint16>> parseHostPort(const QString& value) {
    if (value.size() > kMaxEndpointText) return std::nullopt;
    QString host;
    QStringView portText;
    int family;
    if (value.startsWith(u'[')) {
        const qsizetype close = value.indexOf(QStringLiteral("]:"));
        if (close < 0) return std::nullopt;
        host = value.mid(1, close - 1);
        portText = QStringView(value).mid(close + 2);
        family = AF_INET6;
    } else {
        const qsizetype colon = value.indexOf(u':');
        if (colon <= 0 || value.count(u':') != 1) return std::nullopt;
        host = value.left(colon);
        portText = QStringView(value).mid(colon + 1);
        family = AF_INET;
    }
    const auto address = parseNumericAddress(host, family);
    const auto port = parsePort(portText);
    if (!address || !port) return std::nullopt;
    return std::make_pair(*address, *port);
}

std::optional<std::pair<QHostAddress, quint16>> parseHostPort(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return parseHostPort(qs(value.get<std::string>()));
}

QString hostPortText(const QHostAddress& address, quint16 port) {
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[") + address.toString() + QStringLiteral("]")
                             : address.toString();
    return host + QStringLiteral(":") + QString::number(port);
}

// ---- LanListener --------------------------------------------------------------------------------------

namespace {
// A listening server socket on exactly this address and port (0: any free port), or none. The socket is
// made by hand so that an IPv6 one is IPv6-only whatever the system's default is.
std::unique_ptr<QTcpServer> listenOn(const QHostAddress& address, quint16 port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR raw = address.toIPv6Address();
        std::memcpy(in6->sin6_addr.s6_addr, raw.c, 16);
        length = sizeof(sockaddr_in6);
    } else {
        return nullptr;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    const int one = 1;
    // As QTcpServer does on this platform: a port whose old connections linger in TIME_WAIT is free.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
        ::close(fd);
        return nullptr;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto server = std::make_unique<QTcpServer>();
    if (!server->setSocketDescriptor(fd)) {
        ::close(fd);
        return nullptr;
    }
    return server;
}

void destroySocket(QTcpSocket* socket) {
    socket->abort();
    socket->deleteLater();
}

// Ends a connection without a reset, so that the last frames written on it still reach the peer: what is
// queued goes out, the write side is shut down (the peer reads the end after those frames), and what
// still comes is read and dropped until the peer closes too or `limit` passes. Closing a socket that
// holds unread bytes resets the connection at once, and the peer then loses what it had not read yet.
QCoro::Task<void> closeGracefully(QTcpSocket* socket, Millis limit) {
    Completion<bool> ended;
    Completion<bool> written;
    auto checkWritten = [socket, written]() mutable {
        if (socket->bytesToWrite() == 0) written.complete(true);
    };
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, checkWritten);
    QObject::connect(socket, &QTcpSocket::readyRead, socket,
                     [socket] { socket->skip(socket->bytesAvailable()); });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [ended]() mutable { ended.complete(true); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                     [ended](QAbstractSocket::SocketError) mutable { ended.complete(true); });
    if (socket->state() != QAbstractSocket::ConnectedState) ended.complete(true);
    const auto fd = socket->socketDescriptor();
    if (fd >= 0) {
        // Reads no longer wait for a whole frame.
        const int one = 1;
        ::setsockopt(int(fd), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    }
    socket->setReadBufferSize(0);
    socket->skip(socket->bytesAvailable());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [deadline] {
        return std::max(Millis(0),
                        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()));
    };
    checkWritten();
    if (!ended.isCompleted() && !written.isCompleted()) {
        std::vector<Completion<bool>> wakers{written, ended};
        auto writing = waitAny(std::move(wakers), left());
        co_await std::move(writing);
    }
    if (!ended.isCompleted() && written.isCompleted() && fd >= 0) {
        ::shutdown(int(fd), SHUT_WR);
        std::vector<Completion<bool>> wakers{ended};
        auto draining = waitAny(std::move(wakers), left());
        co_await std::move(draining);
    }
    QObject::disconnect(socket, nullptr, socket, nullptr);
    destroySocket(socket);
}
} // namespace

std::shared_ptr<LanListener> LanListener::bind(const QList<QHostAddress>& addresses, AcceptHandler onAccept) {
    std::vector<std::unique_ptr<QTcpServer>> servers;
    quint16 shared = 0;
    for (const QHostAddress& address : addresses) {
        std::unique_ptr<QTcpServer> server;
        if (shared != 0) server = listenOn(address, shared);
        if (!server) server = listenOn(address, 0);
        if (!server) continue;
        if (shared == 0) shared = server->serverPort();
        servers.push_back(std::move(server));
    }
    if (servers.empty()) return nullptr;
    return std::shared_ptr<LanListener>(new LanListener(std::move(servers), std::move(onAccept)));
}

LanListener::LanListener(std::vector<std::unique_ptr<QTcpServer>> servers, AcceptHandler onAccept)
    : m_servers(std::move(servers)), m_onAccept(std::move(onAccept)) {
    for (auto& server : m_servers) {
        QTcpServer* raw = server.get();
        m_subscriptions.push_back(
            QObject::connect(raw, &QTcpServer::newConnection, raw, [this, raw] { acceptFrom(raw); }));
        // Errors of a listening socket (such as running out of descriptors) are ignored; it keeps
        // listening.
    }
}

LanListener::~LanListener() {
    *m_alive = false;
    close();
    // The owner may drop the listener from inside the accept callback, while a server socket is still
    // delivering its signal: delete them after the current event.
    for (auto& server : m_servers)
        server.release()->deleteLater();
}

void LanListener::acceptFrom(QTcpServer* server) {
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        socket->setParent(nullptr);
        if (m_closed || m_accepted >= kConnectionLimit) {
            destroySocket(socket);
            continue;
        }
        ++m_accepted;
        // The callback may close the listener (the loop then destroys what is still pending) or even
        // drop it.
        const auto alive = m_alive;
        m_onAccept(socket);
        if (!*alive) return;
    }
}

QStringList LanListener::advertised() const {
    QStringList texts;
    for (const auto& server : m_servers)
        texts.append(hostPortText(server->serverAddress(), server->serverPort()));
    return texts;
}

void LanListener::close() {
    if (m_closed) return;
    m_closed = true;
    for (auto& connection : m_subscriptions)
        QObject::disconnect(connection);
    m_subscriptions.clear();
    for (auto& server : m_servers) {
        // Connections the system accepted but nobody took yet are destroyed with the listening socket.
        while (QTcpSocket* socket = server->nextPendingConnection()) {
            socket->setParent(nullptr);
            destroySocket(socket);
        }
        server->close();
    }
}

// ---- SocketPipe ---------------------------------------------------------------------------------------

SocketPipe::SocketPipe(QTcpSocket* socket, Millis closeLimit) : m_socket(socket), m_closeLimit(closeLimit) {
    socket->setParent(nullptr);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); // a failure leaves Nagle on; harmless
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this] { readAvailable(); });
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [this] { checkFlushed(); });
    // The link may drop this pipe from inside what the input delivers: each step checks that it lives.
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, alive = m_alive] {
        readAvailable(true);
        if (*alive) finish(std::nullopt);
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                     [this, alive = m_alive](QAbstractSocket::SocketError error) {
                         if (error == QAbstractSocket::RemoteHostClosedError) {
                             readAvailable(true);
                             if (*alive) finish(std::nullopt);
                         } else if (m_socket) {
                             const QString text = m_socket->errorString();
                             readAvailable(true); // what came before the error still goes first
                             if (*alive) finish(text);
                         }
                     });
    // Bytes that came before the pipe existed would raise no further readyRead.
    readAvailable();
    if (m_socket && m_socket->state() != QAbstractSocket::ConnectedState) finish(std::nullopt);
}

SocketPipe::~SocketPipe() {
    *m_alive = false;
    if (QTcpSocket* socket = m_socket) {
        m_socket = nullptr;
        QObject::disconnect(socket, nullptr, socket, nullptr); // our handlers only
        destroySocket(socket);
    }
}

void SocketPipe::readAvailable(bool all) {
    const auto alive = m_alive;
    m_reading = true;
    while (m_socket && m_socket->bytesAvailable() > 0) {
        const qint64 available = m_socket->bytesAvailable();
        const bool asItComes = all || readsAsItComes();
        // Less than the reader waits for stays in the socket's buffer until the rest has come.
        if (!asItComes && available < m_expect) {
            shapeReads(); // now waits for what is still missing
            break;
        }
        const QByteArray chunk = m_socket->read(asItComes || m_expect == 0 ? available : m_expect);
        if (chunk.isEmpty()) break;
        m_expect = 0; // the reader says again what it waits for when it has taken this
        m_bulk = chunk.size() >= kShareFrom;
        m_input.add(chunk); // the link may close this pipe inside, or drop it
        if (!*alive) return;
        if (m_expect == 0) shapeReads(); // it did not: read whatever comes
    }
    m_reading = false;
}

void SocketPipe::expect(qsizetype bytes) {
    m_expect = std::max<qsizetype>(bytes, 0);
    shapeReads();
    // Bytes already in the socket's buffer raise no further readyRead: if the reader can now take
    // them, they are read on the next turn of the loop.
    if (m_reading || m_readQueued || !m_socket) return;
    const qint64 available = m_socket->bytesAvailable();
    if (available == 0 || (available < m_expect && !readsAsItComes())) return;
    m_readQueued = true;
    QMetaObject::invokeMethod(
        m_socket,
        [this, alive = m_alive] {
            if (!*alive) return;
            m_readQueued = false;
            readAvailable();
        },
        Qt::QueuedConnection);
}

bool SocketPipe::readsAsItComes() const {
    return m_expect == 0 || (m_expect < kShareFrom && !m_bulk);
}

// Has the awaited bytes come in one piece, so that Qt hands them over without joining pieces: the
// kernel reports the socket readable only once the missing bytes have all come (SO_RCVLOWAT; the
// kernel caps it at half its largest receive buffer, and an end or error is reported at once), and Qt
// reads no further than their end. That is worth it for a large piece (a data chunk), and for the small
// frame head that follows one. Small frames after small frames (the acknowledgements coming back while
// the data goes the other way) are read as they come, several in one read: shaping each would cost two
// more system calls per frame and a wake-up for each part. With nothing awaited, whatever comes is read
// as it comes.
void SocketPipe::shapeReads() {
    if (!m_socket) return;
    constexpr qint64 kLargestLowWater = 8 * 1024 * 1024;
    constexpr qint64 kSmallReads = 64 * 1024; // what Qt reads at most at a time for small frames
    if (readsAsItComes()) {
        const int lowWater = 1;
        const auto fd = m_socket->socketDescriptor();
        if (lowWater != m_lowWater && fd >= 0 &&
            ::setsockopt(int(fd), SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater) == 0)
            m_lowWater = lowWater;
        m_socket->setReadBufferSize(m_expect > 0 ? kSmallReads : 0);
        return;
    }
    const qint64 missing = m_expect - m_socket->bytesAvailable();
    const int lowWater = int(std::clamp<qint64>(missing, 1, kLargestLowWater));
    const auto fd = m_socket->socketDescriptor();
    if (lowWater != m_lowWater && fd >= 0 &&
        ::setsockopt(int(fd), SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater) == 0)
        m_lowWater = lowWater;
    m_socket->setReadBufferSize(m_expect > 0 ? std::max<qint64>(m_expect, m_socket->bytesAvailable()) : 0);
}

void SocketPipe::finish(std::optional<QString> error) {
    const auto alive = m_alive;
    m_input.end(std::move(error));
    if (!*alive) return;
    if (m_flushed) {
        auto done = *m_flushed;
        m_flushed.reset();
        done.complete(true);
    }
}

void SocketPipe::add(const QByteArray& bytes) {
    addFrame(QByteArray(), bytes);
}

void SocketPipe::addFrame(const QByteArray& head, const QByteArray& body) {
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState) throw StateError("pipe closed");
    // To the kernel now, not when the loop next runs (see WebSocketPrivate::writeOut).
    if (!writeFrame(*m_socket, head, body)) throw StateError("pipe write failed");
}

QCoro::Task<void> SocketPipe::close() {
    if (QTcpSocket* socket = m_socket) {
        m_socket = nullptr;
        QObject::disconnect(socket, nullptr, socket, nullptr); // our handlers only
        spawn(closeGracefully(socket, m_closeLimit), "closing a TCP connection");
    }
    finish(std::nullopt);
    co_return;
}

Completion<bool> SocketPipe::flushed() {
    if (!m_socket || m_socket->bytesToWrite() == 0) {
        Completion<bool> done;
        done.complete(true);
        return done;
    }
    if (!m_flushed) m_flushed = Completion<bool>();
    return *m_flushed;
}

QCoro::Task<void> SocketPipe::flush(Millis limit) {
    co_await waitWithin(flushed(), limit);
}

void SocketPipe::checkFlushed() {
    if (m_flushed && m_socket && m_socket->bytesToWrite() == 0) {
        auto done = *m_flushed;
        m_flushed.reset();
        done.complete(true);
    }
}

// ---- Direct -------------------------------------------------------------------------------------------

namespace {
// Connects a fresh socket to the endpoint; none when it fails or `abandon` completes first. No time
// limit of its own: the platform's connect time-out applies.
QCoro::Task<QTcpSocket*> connectTcp(QHostAddress address, quint16 port, Completion<bool> abandon) {
    auto* socket = new QTcpSocket;
    Completion<bool> outcome;
    QObject::connect(socket, &QTcpSocket::connected, socket, [outcome]() mutable { outcome.complete(true); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                     [outcome](QAbstractSocket::SocketError) mutable { outcome.complete(false); });
    abandon.then([outcome](const bool&) mutable { outcome.complete(false); });
    socket->connectToHost(address, port);
    const bool ok = co_await outcome;
    QObject::disconnect(socket, nullptr, socket, nullptr);
    if (!ok || socket->state() != QAbstractSocket::ConnectedState) {
        destroySocket(socket);
        co_return nullptr;
    }
    co_return socket;
}

QCoro::Task<void> closeQuietly(std::shared_ptr<DirectPipe> pipe) {
    try {
        co_await pipe->close();
    } catch (const std::exception& e) {
        qCDebug(lcCore).noquote() << "closing a late direct pipe failed:" << e.what();
    }
}
} // namespace

Direct::Direct(NodeCore& node, QString transferId, QString peerId, std::weak_ptr<LinkOwner> owner,
               bool initiator)
    : m_node(&node), m_transferId(std::move(transferId)), m_peerId(std::move(peerId)),
      m_peerIdBytes(hexDecode(m_peerId)), m_owner(std::move(owner)), m_initiator(initiator) {}

Direct::~Direct() {
    m_closed = true;
    m_abandon.complete(true);
    if (m_listenerTimer) m_listenerTimer->stop();
    if (m_listener) m_listener->close();
    if (m_cancel) m_cancel->complete(true);
    if (m_signals) m_signals->close();
    for (const auto& link : m_links)
        spawn(link->close(), "closing a direct link");
}

QCoro::Task<std::optional<Json>> Direct::prepare() {
    auto self = shared_from_this();
    NodeCore* n = m_node.data();
    if (!n) co_return std::nullopt;
    const auto config = n->configPtr();
    if (!config->directLinks()) co_return std::nullopt;
    const bool lan = config->lan();
    const bool p2p = bool(config->p2p);
    if (!lan && !p2p) co_return std::nullopt;

    Json options = Json::object();
    if (lan) {
        QList<QHostAddress> addresses;
        try {
            addresses = privateAddresses();
        } catch (const std::exception& e) {
            qCDebug(lcCore).noquote() << "cannot list local addresses:" << e.what();
        }
        if (!addresses.isEmpty() && !m_closed) {
            std::weak_ptr<Direct> weak = self;
            auto listener = LanListener::bind(addresses, [weak](QTcpSocket* socket) {
                if (auto d = weak.lock())
                    d->accept(socket);
                else
                    destroySocket(socket);
            });
            if (listener && m_closed)
                listener->close();
            else
                m_listener = std::move(listener);
        }
        const QStringList advertised = m_listener ? m_listener->advertised() : QStringList();
        m_advertisedTcp = !advertised.isEmpty();
        if (m_advertisedTcp) {
            Json tcp = Json::array();
            for (const QString& endpoint : advertised)
                tcp.push_back(ss(endpoint));
            options["tcp"] = std::move(tcp);
        }
    }
    if (p2p) {
        options["p2p"] = true;
        // The receiver may get the sender's first signals before its own attempt listens.
        m_signals.emplace();
        m_signals->keepUntilListened();
    }
    co_return options;
}

void Direct::start(const Json& peer) {
    NodeCore* n = m_node.data();
    if (m_closed || !n) return;
    const auto config = n->configPtr();
    std::weak_ptr<Direct> weak = weak_from_this();
    m_listenerTimer = singleShot(config->listenerLinger, [weak] {
        if (auto d = weak.lock(); d && d->m_listener) d->m_listener->close();
    });
    auto self = shared_from_this();
    if (config->lan() && peer.is_object()) {
        const auto tcp = peer.find("tcp");
        if (tcp != peer.end() && tcp->is_array()) {
            int taken = 0;
            for (const Json& entry : *tcp) {
                if (taken++ == kMaxPeerEndpoints) break;
                const auto endpoint = parseHostPort(entry);
                if (!endpoint || !isPrivateAddress(endpoint->first)) continue;
                spawn(dial(self, endpoint->first, endpoint->second), "direct-link dial");
            }
        }
    }
    if (config->p2p && peer.is_object()) {
        const auto p2p = peer.find("p2p");
        if (p2p != peer.end() && p2p->is_boolean() && p2p->get<bool>()) spawn(runP2p(self), "p2p attempt");
    }
}

std::shared_ptr<Link> Direct::makeLink(LinkKind kind, std::shared_ptr<DirectPipe> pipe) {
    NodeCore* n = m_node.data();
    auto link = std::make_shared<Link>(kind, std::move(pipe), n->keys()->controlKey(), n->ownId(),
                                       LinkTiming::of(n->config()));
    m_links.push_back(link);
    return link;
}

QCoro::Task<void> Direct::dial(std::shared_ptr<Direct> self, QHostAddress address, quint16 port) {
    auto connecting = connectTcp(address, port, self->m_abandon);
    QTcpSocket* socket = co_await std::move(connecting);
    if (!socket) co_return;
    NodeCore* n = self->m_node.data();
    if (self->m_closed || !n || !n->keys()) {
        destroySocket(socket);
        co_return;
    }
    auto link =
        self->makeLink(LinkKind::lan, std::make_shared<SocketPipe>(socket, n->config().linkFlushLimit));
    auto handshaking = handshake(self, link, true);
    co_await std::move(handshaking);
}

void Direct::accept(QTcpSocket* socket) {
    NodeCore* n = m_node.data();
    if (m_closed || !n || !n->keys()) {
        destroySocket(socket);
        return;
    }
    auto link = makeLink(LinkKind::lan, std::make_shared<SocketPipe>(socket, n->config().linkFlushLimit));
    spawn(handshake(shared_from_this(), link, false), "direct-link handshake");
}

QCoro::Task<void> Direct::runP2p(std::shared_ptr<Direct> self) {
    NodeCore* n = self->m_node.data();
    if (!n || self->m_closed || !self->m_signals || !n->keys()) co_return;
    const auto provider = n->config().p2p;
    if (!provider) co_return;
    self->m_cancel.emplace();
    DirectLinkRequest request;
    request.id = self->m_transferId;
    request.initiator = self->m_initiator;
    request.signals = *self->m_signals;
    request.cancelled = *self->m_cancel;
    request.sendSignal = [node = QPointer<NodeCore>(n), peer = self->m_peerId,
                          id = self->m_transferId](const Json& signal) {
        try {
            if (node) node->sendControl(peer, directSigMessage(id, QStringLiteral("p2p"), signal));
        } catch (const std::exception& e) {
            qCDebug(lcCore).noquote() << "cannot send a p2p signal:" << e.what();
        }
    };
    const Completion<bool> cancelled = *self->m_cancel;
    std::shared_ptr<DirectPipe> pipe;
    try {
        auto connecting = provider->connect(std::move(request));
        pipe = co_await std::move(connecting);
    } catch (const std::exception& e) {
        qCDebug(lcCore).noquote() << "p2p attempt failed:" << e.what();
    }
    if (!pipe) co_return;
    if (self->m_closed || cancelled.isCompleted() || !(n = self->m_node.data()) || !n->keys()) {
        auto closing = closeQuietly(pipe);
        co_await std::move(closing);
        co_return;
    }
    auto link = self->makeLink(LinkKind::p2p, std::move(pipe));
    auto handshaking = handshake(self, link, self->m_initiator);
    co_await std::move(handshaking);
}

Link::Authorise Direct::authorisation() const {
    std::weak_ptr<const Direct> weak = weak_from_this();
    return [weak](const QString& transferId, const QString& senderHex) {
        const auto d = weak.lock();
        return d && !d->m_closed && transferId == d->m_transferId && senderHex == d->m_peerId;
    };
}

QCoro::Task<void> Direct::handshake(std::shared_ptr<Direct> self, std::shared_ptr<Link> link, bool dialer) {
    bool ok = false;
    if (dialer) {
        auto running = link->runDialer(self->m_peerIdBytes, self->m_transferId);
        ok = co_await std::move(running);
    } else {
        auto running = link->runListener(self->authorisation());
        ok = co_await std::move(running);
    }
    if (!ok || link->isClosed()) {
        self->forget(link.get());
        co_return;
    }
    self->ready(link);
}

void Direct::ready(const std::shared_ptr<Link>& link) {
    const auto owner = m_owner.lock();
    if (m_closed || !owner) {
        forget(link.get());
        spawn(link->close(), "closing a late direct link");
        return;
    }
    std::weak_ptr<LinkOwner> weakOwner = m_owner;
    link->setOnMessage([weakOwner](Link& l, const QByteArray& payload) {
        if (auto o = weakOwner.lock()) o->linkMessage(l, payload);
    });
    std::weak_ptr<Direct> weak = weak_from_this();
    std::weak_ptr<Link> weakLink = link;
    link->closed().then([weak, weakLink](const bool&) {
        const auto d = weak.lock();
        const auto l = weakLink.lock();
        if (!d || !l) return;
        d->forget(l.get());
        if (d->m_closed) return;
        if (auto o = d->m_owner.lock()) o->linkClosed(l);
    });
    owner->linkReady(link);
}

void Direct::forget(const Link* link) {
    std::erase_if(m_links, [link](const auto& l) { return l.get() == link; });
}

void Direct::signal(const Json& kind, const Json& data) {
    if (kind != "p2p" || !data.is_object() || !m_signals || m_signals->isClosed()) return;
    m_signals->add(data);
}

void Direct::cancelP2p() {
    if (m_cancel) m_cancel->complete(true);
    if (m_signals) m_signals->close();
    const auto links = m_links;
    for (const auto& link : links)
        if (link->kind() == LinkKind::p2p && !link->isReady()) spawn(link->close(), "closing a p2p link");
}

QCoro::Task<void> Direct::closeAll() {
    if (m_closed) co_return;
    auto self = shared_from_this();
    m_closed = true;
    m_abandon.complete(true);
    if (m_listenerTimer) m_listenerTimer->stop();
    cancelP2p();
    if (auto listener = std::exchange(m_listener, nullptr)) listener->close();
    const auto links = m_links;
    for (const auto& link : links) {
        auto closing = link->close();
        co_await std::move(closing);
    }
    m_links.clear();
}

void Direct::closeAllAfterFlushing(std::shared_ptr<Link> inUse) {
    spawn(
        [](std::shared_ptr<Direct> self, std::shared_ptr<Link> link) -> QCoro::Task<void> {
            if (link) {
                auto flushing = link->flush();
                co_await std::move(flushing);
            }
            auto closing = self->closeAll();
            co_await std::move(closing);
        }(shared_from_this(), std::move(inUse)),
        "closing direct links");
}

void Direct::closeOthers() {
    const auto links = m_links;
    for (const auto& link : links)
        spawn(link->close(), "closing a direct link");
}

} // namespace zuvo
