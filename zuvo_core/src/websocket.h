#pragma once

// Client side of a WebSocket (RFC 6455, no extensions) whose upgrade is made by hand, so that a refused
// upgrade reports its HTTP status and body. Used for the relay's group socket and for pairing rooms.

#include <memory>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/ws_frame.h"

namespace zuvo {

// The relay answered the upgrade with another status than 101. `code` is the "code" text of a JSON
// object in the answer's body, when there is one.
class RelayHttpException : public ZuvoError {
public:
    RelayHttpException(int status, std::optional<QString> code);
    int status() const { return m_status; }
    const std::optional<QString>& code() const { return m_code; }
    QString toString() const; // "RelayHttpException(401, x)"

private:
    int m_status;
    std::optional<QString> m_code;
};

// A WebSocket-level failure (bad accept key, broken framing, connection lost during the upgrade).
class WebSocketError : public ZuvoError {
public:
    using ZuvoError::ZuvoError;
};

using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

struct WebSocketOptions {
    // Limit for the whole upgrade (connect, TLS, answer head).
    Millis timeout = std::chrono::seconds(15);
    // How long `close` waits for the peer's close frame before dropping the connection.
    Millis closeTimeout = std::chrono::seconds(5);
    // A refused upgrade's body is read for at most this long; without it the refusal carries no code.
    Millis bodyReadLimit = std::chrono::seconds(5);
    // Largest message accepted; a bigger one fails the connection with close code 1009.
    qint64 maxMessageSize = qint64(64) << 20;
    // Outgoing messages are split into frames of at most this many payload bytes; 0 sends each
    // message as one frame.
    qint64 outgoingFrameSize = 0;
};

// An open client WebSocket. Messages arrive through the signals, on the event loop, from the event after
// `openWebSocket` completed on (connect to the signals before the next suspension). `ended` is emitted
// exactly once, after the current event, with the peer's close code (1005 when its close frame carried
// none, 1006 when the connection was lost without a close frame or dropped by `abort`). When this side
// fails the connection because the peer broke the protocol, the code is the one sent to the peer
// (1002 protocol error, 1007 invalid UTF-8 in a text, 1009 message too big).
class WebSocket : public QObject {
    Q_OBJECT
public:
    ~WebSocket() override;

    // False when the socket is closing or closed.
    bool sendText(const QString& text);
    bool sendBinary(const QByteArray& payload);
    // Sends `head` followed by `body` as one binary message, without joining them first.
    bool sendBinary(QByteArrayView head, QByteArrayView body);
    // For a binary message of `head` followed by a part of `size` bytes that is framed where the part is
    // written (see ws::Envelope): the envelope, with a mask key drawn as for this socket's own frames.
    // None when the socket is not open or would send such a message in several frames.
    std::optional<ws::Envelope> binaryEnvelope(QByteArrayView head, qsizetype size);
    // Sends a frame closed in an envelope of `binaryEnvelope`, as it is. False when the socket is
    // closing or closed.
    bool sendFrame(const QByteArray& frame);
    // Sends a close frame with `code`, waits for the peer's close (or the connection's end, or
    // `closeTimeout`) and closes. Messages that arrive meanwhile are not delivered.
    void close(int code = 1000, const QString& reason = {});
    // Completes when the connection has ended, with the close code as in `ended`.
    Completion<int> whenEnded() const;
    // Drops the connection without a close frame.
    void abort();
    bool isOpen() const;
    // Bytes queued on the connection and not yet written.
    qint64 bytesToWrite() const;

Q_SIGNALS:
    void textReceived(const QString& text);
    void binaryReceived(const QByteArray& payload);
    void ended(int code, const QString& reason);

private:
    friend class WebSocketPrivate;
    explicit WebSocket(std::unique_ptr<class WebSocketPrivate> d);
    std::unique_ptr<class WebSocketPrivate> d;
    friend QCoro::Task<std::unique_ptr<WebSocket>> openWebSocket(const QUrl&, const HeaderList&,
                                                                 const WebSocketOptions&);
};

// Opens a WebSocket: GET on the address with the upgrade headers, then the extra headers (replacing
// same-named ones). Throws RelayHttpException for another status than 101, WebSocketError("bad
// Sec-WebSocket-Accept") for a wrong accept key, and WebSocketError for connection failures or the
// time limit.
QCoro::Task<std::unique_ptr<WebSocket>> openWebSocket(const QUrl& url, const HeaderList& extraHeaders = {},
                                                      const WebSocketOptions& options = {});

// Addresses on the relay. The base is the relay address's path without one trailing "/"; scheme, host
// and port stay as configured.
QString relayBasePath(const QUrl& relay);
// base + "/g/" + group, with the query "d=<device>&v=1".
QUrl relayGroupUrl(const QUrl& relay, const QString& groupId, const QString& deviceId);
// The group socket's credential: "Authorization: Bearer <relay token text>" (unpadded base64url).
HeaderList relayGroupHeaders(const QString& relayTokenText);
// base + "/j/" + room; a pairing room carries no credential.
QUrl relayRoomUrl(const QUrl& relay, const QString& roomId);

// Every request to the relay, WebSocket upgrade or web service, names this agent.
inline constexpr char kUserAgent[] = "zuvo-core/1";

// The TLS settings of every connection to the relay: the system's roots plus any added below.
QSslConfiguration relaySslConfiguration();

// Certificates that wss and https connections trust in addition to the system's, for tests with their own CA.
void addTrustedCertificates(const QList<QSslCertificate>& certificates);

} // namespace zuvo
