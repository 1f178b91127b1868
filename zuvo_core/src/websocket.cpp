/*
 * Opens client WebSocket connections over a Qt TCP or TLS socket, with the HTTP upgrade written by
 * hand, and then moves messages in both directions. openWebSocket builds the request and awaits
 * WebSocketPrivate::start; the socket's signals and one timer then drive a phase machine until the
 * answer is accepted or refused. An accepted connection is wrapped in a WebSocket, whose
 * constructor attaches it and lets pump pass frames from the FrameReader to the signals. Outgoing
 * messages are framed into pooled buffers and pushed to the system at once. Each ending of an open
 * connection goes through finish, apart from destruction, and the phase Ended is final.
 */
#include "zuvo_core/src/websocket.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include <QCryptographicHash>
#include <QHash>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTimer>
#include <QVarLengthArray>

#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/tcp_write.h"
#include "zuvo_core/src/ws_frame.h"

namespace zuvo {

namespace {

constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Error bodies are small JSON objects; anything bigger is not read.
constexpr qsizetype kMaxErrorBody = 64 * 1024;
// Applies both to a finished line and to bytes waiting without a line break, so an endless line
// cannot grow the socket's buffer while the head is read.
constexpr qsizetype kMaxHeadLine = 16 * 1024;
// The status line and the closing empty line count too, which leaves room for 198 header lines.
constexpr int kMaxHeadLines = 200;
// Buffers up to this size are kept for reuse: a fresh allocation of a data frame (about 256 KiB) per
// message crosses glibc's mmap threshold and costs far more than the copy itself.
constexpr qsizetype kKeepBuffer = 1024 * 1024;
// Together with kKeepBuffer this bounds what an idle connection keeps: eight buffers of at most
// about 1 MiB each.
constexpr int kFramePoolSize = 8;

using namespace ws;

// Returns a reference to one list for the whole process: addTrustedCertificates appends to the
// same object that relaySslConfiguration reads.
QList<QSslCertificate>& trustedCertificates() {
    static QList<QSslCertificate> list;
    return list;
}

QString relayHttpText(int status, const std::optional<QString>& code) {
    return QStringLiteral("RelayHttpException(") + QString::number(status) + QStringLiteral(", ") +
           (code ? *code : QStringLiteral("null")) + QStringLiteral(")");
}

// Hashes the base64 text of the key as sent in the header, not the 16 bytes behind it. The 20-byte
// digest becomes 28 base64 characters, which readHead compares with the server's answer.
QByteArray acceptFor(const QByteArray& key) {
    return QCryptographicHash::hash(key + kAcceptGuid, QCryptographicHash::Sha1).toBase64();
}

// A header name is an HTTP token; a value holds no line breaks. Anything else could smuggle extra
// lines into the request.
bool isToken(const QByteArray& name) {
    if (name.isEmpty()) return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // What remains is 0x21 to 0x7E without the separators. The range test has to come first:
        // strchr also finds the string's terminating zero, so it cannot judge a zero byte by
        // itself.
        if (u <= 0x20 || u >= 0x7F || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    }
    return true;
}

bool isFieldValue(const QByteArray& value) {
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------------

RelayHttpException::RelayHttpException(int status, std::optional<QString> code)
    : ZuvoError(relayHttpText(status, code)), m_status(status), m_code(std::move(code)) {}

QString RelayHttpException::toString() const {
    return relayHttpText(m_status, m_code);
}

// Drops one trailing slash so that a path starting with a slash can be appended: "/relay/" and
// "/relay" both give "/relay", and "/" gives "". The path stays percent-encoded because
// relayPathUrl sets it again in strict mode.
QString relayBasePath(const QUrl& relay) {
    QString path = relay.path(QUrl::FullyEncoded);
    if (path.endsWith(QLatin1Char('/'))) path.chop(1);
    return path;
}

namespace {
// Keeps scheme, host, port and base path of the relay and replaces the rest. With the base
// "/relay/" and the path "/g/ab" the result has the path "/relay/g/ab". A null query, as
// relayRoomUrl passes, removes any query the relay address had.
QUrl relayPathUrl(const QUrl& relay, const QString& path, const QString& query) {
    QUrl url = relay;
    url.setFragment({});
    url.setQuery(query, QUrl::StrictMode);
    url.setPath(relayBasePath(relay) + path, QUrl::StrictMode);
    return url;
}
} // namespace

QUrl relayGroupUrl(const QUrl& relay, const QString& groupId, const QString& deviceId) {
    return relayPathUrl(relay, QStringLiteral("/g/") + groupId,
                        QStringLiteral("d=") + deviceId + QStringLiteral("&v=1"));
}

HeaderList relayGroupHeaders(const QString& relayTokenText) {
    return {{"Authorization", "Bearer " + relayTokenText.toLatin1()}};
}

QUrl relayRoomUrl(const QUrl& relay, const QString& roomId) {
    return relayPathUrl(relay, QStringLiteral("/j/") + roomId, {});
}

// Built anew for each TLS connection, so certificates added later count for connections started
// after that. The added ones extend the system's list; they do not replace it.
QSslConfiguration relaySslConfiguration() {
    auto conf = QSslConfiguration::defaultConfiguration();
    if (!trustedCertificates().isEmpty())
        conf.setCaCertificates(QSslConfiguration::systemCaCertificates() + trustedCertificates());
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return conf;
}

void addTrustedCertificates(const QList<QSslCertificate>& certificates) {
    trustedCertificates() += certificates;
}

// ---------------------------------------------------------------------------------------------------

class WebSocketPrivate : public QObject {
public:
    // An accepted connection runs Connecting, Head, Waiting, Open, perhaps Closing, then Ended; a
    // refused one goes from Head through Body to Ended. The slots decide by this value alone what
    // a signal or a timeout means, so it must be set before anything that can call back into the
    // object.
    enum class Phase {
        Connecting, // TCP connect and TLS handshake
        Head,       // request sent, reading the answer's head
        Body,       // refused: reading the answer's body
        Waiting,    // upgraded, the caller has not taken the socket yet
        Open,
        Closing, // our close frame is sent, waiting for the peer's
        Ended,
    };

    // A null error means the upgrade succeeded.
    struct Outcome {
        std::exception_ptr error;
    };

    explicit WebSocketPrivate(const WebSocketOptions& options);
    ~WebSocketPrivate() override;

    Completion<Outcome> start(const QUrl& url, const QByteArray& request, const QByteArray& key);
    void attach(WebSocket* q);

    // The message is `head` followed by `body` (a text is all in `body`).
    bool sendMessage(quint8 opcode, QByteArrayView head, QByteArrayView body);
    std::optional<Envelope> binaryEnvelope(QByteArrayView head, qsizetype size);
    bool sendFrame(const QByteArray& frame);
    void close(int code, const QString& reason);
    void abort();
    qint64 bytesToWrite() const;

    Phase m_phase = Phase::Connecting;
    // Completes with the close code when the connection ends, and with kAbnormal when the upgrade
    // fails or the object is destroyed first.
    Completion<int> m_ended;

private:
    // Upgrade
    void onConnected();
    void onReadyRead();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError error);
    void onTimer();
    void readHead();
    void readBody();
    void finishBody(bool complete);
    void failUpgrade(std::exception_ptr error);
    template <typename E> void failUpgrade(const E& e) { failUpgrade(std::make_exception_ptr(e)); }

    // Frames
    void pump();
    bool handle(const FrameReader::Event& event);
    bool deliverMessage(quint8 opcode);
    bool handleClose(int code, const QString& reason);
    bool sendFrames(quint8 opcode, QByteArrayView head, QByteArrayView body, qsizetype fragment);
    // Hands whole frames to the connection and on to the system now.
    bool writeOut(const QByteArray& frames);
    QByteArray& frameBuffer(qsizetype size);
    void failConnection(int code, const QString& reason);
    void finish(int code, const QString& reason, bool graceful);
    void releaseSocket(bool graceful);

    // Null until attach, that is, during the whole upgrade.
    WebSocket* q = nullptr;
    WebSocketOptions m_options;
    QTcpSocket* m_socket = nullptr;
    bool m_secure = false;
    // Details of a failed certificate check, kept until onError builds the message.
    QString m_tlsErrors;
    // One timer serves three limits in turn: the upgrade, reading a refused body, and waiting for
    // the peer's close frame. Starting it for one replaces the one before.
    QTimer m_timer;
    Completion<Outcome> m_upgrade;
    QByteArray m_request;
    QByteArray m_expectedAccept;

    // Answer head and refused body
    int m_status = 0;
    int m_headLines = 0;
    QHash<QByteArray, QByteArray> m_headers; // lower-case names
    // -1 means the answer named no length, so the body runs until the connection ends.
    qint64 m_contentLength = -1;
    QByteArray m_body;
    bool m_bodyTooBig = false;

    // Receiving
    bool m_pumping = false;
    // The connection is gone, but bytes received earlier may still wait; pump delivers those
    // before it reports the end.
    bool m_peerGone = false;
    FrameReader m_reader;

    // Sending
    QRandomGenerator m_random;
    std::array<QByteArray, kFramePoolSize> m_framePool;
    // Holds a frame that found no place in the pool, only for the duration of one sendFrames call.
    QByteArray m_oneOff;
};

WebSocketPrivate::WebSocketPrivate(const WebSocketOptions& options)
    : m_options(options), m_reader(FrameReader::Role::Client, options.maxMessageSize),
      m_random(QRandomGenerator::securelySeeded()) {
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &WebSocketPrivate::onTimer);
}

// Anyone waiting on m_ended still gets an answer. An `ended` signal that finish has queued is
// dropped, because Qt discards queued calls whose context object is destroyed.
WebSocketPrivate::~WebSocketPrivate() {
    if (m_phase != Phase::Ended) {
        m_phase = Phase::Ended;
        m_ended.complete(kAbnormal);
    }
    releaseSocket(false);
}

Completion<WebSocketPrivate::Outcome> WebSocketPrivate::start(const QUrl& url, const QByteArray& request,
                                                              const QByteArray& key) {
    m_request = request;
    m_expectedAccept = acceptFor(key);
    const QString scheme = url.scheme().toLower();
    m_secure = scheme == QLatin1String("wss") || scheme == QLatin1String("https");
    // An address without a port gets 443 for wss and https, 80 for ws and http.
    const quint16 port = quint16(url.port(m_secure ? 443 : 80));

    if (m_secure) {
        auto* ssl = new QSslSocket(this);
        ssl->setSslConfiguration(relaySslConfiguration());
        // Waits for `encrypted` rather than `connected`, so the request with its headers is
        // written only after the TLS handshake has succeeded.
        connect(ssl, &QSslSocket::encrypted, this, &WebSocketPrivate::onConnected);
        // Only collects the texts. Without a call to ignoreSslErrors the handshake still fails,
        // and onError reports these texts along with the socket's own.
        connect(ssl, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
            QStringList texts;
            for (const auto& e : errors)
                texts << e.errorString();
            m_tlsErrors = texts.join(QStringLiteral("; "));
        });
        m_socket = ssl;
    } else {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QTcpSocket::connected, this, &WebSocketPrivate::onConnected);
    }
    connect(m_socket, &QTcpSocket::readyRead, this, &WebSocketPrivate::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &WebSocketPrivate::onDisconnected);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &WebSocketPrivate::onError);

    // Started once for connecting, the TLS handshake and the whole answer head together;
    // onConnected does not restart it, and readHead stops it at the end of the head.
    m_timer.start(m_options.timeout);
    if (m_secure)
        static_cast<QSslSocket*>(m_socket)->connectToHostEncrypted(url.host(), port);
    else
        m_socket->connectToHost(url.host(), port);
    return m_upgrade;
}

void WebSocketPrivate::attach(WebSocket* owner) {
    q = owner;
    m_phase = Phase::Open;
    // Whatever arrived with or after the answer head is delivered once the caller had a chance to
    // connect to the signals.
    QMetaObject::invokeMethod(this, &WebSocketPrivate::pump, Qt::QueuedConnection);
}

void WebSocketPrivate::onConnected() {
    if (m_phase != Phase::Connecting) return;
    m_phase = Phase::Head;
    // Turns off the system's bundling of small writes, which could hold back short frames.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_socket->write(m_request);
}

void WebSocketPrivate::onReadyRead() {
    switch (m_phase) {
    case Phase::Head:
        readHead();
        break;
    case Phase::Body:
        readBody();
        break;
    case Phase::Open:
    case Phase::Closing:
        pump();
        break;
    // In Waiting the bytes stay in the socket on purpose: nobody can receive messages yet, and the
    // pump queued by attach picks them up.
    default:
        break;
    }
}

void WebSocketPrivate::onDisconnected() {
    switch (m_phase) {
    case Phase::Connecting:
    case Phase::Head:
        readHead(); // a complete head may still sit in the buffer
        // readHead may have changed the phase. If the buffered head was a refusal whose body is
        // still unfinished, the second call takes the Body branch, which does not recurse again.
        if (m_phase == Phase::Head || m_phase == Phase::Connecting)
            failUpgrade(WebSocketError("connection closed during the WebSocket upgrade"));
        else if (m_phase == Phase::Body)
            onDisconnected();
        break;
    case Phase::Body:
        // A body without a length ends with the connection; one with a length is cut short.
        readBody();
        if (m_phase == Phase::Body) finishBody(m_contentLength < 0 && !m_bodyTooBig);
        break;
    case Phase::Waiting:
        m_peerGone = true;
        break;
    case Phase::Open:
    case Phase::Closing:
        m_peerGone = true;
        pump();
        break;
    case Phase::Ended:
        break;
    }
}

void WebSocketPrivate::onError(QAbstractSocket::SocketError error) {
    // A remote close is followed by `disconnected`, which decides with the buffered bytes in hand.
    if (error == QAbstractSocket::RemoteHostClosedError && m_socket &&
        m_socket->state() != QAbstractSocket::UnconnectedState)
        return;
    if ((m_phase == Phase::Connecting || m_phase == Phase::Head) &&
        error != QAbstractSocket::RemoteHostClosedError) {
        QString text = m_socket ? m_socket->errorString() : QStringLiteral("connection failed");
        if (!m_tlsErrors.isEmpty()) text += QStringLiteral(" (") + m_tlsErrors + QStringLiteral(")");
        failUpgrade(WebSocketError(QStringLiteral("WebSocket upgrade failed: ") + text));
        return;
    }
    onDisconnected(); // the connection is gone either way
}

// The phase tells which limit ran out. A refused body that takes too long still yields the HTTP
// status, only without a code, and a peer that never answers our close frame ends the connection
// as abnormal.
void WebSocketPrivate::onTimer() {
    switch (m_phase) {
    case Phase::Connecting:
    case Phase::Head:
        failUpgrade(WebSocketError("WebSocket upgrade timed out"));
        break;
    case Phase::Body:
        finishBody(false);
        break;
    case Phase::Closing:
        finish(kAbnormal, {}, false);
        break;
    default:
        break;
    }
}

void WebSocketPrivate::readHead() {
    if (!m_socket) return;
    while (m_phase == Phase::Head && m_socket->canReadLine()) {
        // Only whole lines are taken: bytes after the head stay in the socket for the frame reader.
        QByteArray line = m_socket->readLine();
        // The size includes the line break. Failing ends the upgrade at once, so the rest of the
        // head is never parsed.
        if (line.size() > kMaxHeadLine || ++m_headLines > kMaxHeadLines)
            return failUpgrade(WebSocketError("WebSocket upgrade: answer head too long"));
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        // Zero marks that the status line is still to come; accepted statuses start at 100.
        // "HTTP/1.1 403 Forbidden" splits into three parts and gives 403, while an empty first
        // line has one part and is refused.
        if (m_status == 0) {
            const auto parts = line.split(' ');
            bool ok = false;
            const int status = parts.size() >= 2 && parts[0].startsWith("HTTP/") && parts[1].size() == 3
                                   ? parts[1].toInt(&ok)
                                   : 0;
            if (!ok || status < 100) return failUpgrade(WebSocketError("WebSocket upgrade: bad answer"));
            m_status = status;
            continue;
        }
        if (!line.isEmpty()) {
            const auto colon = line.indexOf(':');
            if (colon <= 0) return failUpgrade(WebSocketError("WebSocket upgrade: bad answer header"));
            // Names are lowered here because the lookups below use lower-case keys. When a name
            // repeats, the last value replaces the earlier one.
            m_headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
            continue;
        }

        // End of the head.
        m_timer.stop();
        if (m_status == 101) {
            // A missing header yields an empty value, which cannot match either. A match shows
            // that the answer was made for this key and not, for instance, replayed by a cache.
            if (m_headers.value("sec-websocket-accept") != m_expectedAccept)
                return failUpgrade(WebSocketError("bad Sec-WebSocket-Accept"));
            // Set before completing, so that code resumed by the completion finds the phase
            // already correct. Bytes behind the head are left for pump.
            m_phase = Phase::Waiting;
            m_upgrade.complete(Outcome{});
            return;
        }
        // Any status but 101 is a refusal. The phase must be Body before the calls below, since
        // finishBody and readBody do nothing in other phases.
        m_phase = Phase::Body;
        m_timer.start(m_options.bodyReadLimit);
        if (m_headers.contains("content-length")) {
            bool ok = false;
            m_contentLength = m_headers.value("content-length").toLongLong(&ok);
            // An unreadable or oversized length gives up on the body but keeps the status: the
            // caller gets a RelayHttpException without a code.
            if (!ok || m_contentLength < 0) return finishBody(false);
            if (m_contentLength > kMaxErrorBody) return finishBody(false);
        } else if (m_status < 200 || m_status == 204 || m_status == 304) {
            // These answers have no body by HTTP's rules. A length of 0 lets readBody finish
            // immediately instead of waiting for the connection to end.
            m_contentLength = 0;
        }
        readBody();
        return;
    }
    if (m_phase == Phase::Head && m_socket->bytesAvailable() > kMaxHeadLine)
        failUpgrade(WebSocketError("WebSocket upgrade: answer head too long"));
}

void WebSocketPrivate::readBody() {
    if (!m_socket || m_phase != Phase::Body) return;
    // Without a length, one byte more than allowed is requested, so that an oversized body can be
    // told from one that just fits: 65536 bytes are accepted, 65537 are too many.
    const qint64 limit = m_contentLength >= 0 ? m_contentLength : kMaxErrorBody + 1;
    if (m_body.size() < limit) m_body += m_socket->read(limit - m_body.size());
    if (m_contentLength >= 0 && m_body.size() >= m_contentLength) return finishBody(true);
    if (m_contentLength < 0 && m_body.size() > kMaxErrorBody) {
        m_bodyTooBig = true;
        finishBody(false);
    }
}

// Each refused upgrade ends here. With status 403 and the complete body {"code":"full"} the error
// is RelayHttpException(403, full); with a cut-off body, other JSON or a code that is no string it
// is RelayHttpException(403, null).
void WebSocketPrivate::finishBody(bool complete) {
    if (m_phase != Phase::Body) return;
    std::optional<QString> code;
    if (complete) {
        // The JSON reader insists on valid UTF-8, so a body that is not UTF-8 gives no code either.
        const auto json = parseJsonText(QByteArrayView(m_body));
        if (json && json->is_object()) {
            const auto it = json->find("code");
            if (it != json->end() && it->is_string()) code = qs(it->get<std::string>());
        }
    }
    failUpgrade(RelayHttpException(m_status, code));
}

// The phase and the socket are settled before anyone is told. m_upgrade comes last because
// openWebSocket, which waits on it, rethrows the error and gives up this object.
void WebSocketPrivate::failUpgrade(std::exception_ptr error) {
    m_timer.stop();
    m_phase = Phase::Ended;
    releaseSocket(false);
    m_ended.complete(kAbnormal);
    m_upgrade.complete(Outcome{std::move(error)});
}

// ---------------------------------------------------------------------------------------------------
// Receiving frames

void WebSocketPrivate::pump() {
    if (m_pumping) return; // a handler spun the event loop; the outer pass goes on reading
    // The signals run the caller's slots, which may delete the WebSocket and this object with it.
    // After each event `self` is checked before any member is touched.
    QPointer<WebSocketPrivate> self(this);
    m_pumping = true;
    // The socket's pieces are taken whole: Qt hands over a piece it read as it is when it is all the
    // socket holds, so a data message that lies inside it is never copied.
    const FrameReader::Take take = [this](bool* ended) -> QByteArray {
        if (!m_socket || !m_socket->isReadable()) {
            *ended = true;
            // An empty result with `ended` unset means only that no bytes are there right now; the
            // reader then returns None and the next readyRead resumes the work.
            return {};
        }
        const qint64 available = m_socket->bytesAvailable();
        return available > 0 ? m_socket->read(available) : QByteArray();
    };
    // Checked anew for each event, since a slot may have called close or abort. Closing keeps
    // reading because the peer's close frame is still expected.
    while ((m_phase == Phase::Open || m_phase == Phase::Closing) && m_socket) {
        const FrameReader::Event event = m_reader.next(take);
        if (event.kind == FrameReader::Event::None || event.kind == FrameReader::Event::Ended) break;
        if (!handle(event)) {
            if (!self) return; // a handler destroyed the socket
            break;
        }
        if (!self) return;
    }
    m_pumping = false;
    // Runs after the loop so that buffered messages, and a close frame with its real code, win
    // over the abnormal end. It also covers a disconnect during a slot: the nested pump returned
    // early and left only m_peerGone behind.
    if (m_peerGone && (m_phase == Phase::Open || m_phase == Phase::Closing) &&
        (!m_socket || !m_socket->isReadable() || m_socket->bytesAvailable() == 0))
        finish(kAbnormal, {}, false);
}

// Handles one event of the reader. False when the connection ended or the object may be gone.
bool WebSocketPrivate::handle(const FrameReader::Event& event) {
    switch (event.kind) {
    case FrameReader::Event::Ping:
        // The pong repeats the ping's payload in a single frame, as control frames must not be
        // split. After our close frame nothing more may be sent, hence the test for Open.
        if (m_phase == Phase::Open) sendFrames(kPong, {}, m_reader.control(), 0);
        return true;
    case FrameReader::Event::Pong:
        return true;
    case FrameReader::Event::Close:
        return handleClose(event.code, event.reason);
    case FrameReader::Event::Failed:
        failConnection(event.code, event.reason);
        return false;
    case FrameReader::Event::Message:
        return deliverMessage(event.opcode);
    default:
        return true;
    }
}

bool WebSocketPrivate::deliverMessage(quint8 opcode) {
    // True keeps pump going, so messages still under way are skipped until the peer's close frame
    // turns up.
    if (m_phase != Phase::Open) return true; // we are closing: the caller no longer wants messages
    QPointer<WebSocketPrivate> self(this);
    // Refers to the reader's own buffer, without a copy. The m_pumping guard matters here too: a
    // nested pass would advance the reader while a slot is still using this message.
    const QByteArray& message = m_reader.message();
    if (opcode == kText) {
        // Checked as UTF-8 by the reader; a leading byte-order mark stays part of the text.
        QStringDecoder decoder(QStringDecoder::Utf8,
                               QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        Q_EMIT q->textReceived(decoder.decode(message));
    } else
        Q_EMIT q->binaryReceived(message);
    return bool(self);
}

// In Closing the peer's frame answers ours, so no second one is sent. In Open a close with code
// 1000 and reason "bye" is answered with 1000 and no reason, while the caller is told both.
bool WebSocketPrivate::handleClose(int code, const QString& reason) {
    if (m_phase == Phase::Open) {
        // Answer with the same code, as the peer's close handshake expects.
        const QByteArray echo = code == kNoStatus ? QByteArray() : closePayload(code);
        sendFrames(kClose, {}, echo, 0);
    }
    finish(code, reason, true);
    return false;
}

// Used when the reader rejects the input: the peer gets the code and reason, and the connection
// ends without waiting for its close frame.
void WebSocketPrivate::failConnection(int code, const QString& reason) {
    if (m_phase == Phase::Open) {
        const QByteArray body = closePayload(code, reason);
        sendFrames(kClose, {}, body, 0);
    }
    finish(code, reason, true);
}

// The check on Ended makes repeated calls harmless: m_ended completes and `ended` is emitted once,
// with the code of the first call. With `graceful` the socket may still send what is queued;
// otherwise that is discarded.
void WebSocketPrivate::finish(int code, const QString& reason, bool graceful) {
    if (m_phase == Phase::Ended) return;
    m_phase = Phase::Ended;
    m_timer.stop();
    releaseSocket(graceful);
    m_ended.complete(code);
    // Emitted after the current event, so that a caller of `close` or `abort` is never re-entered.
    QMetaObject::invokeMethod(
        this,
        [this, code, reason] {
            if (q) Q_EMIT q->ended(code, reason);
        },
        Qt::QueuedConnection);
}

void WebSocketPrivate::releaseSocket(bool graceful) {
    // Clearing m_socket first makes a second call do nothing, and the other methods see at once
    // that there is no connection.
    QTcpSocket* s = std::exchange(m_socket, nullptr);
    if (!s) return;
    // Our slots are detached before the socket is closed, so its `disconnected` cannot come back
    // into this object. Without a parent the socket can outlive this object and finish sending.
    QObject::disconnect(s, nullptr, this, nullptr);
    s->setParent(nullptr);
    if (graceful && s->state() == QAbstractSocket::ConnectedState) {
        // Let the queued bytes (our close frame) go out, then close; a peer that does not read gets
        // dropped after the close limit.
        connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
        // The socket is the timer's context, so the call is dropped if the socket has been deleted
        // by then. The limit is copied now and nothing here captures `this`.
        QTimer::singleShot(m_options.closeTimeout, s, [s] {
            s->abort();
            s->deleteLater();
        });
        s->disconnectFromHost();
    } else {
        s->abort();
        // Deleted later, not here, because this may run inside one of the socket's own signals.
        s->deleteLater();
    }
}

// ---------------------------------------------------------------------------------------------------
// Sending frames

bool WebSocketPrivate::sendMessage(quint8 opcode, QByteArrayView head, QByteArrayView body) {
    if (m_phase != Phase::Open || !m_socket) return false;
    // A limit of zero or less means the message goes out as one frame.
    return sendFrames(opcode, head, body, qsizetype(std::max<qint64>(m_options.outgoingFrameSize, 0)));
}

// Returns a buffer of exactly `size` bytes with undefined content; the caller has to fill all of
// it. The reference is good until the next call.
QByteArray& WebSocketPrivate::frameBuffer(qsizetype size) {
    // A pooled buffer is free again once the socket has written it out and let go of its reference.
    if (size <= kKeepBuffer) {
        QByteArray* spare = nullptr;
        for (auto& b : m_framePool) {
            // A buffer shared with the socket is still queued and must not be overwritten. A slot
            // never used is null and not detached, so it needs its own test to count as free.
            if (!b.isDetached() && !b.isNull()) continue;
            if (b.capacity() >= size) {
                b.resize(size);
                return b;
            }
            // Remembers the first free slot that is too small; it is replaced only if no later
            // slot fits. The 4096-byte minimum lets a slot first made for a 10-byte frame also
            // take one of 3000 bytes.
            if (!spare) spare = &b;
        }
        if (spare) {
            *spare = QByteArray(std::max<qsizetype>(size, 4096), Qt::Uninitialized);
            spare->resize(size);
            return *spare;
        }
    }
    // Reached for frames above kKeepBuffer, or when all pool buffers are still queued.
    m_oneOff = QByteArray(size, Qt::Uninitialized);
    return m_oneOff;
}

// Writes one message as frames of at most `fragment` payload bytes (0: one frame), built in one buffer.
bool WebSocketPrivate::sendFrames(quint8 opcode, QByteArrayView head, QByteArrayView body,
                                  qsizetype fragment) {
    if (!m_socket) return false;
    // Only a binary message comes in two parts; a text's frames are cut between characters of `body`.
    Q_ASSERT(head.isEmpty() || opcode != kText);
    const auto lengths = fragmentLengths(opcode, body.data(), head.size() + body.size(), fragment);
    const qsizetype total = framedSize(lengths, true);
    QByteArray& frame = frameBuffer(total);
    // A client must mask each frame it sends, so writeFrames is given the generator that the
    // constructor seeded securely.
    writeFrames(frame.data(), opcode, head, body, lengths, [this] { return m_random.generate(); });
    const bool written = writeOut(frame);
    // Gives up our reference so that a big allocation lives no longer than the socket needs it.
    if (&frame == &m_oneOff) m_oneOff = QByteArray();
    return written;
}

bool WebSocketPrivate::writeOut(const QByteArray& frames) {
    // To the kernel now rather than when the loop next runs: a sender that seals the next chunks
    // meanwhile would otherwise leave the link idle until it is done with them.
    if (!m_secure) return writeFrame(*m_socket, {}, frames);
    const qint64 written = m_socket->write(frames);
    m_socket->flush();
    // True means that the socket took all the bytes, not that the peer has received them.
    return written == frames.size();
}

// Prepares a message that the caller assembles as one frame and sends with sendFrame. None if the
// message would have to be split: with a frame limit of 1000 and a head of 20 bytes, a size of 980
// fits and 981 does not.
std::optional<Envelope> WebSocketPrivate::binaryEnvelope(QByteArrayView head, qsizetype size) {
    if (m_phase != Phase::Open || !m_socket) return std::nullopt;
    if (m_options.outgoingFrameSize > 0 && head.size() + size > m_options.outgoingFrameSize)
        return std::nullopt;
    return ws::binaryEnvelope(head, size, m_random.generate());
}

// The bytes go out as they are, with no header added and no check, so they must be complete,
// masked frames.
bool WebSocketPrivate::sendFrame(const QByteArray& frame) {
    if (m_phase != Phase::Open || !m_socket) return false;
    return writeOut(frame);
}

// Only starts the closing handshake; a second call does nothing. The end comes from handleClose
// with the peer's code, or from onTimer as abnormal after the close limit.
void WebSocketPrivate::close(int code, const QString& reason) {
    if (m_phase != Phase::Open) return;
    const QByteArray body = closePayload(code, reason);
    sendFrames(kClose, {}, body, 0);
    m_phase = Phase::Closing;
    m_timer.start(m_options.closeTimeout);
}

void WebSocketPrivate::abort() {
    finish(kAbnormal, {}, false);
}

qint64 WebSocketPrivate::bytesToWrite() const {
    if (!m_socket) return 0;
    qint64 n = m_socket->bytesToWrite();
    // Under TLS, bytes wait in two places: plain ones not yet encrypted and encrypted ones not yet
    // written. With 300 and 5000 the result is 5300.
    if (m_secure) n += static_cast<QSslSocket*>(m_socket)->encryptedBytesToWrite();
    return n;
}

// ---------------------------------------------------------------------------------------------------

WebSocket::WebSocket(std::unique_ptr<WebSocketPrivate> dd) : d(std::move(dd)) {
    d->attach(this);
}

// Defined here, where WebSocketPrivate is a complete type, as its unique_ptr needs for deletion.
WebSocket::~WebSocket() = default;

bool WebSocket::sendText(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return d->sendMessage(kText, {}, utf8);
}

bool WebSocket::sendBinary(const QByteArray& payload) {
    return d->sendMessage(kBinary, {}, payload);
}

bool WebSocket::sendBinary(QByteArrayView head, QByteArrayView body) {
    return d->sendMessage(kBinary, head, body);
}

std::optional<Envelope> WebSocket::binaryEnvelope(QByteArrayView head, qsizetype size) {
    return d->binaryEnvelope(head, size);
}

bool WebSocket::sendFrame(const QByteArray& frame) {
    return d->sendFrame(frame);
}

void WebSocket::close(int code, const QString& reason) {
    d->close(code, reason);
}

Completion<int> WebSocket::whenEnded() const {
    return d->m_ended;
}

void WebSocket::abort() {
    d->abort();
}

bool WebSocket::isOpen() const {
    return d->m_phase == WebSocketPrivate::Phase::Open;
}

qint64 WebSocket::bytesToWrite() const {
    return d->bytesToWrite();
}

QCoro::Task<std::unique_ptr<WebSocket>> openWebSocket(const QUrl& url, const HeaderList& extraHeaders,
                                                      const WebSocketOptions& options) {
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("ws") && scheme != QLatin1String("wss") && scheme != QLatin1String("http") &&
         scheme != QLatin1String("https")))
        throw ArgumentError(QStringLiteral("not a WebSocket address: ") + url.toDisplayString());

    QByteArray keyBytes(16, Qt::Uninitialized);
    // Four 32-bit numbers fill exactly the 16 bytes the protocol asks for; as base64 they make 24
    // characters.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(keyBytes.data()), 4);
    const QByteArray key = keyBytes.toBase64();

    const bool secure = scheme == QLatin1String("wss") || scheme == QLatin1String("https");
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    // A colon in the host means an IPv6 address, which needs brackets to keep it apart from the
    // port: "::1" with port 8080 becomes "[::1]:8080". The scheme's default port is left out.
    if (host.contains(':')) host = '[' + host + ']';
    const int port = url.port(-1);
    if (port != -1 && port != (secure ? 443 : 80)) host += ':' + QByteArray::number(port);

    HeaderList headers = {
        {"Host", host},           {"User-Agent", kUserAgent}, {"connection", "Upgrade"},
        {"upgrade", "websocket"}, {"Sec-WebSocket-Key", key}, {"Sec-WebSocket-Version", "13"},
    };
    for (const auto& [name, value] : extraHeaders) {
        // Checked before anything is connected. The error names the header but not its value,
        // which may be a bearer token.
        if (!isToken(name) || !isFieldValue(value))
            throw ArgumentError(QStringLiteral("invalid header: ") + QString::fromUtf8(name));
        auto same = std::find_if(headers.begin(), headers.end(), [&](const auto& h) {
            return h.first.compare(name, Qt::CaseInsensitive) == 0;
        });
        // A header given by the caller takes the place of the one with the same name, whatever its
        // case, so no name is sent twice.
        if (same != headers.end())
            *same = {name, value};
        else
            headers.append({name, value});
    }

    // The request line needs a path, so an empty one becomes "/". The fragment is not sent.
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty()) target = "/";
    if (url.hasQuery()) target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray request = "GET " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers)
        request += name + ": " + value + "\r\n";
    request += "\r\n";

    auto d = std::make_unique<WebSocketPrivate>(options);
    // The reference parameters are not used after this point, as the caller's arguments may be
    // gone by then. If the outcome is an error, `d` is destroyed when the exception leaves the
    // coroutine.
    const auto outcome = co_await d->start(url, request, key);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(d)));
}

} // namespace zuvo
