#pragma once

// The local-network side of direct links: this machine's private addresses, the endpoint texts that a
// transfer advertises, the listener that accepts a few connections on those addresses, and the pipe
// over one connected TCP socket.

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

#include "zuvo_core/src/link.h"

namespace zuvo {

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

// A `DirectPipe` over one connected TCP socket, with Nagle's algorithm off. Closing destroys the socket
// at once in both directions, discarding what was not sent yet (`flush` first to avoid that). Socket
// errors end the input and are reported nowhere else.
class SocketPipe : public DirectPipe {
public:
    // Takes ownership of the socket.
    explicit SocketPipe(QTcpSocket* socket);
    ~SocketPipe() override;

    PipeInput& input() override { return m_input; }
    // Throws StateError "pipe closed" once the socket is gone or no longer connected.
    void add(const QByteArray& bytes) override;
    QCoro::Task<void> close() override;

    // Completes when the socket has handed everything added so far to the system, or when it closes.
    Completion<bool> flushed();
    QCoro::Task<void> flush();

    QTcpSocket* socket() const { return m_socket; }

private:
    void readAvailable();
    void finish(std::optional<QString> error);
    void checkFlushed();

    QPointer<QTcpSocket> m_socket;
    PipeInput m_input;
    std::optional<Completion<bool>> m_flushed;
};

} // namespace zuvo
