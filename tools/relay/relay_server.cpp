#include "tools/relay/relay_server.h"

#include <QCryptographicHash>
#include <QDir>
#include <QUrlQuery>

#include "tools/relay/relay_internal.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/model.h"

namespace zuvo::relay {

namespace {

constexpr qsizetype kMaxHead = 16 * 1024;
// Far above the largest message the system sends (a data message is 262,200 bytes; control frames with
// 500 names or an SDP stay well under 4 MiB).
constexpr qint64 kMaxMessage = 64 * 1024 * 1024;

const char* reasonPhrase(int status) {
    switch (status) {
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 507:
        return "Insufficient Storage";
    default:
        return "Status";
    }
}

QByteArray statusHead(int status, qsizetype contentLength) {
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(contentLength) +
           "\r\nConnection: close\r\n\r\n";
}

std::optional<RequestHead> parseHead(const QByteArray& bytes, qsizetype headSize) {
    RequestHead head;
    head.size = headSize;
    const QList<QByteArray> lines = bytes.left(headSize - 4).split('\n');
    if (lines.isEmpty()) return std::nullopt;
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() != 3) return std::nullopt;
    head.method = requestLine[0];
    head.target = requestLine[1];
    head.version = requestLine[2];
    const qsizetype q = head.target.indexOf('?');
    head.path = QString::fromLatin1(q < 0 ? head.target : head.target.left(q));
    head.query = q < 0 ? QString() : QString::fromLatin1(head.target.mid(q + 1));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return std::nullopt;
        head.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return head;
}

bool headerHasToken(const QByteArray& value, const char* token) {
    for (const QByteArray& part : value.split(','))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// What Qt's handshake also insists on; a request that fails here would otherwise be dropped by Qt
// without an answer.
bool isValidUpgrade(const RequestHead& head) {
    return head.method == "GET" && head.version == "HTTP/1.1" && !head.header("host").isEmpty() &&
           head.header("upgrade").compare("websocket", Qt::CaseInsensitive) == 0 &&
           headerHasToken(head.header("connection"), "upgrade") &&
           !head.header("sec-websocket-key").isEmpty() && head.header("sec-websocket-version") == "13";
}

QString peerKey(const QHostAddress& address, quint16 port) {
    return address.toString() + QLatin1Char('|') + QString::number(port);
}

QString normalizeBase(QString base) {
    if (base.endsWith(QLatin1Char('/'))) base.chop(1);
    if (!base.isEmpty() && !base.startsWith(QLatin1Char('/'))) base.prepend(QLatin1Char('/'));
    return base;
}

} // namespace

QByteArray RequestHead::header(const QByteArray& name) const {
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

bool RequestHead::hasHeader(const QByteArray& name) const {
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

Json redactForLog(const Json& message) {
    if (message.is_object()) {
        Json out = Json::object();
        for (const auto& [k, v] : message.items()) {
            if (k == "blob" && v.is_string())
                out[k] = "<" + std::to_string(v.get_ref<const std::string&>().size()) + " bytes>";
            else
                out[k] = redactForLog(v);
        }
        return out;
    }
    return message;
}

// ---------------------------------------------------------------------------------------------------

RelayServer::Impl::Impl(RelayServer* owner, Options opts)
    : q(owner), options(std::move(opts)), base(normalizeBase(options.basePath)),
      store(options.dataDir.isEmpty() ? QString()
                                      : QDir(options.dataDir).filePath(QStringLiteral("groups.json"))) {
    wsServer.setMaxPendingConnections(1000);
    wsServer.setSupportedSubprotocols({});
}

void RelayServer::Impl::onNewTcp() {
    while (QTcpSocket* tcp = tcpServer.nextPendingConnection()) {
        tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        QObject::connect(tcp, &QTcpSocket::readyRead, q, [this, tcp] { onHeadData(tcp); });
        QObject::connect(tcp, &QTcpSocket::disconnected, tcp, &QObject::deleteLater);
        if (tcp->bytesAvailable() > 0) onHeadData(tcp);
    }
}

void RelayServer::Impl::onHeadData(QTcpSocket* tcp) {
    // Only peek: for an accepted upgrade Qt reads the handshake from the socket itself.
    const QByteArray bytes = tcp->peek(std::min<qint64>(tcp->bytesAvailable(), kMaxHead));
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    if (end < 0) {
        if (bytes.size() >= kMaxHead) {
            QObject::disconnect(tcp, &QTcpSocket::readyRead, q, nullptr);
            RequestHead head;
            refuse(tcp, head, Endpoint::Other, {}, 431, codeBody("bad_request"));
        }
        return;
    }
    QObject::disconnect(tcp, &QTcpSocket::readyRead, q, nullptr);
    std::optional<RequestHead> head = parseHead(bytes, end + 4);
    if (!head) {
        RequestHead empty;
        refuse(tcp, empty, Endpoint::Other, {}, 400, codeBody("bad_request"));
        return;
    }
    decide(tcp, std::move(*head));
}

void RelayServer::Impl::decide(QTcpSocket* tcp, RequestHead head) {
    QString rel;
    bool underBase = true;
    if (base.isEmpty())
        rel = head.path;
    else if (head.path.startsWith(base + QLatin1Char('/')))
        rel = head.path.mid(base.size());
    else
        underBase = false;

    if (head.header("upgrade").compare("websocket", Qt::CaseInsensitive) != 0) {
        if (httpHandler) {
            QObject::disconnect(tcp, nullptr, q, nullptr);
            httpHandler(head, tcp);
            return;
        }
        refuse(tcp, head, Endpoint::Other, {}, 404, codeBody("not_found"));
        return;
    }
    if (applyForced(tcp, head, underBase ? rel : head.path)) return;
    if (!underBase) {
        refuse(tcp, head, Endpoint::Other, {}, 404, codeBody("not_found"));
        return;
    }
    const Endpoint endpoint = rel.startsWith(QLatin1String("/g/"))   ? Endpoint::Group
                              : rel.startsWith(QLatin1String("/j/")) ? Endpoint::Room
                                                                     : Endpoint::Other;
    if (endpoint == Endpoint::Other) {
        refuse(tcp, head, Endpoint::Other, {}, 404, codeBody("not_found"));
        return;
    }
    const QString key = rel.mid(3);
    if (!isHex32(key) || !isValidUpgrade(head)) {
        refuse(tcp, head, endpoint, key, 400, codeBody("bad_request"));
        return;
    }
    QByteArray body;
    QString device;
    const int status =
        endpoint == Endpoint::Group ? groupDecision(head, key, &device, &body) : roomDecision(key, &body);
    if (status != 101)
        refuse(tcp, head, endpoint, key, status, body);
    else
        accept(tcp, head, endpoint, key, device);
}

bool RelayServer::Impl::applyForced(QTcpSocket* tcp, RequestHead& head, const QString& relPath) {
    auto it = std::find_if(forced.begin(), forced.end(),
                           [&](const Forced& f) { return f.remaining > 0 && relPath.startsWith(f.prefix); });
    if (it == forced.end()) return false;
    const Forced f = *it;
    if (--it->remaining == 0) forced.erase(it);

    tcp->read(head.size);
    switch (f.mode) {
    case Forced::Mode::Answer:
        refuse(tcp, head, Endpoint::Other, {}, f.status, f.body);
        break;
    case Forced::Mode::StalledBody: {
        // The head promises a body that never comes; the socket stays open until the client gives up.
        logUpgrade(head, Endpoint::Other, {}, {}, f.status);
        tcp->write(statusHead(f.status, 64));
        break;
    }
    case Forced::Mode::BadAccept: {
        const QByteArray accept = QCryptographicHash::hash(head.header("sec-websocket-key") +
                                                               "258EAFA5-E914-47DA-95CA-C5AB0DC85B11" + "x",
                                                           QCryptographicHash::Sha1)
                                      .toBase64();
        logUpgrade(head, Endpoint::Other, {}, {}, 101);
        tcp->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " +
                   accept + "\r\n\r\n");
        // Whatever the client sends afterwards is read and dropped.
        QObject::connect(tcp, &QTcpSocket::readyRead, tcp, [tcp] { tcp->readAll(); });
        break;
    }
    }
    return true;
}

void RelayServer::Impl::refuse(QTcpSocket* tcp, RequestHead& head, Endpoint endpoint, const QString& key,
                               int status, const QByteArray& body) {
    logUpgrade(head, endpoint, key, {}, status);
    // Read what the client sent, so the close does not reset the connection before the answer lands.
    tcp->readAll();
    tcp->write(statusHead(status, body.size()) + body);
    tcp->disconnectFromHost();
}

void RelayServer::Impl::accept(QTcpSocket* tcp, RequestHead& head, Endpoint endpoint, const QString& key,
                               const QString& device) {
    logUpgrade(head, endpoint, key, device, 101);

    const QString pk = peerKey(tcp->peerAddress(), tcp->peerPort());
    pending[pk] = PendingUpgrade{tcp, endpoint, key, device};
    QObject::connect(tcp, &QTcpSocket::disconnected, q, [this, pk, tcp] {
        const auto it = pending.find(pk);
        if (it != pending.end() && it->second.tcp == tcp) pending.erase(it);
    });
    wsServer.handleConnection(tcp);
}

void RelayServer::Impl::onWsConnection() {
    while (wsServer.hasPendingConnections()) {
        QWebSocket* ws = wsServer.nextPendingConnection();
        const auto it = pending.find(peerKey(ws->peerAddress(), ws->peerPort()));
        if (it == pending.end()) {
            ws->abort();
            ws->deleteLater();
            continue;
        }
        const PendingUpgrade up = it->second;
        pending.erase(it);

        auto owned = std::make_unique<Conn>();
        Conn* c = owned.get();
        c->id = nextConnId++;
        c->ws = ws;
        c->endpoint = up.endpoint;
        c->key = up.key;
        c->device = up.device;
        conns[c->id] = std::move(owned);

        ws->setMaxAllowedIncomingMessageSize(kMaxMessage);
        ws->setMaxAllowedIncomingFrameSize(kMaxMessage);
        ws->setOutgoingFrameSize(options.settings.outgoingFrameSize);
        const quint64 id = c->id;
        QObject::connect(ws, &QWebSocket::textMessageReceived, q, [this, id](const QString& text) {
            Conn* c = conn(id);
            if (!c || !c->active) return;
            logText(c, LogEntry::Dir::In, text);
            if (c->endpoint == Endpoint::Group) groupText(c, text);
        });
        QObject::connect(ws, &QWebSocket::binaryMessageReceived, q, [this, id](const QByteArray& message) {
            Conn* c = conn(id);
            if (!c || !c->active) return;
            if (c->endpoint == Endpoint::Group)
                groupBinary(c, message);
            else
                roomBinary(c, message);
        });
        QObject::connect(ws, &QWebSocket::aboutToClose, q, [this, id] {
            if (Conn* c = conn(id)) c->peerClosing = true;
        });
        QObject::connect(ws, &QWebSocket::disconnected, q, [this, id] {
            if (Conn* c = conn(id)) onDisconnected(c);
        });

        if (c->endpoint == Endpoint::Group)
            groupOpened(c);
        else
            roomOpened(c);
    }
}

Conn* RelayServer::Impl::conn(quint64 id) const {
    const auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second.get();
}

void RelayServer::Impl::onDisconnected(Conn* c) {
    if (!c->relayClosed) {
        LogEntry e = entryFor(c, LogEntry::Kind::Close, LogEntry::Dir::In);
        e.code = c->peerClosing && c->ws ? int(c->ws->closeCode()) : 1006;
        record(std::move(e));
    }
    c->active = false;
    if (c->endpoint == Endpoint::Group)
        groupClosed(c);
    else
        roomClosed(c);
    if (c->ws) c->ws->deleteLater();
    // Callers up the stack may still hold the pointer; the record goes after the current event.
    const quint64 id = c->id;
    QTimer::singleShot(0, q, [this, id] { conns.erase(id); });
}

LogEntry RelayServer::Impl::entryFor(const Conn* c, LogEntry::Kind kind, LogEntry::Dir dir) const {
    LogEntry e;
    e.kind = kind;
    e.dir = dir;
    e.endpoint = c->endpoint;
    e.id = c->key;
    e.device = c->device;
    e.side = c->side;
    return e;
}

void RelayServer::Impl::logUpgrade(const RequestHead& head, Endpoint endpoint, const QString& key,
                                   const QString& device, int status) {
    LogEntry e;
    e.kind = LogEntry::Kind::Upgrade;
    e.endpoint = endpoint;
    e.id = key;
    e.device = device;
    e.request = head;
    e.status = status;
    record(std::move(e));
}

void RelayServer::Impl::record(LogEntry entry) {
    if (!options.keepLog) {
        Q_EMIT q->logged(entry);
        return;
    }
    logEntries.push_back(std::move(entry));
    Q_EMIT q->logged(logEntries.back());
}

void RelayServer::Impl::logText(const Conn* c, LogEntry::Dir dir, const QString& text) {
    LogEntry e = entryFor(c, LogEntry::Kind::Text, dir);
    const auto j = parseJsonText(text);
    e.json = j ? redactForLog(*j) : Json();
    e.text = j ? QString::fromStdString(e.json.dump()) : text;
    record(std::move(e));
}

void RelayServer::Impl::logBinary(const Conn* c, LogEntry::Dir dir, const QString& peer,
                                  QByteArrayView payload, bool dropped) {
    LogEntry e = entryFor(c, LogEntry::Kind::Binary, dir);
    e.peer = peer;
    e.size = payload.size();
    e.dropped = dropped;
    if (c->endpoint == Endpoint::Group && !payload.isEmpty()) {
        e.type = quint8(payload[0]);
        if (e.type == 2 && payload.size() >= 24) e.dataHeader = payload.first(24).toByteArray();
    }
    record(std::move(e));
}

bool RelayServer::Impl::sendText(Conn* c, const QString& text) {
    if (!c->ws || !c->active) return false;
    logText(c, LogEntry::Dir::Out, text);
    return c->ws->sendTextMessage(text) > 0 || text.isEmpty();
}

bool RelayServer::Impl::sendJson(Conn* c, const Json& message) {
    return sendText(c, QString::fromStdString(message.dump()));
}

bool RelayServer::Impl::sendBinary(Conn* c, const QByteArray& message) {
    if (!c->ws || !c->active) return false;
    if (c->ws->sendBinaryMessage(message) != message.size()) {
        abortConn(c);
        return false;
    }
    return true;
}

void RelayServer::Impl::closeConn(Conn* c, int code, const char* byeCode) {
    if (!c->ws || !c->active) return;
    if (byeCode) sendJson(c, Json{{"t", "bye"}, {"code", byeCode}});
    c->active = false;
    c->relayClosed = true;
    LogEntry e = entryFor(c, LogEntry::Kind::Close, LogEntry::Dir::Out);
    e.code = code;
    record(std::move(e));
    c->ws->close(static_cast<QWebSocketProtocol::CloseCode>(code));
}

void RelayServer::Impl::abortConn(Conn* c) {
    if (!c->ws || c->relayClosed) return;
    c->active = false;
    c->relayClosed = true;
    LogEntry e = entryFor(c, LogEntry::Kind::Close, LogEntry::Dir::Out);
    e.code = 1006;
    record(std::move(e));
    c->ws->abort();
}

void RelayServer::Impl::persist() {
    QString err;
    if (!store.save(&err)) qWarning("zuvo-relay: %s", qPrintable(err));
}

// ---------------------------------------------------------------------------------------------------

RelayServer::RelayServer(QObject* parent) : RelayServer(Options{}, parent) {}

RelayServer::RelayServer(Options options, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(this, std::move(options))) {
    connect(&d->tcpServer, &QTcpServer::newConnection, this, [this] { d->onNewTcp(); });
    connect(&d->wsServer, &QWebSocketServer::newConnection, this, [this] { d->onWsConnection(); });
}

RelayServer::~RelayServer() {
    // Sockets still reading a head or in Qt's handshake are the TCP server's children and die with it,
    // after the state their handlers touch: cut them off first.
    disconnect(&d->tcpServer, nullptr, this, nullptr);
    disconnect(&d->wsServer, nullptr, this, nullptr);
    for (QTcpSocket* tcp : d->tcpServer.findChildren<QTcpSocket*>())
        tcp->disconnect(this);
    for (auto& [id, c] : d->conns) {
        if (!c->ws) continue;
        c->ws->disconnect(this);
        c->ws->abort();
        delete c->ws.data();
    }
    d->conns.clear();
    for (auto& [name, room] : d->rooms)
        room.expiry.reset();
    d->tcpServer.close();
}

bool RelayServer::listen() {
    if (!d->store.load(&d->error)) return false;
    if (!d->tcpServer.listen(d->options.address, d->options.port)) {
        d->error = d->tcpServer.errorString();
        return false;
    }
    return true;
}

QString RelayServer::errorString() const {
    return d->error;
}
quint16 RelayServer::port() const {
    return d->tcpServer.serverPort();
}
QString RelayServer::basePath() const {
    return d->base;
}
RelaySettings& RelayServer::settings() {
    return d->options.settings;
}

QUrl RelayServer::url() const {
    QUrl u;
    u.setScheme(QStringLiteral("ws"));
    u.setHost(d->tcpServer.serverAddress().toString());
    u.setPort(port());
    u.setPath(d->base);
    return u;
}

void RelayServer::setHttpHandler(HttpHandler handler) {
    d->httpHandler = std::move(handler);
}

void RelayServer::forceResponse(const QString& pathPrefix, int status, const QByteArray& body, int count) {
    d->forced.push_back(Forced{pathPrefix, Forced::Mode::Answer, status, body, count});
}

void RelayServer::forceStalledBody(const QString& pathPrefix, int status, int count) {
    d->forced.push_back(Forced{pathPrefix, Forced::Mode::StalledBody, status, {}, count});
}

void RelayServer::forceBadAccept(const QString& pathPrefix, int count) {
    d->forced.push_back(Forced{pathPrefix, Forced::Mode::BadAccept, 101, {}, count});
}

const std::vector<LogEntry>& RelayServer::log() const {
    return d->logEntries;
}
void RelayServer::clearLog() {
    d->logEntries.clear();
}

} // namespace zuvo::relay
