#include "zuvo_core/src/direct.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <QNetworkInterface>

#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"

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

SocketPipe::SocketPipe(QTcpSocket* socket) : m_socket(socket) {
    socket->setParent(nullptr);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); // a failure leaves Nagle on; harmless
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this] { readAvailable(); });
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [this] { checkFlushed(); });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [this] {
        readAvailable();
        finish(std::nullopt);
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError) {
            readAvailable();
            finish(std::nullopt);
        } else if (m_socket) {
            const QString text = m_socket->errorString();
            readAvailable(); // what came before the error still goes first
            finish(text);
        }
    });
    // Bytes that came before the pipe existed would raise no further readyRead.
    readAvailable();
    if (m_socket && m_socket->state() != QAbstractSocket::ConnectedState) finish(std::nullopt);
}

SocketPipe::~SocketPipe() {
    if (QTcpSocket* socket = m_socket) {
        m_socket = nullptr;
        QObject::disconnect(socket, nullptr, socket, nullptr); // our handlers only
        destroySocket(socket);
    }
}

void SocketPipe::readAvailable() {
    while (m_socket && m_socket->bytesAvailable() > 0) {
        const QByteArray chunk = m_socket->readAll();
        if (chunk.isEmpty()) break;
        m_input.add(chunk); // the link may close this pipe inside
    }
}

void SocketPipe::finish(std::optional<QString> error) {
    m_input.end(std::move(error));
    if (m_flushed) {
        auto done = *m_flushed;
        m_flushed.reset();
        done.complete(true);
    }
}

void SocketPipe::add(const QByteArray& bytes) {
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState) throw StateError("pipe closed");
    if (m_socket->write(bytes) != bytes.size()) throw StateError("pipe write failed");
}

QCoro::Task<void> SocketPipe::close() {
    if (QTcpSocket* socket = m_socket) {
        m_socket = nullptr;
        QObject::disconnect(socket, nullptr, socket, nullptr); // our handlers only
        destroySocket(socket);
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

QCoro::Task<void> SocketPipe::flush() {
    co_await flushed();
}

void SocketPipe::checkFlushed() {
    if (m_flushed && m_socket && m_socket->bytesToWrite() == 0) {
        auto done = *m_flushed;
        m_flushed.reset();
        done.complete(true);
    }
}

} // namespace zuvo
