/*
 * Takes a client's TCP connection from its first byte to its end: the request head is read, then
 * refused, handed to the HTTP handler or upgraded to a WebSocket connection of a group or a room.
 * Control runs through onNewTcp, onHeadData and decide to refuse or accept; up to accept the
 * socket is Qt's, afterwards it is a RelaySocket owned by a Conn in `conns`. Socket callbacks
 * carry the connection's id and look it up again, because the Conn may be gone by then.
 * checkBacklog pauses senders whose recipient reads too slowly, and admit sheds connections when
 * the shared memory budget runs short. A Conn whose close has begun is no longer `active`, which
 * stops its traffic, and its record is erased only after the socket's end was handled.
 */
#include "tools/relay/relay_server.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <QCryptographicHash>
#include <QDir>
#include <QMetaMethod>
#include <QSet>
#include <QUrlQuery>

#include "tools/relay/relay_internal.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/model.h"

namespace zuvo::relay {

Q_LOGGING_CATEGORY(lcRelay, "zuvo.relay")

namespace {

// The timer is a child of its socket and is found again by this name, so no table from sockets to
// timers is needed.
const char kHeadTimerName[] = "zuvo-relay-head-timer";
// The least a recipient may have unsent before its senders wait, however full the memory budget is.
constexpr qint64 kMinBacklog = 1024 * 1024;

// The caller appends exactly `contentLength` bytes of body, or none when the answer is meant to
// stall. "Connection: close" fits refuse(), which hangs up after one answer.
QByteArray statusHead(int status, qsizetype contentLength) {
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + httpReasonPhrase(status) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(contentLength) +
           "\r\nConnection: close\r\n\r\n";
}

// `headSize` counts the closing blank line, so the last 4 bytes are cut off before splitting and
// the caller must have found "\r\n\r\n" there. The result is empty when the request line does not
// have exactly three parts or a header line has no name; the caller answers that with 400.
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
    // A target of "/g/ab?x=1" gives the path "/g/ab" and the query "x=1". Neither is
    // percent-decoded here.
    const qsizetype q = head.target.indexOf('?');
    head.path = QString::fromLatin1(q < 0 ? head.target : head.target.left(q));
    head.query = q < 0 ? QString() : QString::fromLatin1(head.target.mid(q + 1));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // The split was at '\n' alone, so every line but the last still ends in '\r'.
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        // Covers both a line without a colon (-1) and one with nothing before it (0). Either
        // spoils the whole head instead of being skipped.
        if (colon <= 0) return std::nullopt;
        head.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return head;
}

// A header may list several values: "keep-alive, Upgrade" holds the token "upgrade". Whole items
// are compared, so "upgrade-insecure" would not match.
bool headerHasToken(const QByteArray& value, const char* token) {
    for (const QByteArray& part : value.split(','))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// A WebSocket upgrade request as RFC 6455 has it.
bool isValidUpgrade(const RequestHead& head) {
    // The method and the HTTP version are compared exactly, the header values "websocket" and
    // "upgrade" without regard to case.
    return head.method == "GET" && head.version == "HTTP/1.1" && !head.header("host").isEmpty() &&
           head.header("upgrade").compare("websocket", Qt::CaseInsensitive) == 0 &&
           headerHasToken(head.header("connection"), "upgrade") &&
           !head.header("sec-websocket-key").isEmpty() && head.header("sec-websocket-version") == "13";
}

// A query that names one parameter twice is ambiguous: which one the relay acts on must not depend on
// how it reads the query.
bool hasRepeatedParameter(const QString& query) {
    QSet<QString> names;
    // "a=1&b=2&a=3" repeats "a", and so does "a&a=1", because an item without '=' counts as a name
    // of its own. Empty items, as in "a=1&&b=2", are skipped and cannot count as a repeated empty
    // name.
    for (const QString& item : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const QString name = item.section(QLatin1Char('='), 0, 0);
        if (names.contains(name)) return true;
        names.insert(name);
    }
    return false;
}

// Brings the base path into the form decide() relies on: empty, or starting with a slash. "relay/"
// becomes "/relay", and "/" becomes empty, which means that the relay answers at the root.
QString normalizeBase(QString base) {
    if (base.endsWith(QLatin1Char('/'))) base.chop(1);
    if (!base.isEmpty() && !base.startsWith(QLatin1Char('/'))) base.prepend(QLatin1Char('/'));
    return base;
}

} // namespace

const char* httpReasonPhrase(int status) {
    switch (status) {
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 422:
        return "Unprocessable Entity";
    case 426:
        return "Upgrade Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 507:
        return "Insufficient Storage";
    default:
        // A code without a case of its own still gets a phrase, by its class: 418 is answered as
        // "Client Error".
        return status < 200   ? "Informational"
               : status < 300 ? "Success"
               : status < 400 ? "Redirection"
               : status < 500 ? "Client Error"
                              : "Server Error";
    }
}

// The first header of that name wins. A missing header and one with an empty value both give an
// empty result; hasHeader() tells them apart.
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

// Works on a copy, so the message being relayed keeps its blob. {"t":"x","blob":"abcd"} is logged
// with "<4 bytes>" in the blob's place; the number is the length of the string as it stands in the
// JSON, before any decoding.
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
      store(std::make_shared<RelayStore>(
          options.dataDir, RelayStore::Options{options.syncFull, options.diskMargin, options.newStore})) {
    // The budget points at the setting instead of copying it, so a limit changed later through
    // settings() applies at once.
    budget.limit = &options.settings.memoryLimit;
    // Counts per client address that a restart must not reset live with the rest of the lasting state.
    if (store->isOpen()) ledger.setCounters(storeCounters(*store));
    clock.start();
    // Single shot, because armRoomTimer() sets it for the nearest room deadline and sweepRooms()
    // arms it again when it is done. The deadlines are readings of `clock`, which therefore has to
    // run before the first room opens.
    roomTimer.setSingleShot(true);
    QObject::connect(&roomTimer, &QTimer::timeout, q, [this] { sweepRooms(); });
}

// Memory that was freed can stay with the allocator for reuse; on glibc this asks it to return
// what it can to the system. With other C libraries the call does nothing.
void giveBackMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void RelayServer::Impl::onNewTcp() {
    // One signal can stand for several waiting connections, so the queue is emptied each time.
    while (QTcpSocket* tcp = tcpServer.nextPendingConnection()) {
        // The option belongs to the connection, not to Qt's object, so it still holds after
        // accept() has moved the connection to another descriptor.
        tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The receiver is `q`, which lets later code cut just the relay's handlers with a
        // disconnect for `q`. The deleteLater connection below has the socket itself as receiver
        // and survives that.
        QObject::connect(tcp, &QTcpSocket::readyRead, q, [this, tcp] { onHeadData(tcp); });
        QObject::connect(tcp, &QTcpSocket::disconnected, tcp, &QObject::deleteLater);
        // A client that never finishes its request head does not keep the socket.
        auto* timer = new QTimer(tcp);
        timer->setObjectName(QLatin1String(kHeadTimerName));
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, tcp, [tcp] { tcp->abort(); });
        timer->start(options.settings.headTimeout);
        // Bytes that came in before readyRead was connected may raise no further signal, so they
        // are looked at now.
        if (tcp->bytesAvailable() > 0) onHeadData(tcp);
    }
}

// Runs on each arrival of data until the head is whole, starting from the first byte again because
// nothing was taken off the socket. It then ends its own connection to readyRead, so one socket is
// decided once.
void RelayServer::Impl::onHeadData(QTcpSocket* tcp) {
    // Only peek: the head stays on the socket for whoever answers the request.
    const qsizetype maxHead = options.settings.maxHead;
    const QByteArray bytes = tcp->peek(std::min<qint64>(tcp->bytesAvailable(), maxHead));
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    if (end < 0) {
        // With a maxHead of 8192, a head whose blank line ends at byte 8192 passes. If there is
        // none in the first 8192 bytes, waiting longer cannot help, since no more than that is
        // ever peeked.
        if (bytes.size() >= maxHead) {
            QObject::disconnect(tcp, &QTcpSocket::readyRead, q, nullptr);
            delete tcp->findChild<QTimer*>(QLatin1String(kHeadTimerName));
            RequestHead head;
            refuse(tcp, head, Endpoint::Other, {}, 431, codeBody("bad_request"));
        }
        return;
    }
    // From here the socket belongs to whoever answers. Were the handler left connected, the next
    // bytes would be read as a head again; were the timer left running, it would abort a socket
    // that is being answered.
    QObject::disconnect(tcp, &QTcpSocket::readyRead, q, nullptr);
    delete tcp->findChild<QTimer*>(QLatin1String(kHeadTimerName));
    std::optional<RequestHead> head = parseHead(bytes, end + 4);
    if (!head) {
        RequestHead empty;
        refuse(tcp, empty, Endpoint::Other, {}, 400, codeBody("bad_request"));
        return;
    }
    // This address, not the socket's peer, is what the room limits count by and what the Conn
    // keeps. It is worked out here because accept() gives up the Qt socket that knows the peer.
    head->client = clientAddress(tcp->peerAddress(), *head, options.settings.addresses.trustedProxy);
    head->viaProxy = isTrustedProxy(tcp->peerAddress(), options.settings.addresses.trustedProxy);
    decide(tcp, std::move(*head));
}

// The order of the checks matters. Requests that are no WebSocket upgrade leave first, with their
// full path, so forced answers and the base path concern upgrades only. Everything about the form
// of the request is checked before groupDecision() or roomDecision(), because a 101 from
// roomDecision() has already taken a place in the room.
void RelayServer::Impl::decide(QTcpSocket* tcp, RequestHead head) {
    QString rel;
    bool underBase = true;
    // With the base "/relay", the path "/relay/g/ab" becomes "/g/ab", while "/relayed/g/ab" is not
    // under the base: the comparison includes the slash, and the cut leaves that slash in place.
    if (base.isEmpty())
        rel = head.path;
    else if (head.path.startsWith(base + QLatin1Char('/')))
        rel = head.path.mid(base.size());
    else
        underBase = false;

    if (head.header("upgrade").compare("websocket", Qt::CaseInsensitive) != 0) {
        if (httpHandler) {
            // The relay's own handlers go before the socket is handed over. The head is still
            // unread on it, as onHeadData() only peeked.
            QObject::disconnect(tcp, nullptr, q, nullptr);
            httpHandler(head, tcp);
            return;
        }
        refuse(tcp, head, Endpoint::Other, {}, 404, codeBody("not_found"));
        return;
    }
    // Forced answers come before the checks below, so they also apply to a path the relay would
    // refuse. Outside the base, the prefix is compared with the full path.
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
    // Both prefixes, "/g/" and "/j/", are three characters long.
    const QString key = rel.mid(3);
    // A fragment never belongs in a request (clients keep it to themselves): such a target is malformed.
    if (!isHex32(key) || !isValidUpgrade(head) || hasRepeatedParameter(head.query) ||
        head.target.contains('#')) {
        refuse(tcp, head, endpoint, key, 400, codeBody("bad_request"));
        return;
    }
    QByteArray body;
    QString device;
    const int status = endpoint == Endpoint::Group ? groupDecision(head, key, &device, &body)
                                                   : roomDecision(key, head.client, &body);
    if (status != 101)
        refuse(tcp, head, endpoint, key, status, body);
    else
        accept(tcp, head, endpoint, key, device);
}

bool RelayServer::Impl::applyForced(QTcpSocket* tcp, RequestHead& head, const QString& relPath) {
    // The first rule in the order of adding wins, as long as it has uses left.
    auto it = std::find_if(forced.begin(), forced.end(),
                           [&](const Forced& f) { return f.remaining > 0 && relPath.startsWith(f.prefix); });
    if (it == forced.end()) return false;
    // Copied, because the rule may be erased in the next line: one added with a count of 2 serves
    // two requests and is gone after the second.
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
        // The extra "x" makes the hash differ from the one RFC 6455 asks for, so a client that
        // checks the answer must reject this handshake.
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

// Logs the refusal, answers and hangs up. `head` may be an empty one when the request could not be
// parsed, and its log entry then has no method or path.
void RelayServer::Impl::refuse(QTcpSocket* tcp, RequestHead& head, Endpoint endpoint, const QString& key,
                               int status, const QByteArray& body) {
    logUpgrade(head, endpoint, key, {}, status);
    // Read what the client sent, so the close does not reset the connection before the answer lands.
    tcp->readAll();
    tcp->write(statusHead(status, body.size()) + body);
    // Closes only after the answer has been written out, unlike abort(), which would drop it.
    tcp->disconnectFromHost();
}

// Turns an agreed upgrade into a Conn. The steps depend on their order: the head is taken off the
// socket, the descriptor is duplicated before Qt's is closed, the Conn is in `conns` before
// anything looks it up, and the 101 answer is queued before the group or room can send.
void RelayServer::Impl::accept(QTcpSocket* tcp, RequestHead& head, Endpoint endpoint, const QString& key,
                               const QString& device) {
    logUpgrade(head, endpoint, key, device, 101);

    // From here on the relay speaks WebSocket on the socket itself: it takes the descriptor over from Qt
    // with the bytes already read past the head.
    tcp->read(head.size);
    // A client may send its first frames together with the head. They have left the kernel's
    // buffer, so the new socket would never see them unless they are passed on.
    const QByteArray early = tcp->readAll();
    // This must come before abort(), after which Qt has no descriptor to duplicate. CLOEXEC keeps
    // programs the relay starts from inheriting the connection.
    const int fd = ::fcntl(int(tcp->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    QObject::disconnect(tcp, nullptr, q, nullptr);
    tcp->abort(); // closes Qt's descriptor only; the connection lives on in `fd`
    tcp->deleteLater();
    if (fd < 0) {
        qCWarning(lcRelay, "cannot take the socket over: %s", std::strerror(errno));
        return;
    }

    auto owned = std::make_unique<Conn>();
    Conn* c = owned.get();
    c->id = nextConnId++;
    c->endpoint = endpoint;
    c->key = key;
    c->device = device;
    c->address = head.client;
    // The callbacks capture this number and not `c`: a callback that runs late finds no Conn under
    // the id, where a pointer would dangle.
    const quint64 id = c->id;
    RelaySocket::Settings socketSettings;
    socketSettings.maxMessage = options.settings.maxMessage;
    socketSettings.maxText = options.settings.maxText();
    // These values are copied, so a connection keeps the sizes that were set when it was accepted.
    socketSettings.frameSize = qsizetype(options.settings.outgoingFrameSize);
    RelaySocket::Callbacks callbacks;
    callbacks.message = [this, id](quint8 opcode, QByteArray& message) { onMessage(id, opcode, message); };
    callbacks.failed = [this, id](int code) {
        if (Conn* live = conn(id)) closeConn(live, code);
    };
    callbacks.admit = [this, id](qint64 bytes) { return admit(conn(id), bytes); };
    callbacks.written = [this, id] {
        if (Conn* live = conn(id)) onWritten(live);
    };
    callbacks.ended = [this, id](int code) {
        if (Conn* live = conn(id)) onDisconnected(live, code);
    };
    c->socket = std::make_unique<RelaySocket>(fd, early, socketSettings, budget, pool, std::move(callbacks));
    // roomOpened() reaches both sides through their ids, this one included, so the record has to
    // be registered before it runs.
    conns[id] = std::move(owned);

    // The answer RFC 6455 demands: SHA-1 over the client's key and the protocol's fixed GUID, in
    // base64. The 20 bytes of the hash make 28 characters.
    const QByteArray acceptKey =
        QCryptographicHash::hash(head.header("sec-websocket-key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                 QCryptographicHash::Sha1)
            .toBase64();
    // Sent raw, because this is still HTTP and not a frame. It must be queued first: roomOpened()
    // sends "ready" at once when this is the second side.
    c->socket->sendRaw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " +
                       acceptKey + "\r\n\r\n");

    if (c->endpoint == Endpoint::Group)
        groupOpened(c);
    else
        roomOpened(c);
}

// Messages that still arrive after the relay began to close the connection are dropped here. Text
// in a room is only logged, never forwarded; a room passes on binary messages alone.
void RelayServer::Impl::onMessage(quint64 id, quint8 opcode, QByteArray& message) {
    Conn* c = conn(id);
    if (!c || !c->active) return;
    if (opcode == ws::kText) {
        // Parsed once, from the bytes as they came (the reader checked that they are UTF-8); the bare
        // "ping" is no JSON and is not parsed at all.
        const bool ping = message == "ping";
        const bool parse = !ping && (c->endpoint == Endpoint::Group || logging());
        // Text that does not parse becomes a null Json, which logText() takes as a sign to log the
        // text as it came.
        const Json json = parse ? parseJsonText(QByteArrayView(message)).value_or(Json()) : Json();
        logText(c, LogEntry::Dir::In, message, ping ? nullptr : &json);
        if (c->endpoint == Endpoint::Group) groupText(c, message, json);
    } else if (c->endpoint == Endpoint::Group) {
        groupBinary(c, message);
    } else {
        roomBinary(c, message);
    }
}

Conn* RelayServer::Impl::conn(quint64 id) const {
    const auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second.get();
}

// Runs once the socket has ended, whichever side began it. When the relay did, the close was
// logged at that time and is not logged again.
void RelayServer::Impl::onDisconnected(Conn* c, int code) {
    if (!c->relayClosed) {
        LogEntry e = entryFor(c, LogEntry::Kind::Close, LogEntry::Dir::In);
        e.code = code;
        record(std::move(e));
    }
    // The record stays findable until the deferred erase below, so it has to be marked as dead
    // before the group or room reacts: sends to it now return false.
    c->active = false;
    stopWaiting(c);
    if (c->endpoint == Endpoint::Group)
        groupClosed(c);
    else
        roomClosed(c);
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
    // Without keepLog nothing is stored and the log takes no memory, but listeners of the signal
    // still get each entry.
    if (!options.keepLog) {
        Q_EMIT q->logged(entry);
        return;
    }
    logEntries.push_back(std::move(entry));
    Q_EMIT q->logged(logEntries.back());
}

// Tells whether anyone would see an entry. Callers ask first, to save the parsing, redacting and
// copying that only the log needs.
bool RelayServer::Impl::logging() const {
    return options.keepLog || q->isSignalConnected(QMetaMethod::fromSignal(&RelayServer::logged));
}

// A null pointer and a null Json both mean that the text is logged as it is. For JSON the logged
// text is written from the redacted copy, so a blob does not reappear there.
void RelayServer::Impl::logText(const Conn* c, LogEntry::Dir dir, QByteArrayView text, const Json* json) {
    if (!logging()) return;
    LogEntry e = entryFor(c, LogEntry::Kind::Text, dir);
    const bool isJson = json && !json->is_null();
    e.json = isJson ? redactForLog(*json) : Json();
    e.text = isJson ? QString::fromStdString(e.json.dump()) : QString::fromUtf8(text);
    record(std::move(e));
}

void RelayServer::Impl::logBinary(const Conn* c, LogEntry::Dir dir, const QString& peer,
                                  QByteArrayView payload, bool dropped) {
    if (!logging()) return;
    LogEntry e = entryFor(c, LogEntry::Kind::Binary, dir);
    e.peer = peer;
    e.size = payload.size();
    e.dropped = dropped;
    // Only a group's messages have a type in their first byte; a room's are opaque and just their
    // size is logged. A group message of 100 bytes starting with 2 is logged with size 100, type 2
    // and its first 24 bytes; one of 10 bytes starting with 2 gets no header.
    if (c->endpoint == Endpoint::Group && !payload.isEmpty()) {
        e.type = quint8(payload[0]);
        if (e.type == 2 && payload.size() >= 24) e.dataHeader = payload.first(24).toByteArray();
    }
    record(std::move(e));
}

// The parsed form serves the log alone; the client gets the bytes unchanged, whether or not they
// are JSON.
bool RelayServer::Impl::sendText(Conn* c, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    const std::optional<Json> json = logging() ? parseJsonText(QByteArrayView(bytes)) : std::nullopt;
    return sendTextBytes(c, bytes, json ? &*json : nullptr);
}

// The other text senders end here, so this one check keeps text from a connection that is closing,
// and each text is logged before it is queued.
bool RelayServer::Impl::sendTextBytes(Conn* c, const QByteArray& bytes, const Json* json) {
    if (!c->socket || !c->active) return false;
    logText(c, LogEntry::Dir::Out, bytes, json);
    return c->socket->sendMessage(ws::kText, bytes);
}

bool RelayServer::Impl::sendJson(Conn* c, const Json& message) {
    const std::string dumped = message.dump();
    return sendTextBytes(c, QByteArray(dumped.data(), qsizetype(dumped.size())), &message);
}

// Takes ids instead of pointers, so a connection that has ended meanwhile is passed over. The JSON
// is written out once, however many ids there are.
void RelayServer::Impl::sendJsonToEach(const std::vector<quint64>& ids, const Json& message) {
    const std::string dumped = message.dump();
    // One buffer, shared by every socket's queue.
    const QByteArray bytes(dumped.data(), qsizetype(dumped.size()));
    for (quint64 id : ids)
        if (Conn* c = conn(id)) sendTextBytes(c, bytes, &message);
}

// Does not log: callers do that first, while they still have the message, since it is moved into
// the queue here.
bool RelayServer::Impl::sendBinary(Conn* c, QByteArray message) {
    if (!c->socket || !c->active) return false;
    return c->socket->sendMessage(ws::kBinary, std::move(message));
}

void RelayServer::Impl::checkBacklog(Conn* sender, Conn* recipient) {
    // A recipient that reads slower than its senders write: stop reading from them until it caught up,
    // so the relay's memory stays flat and nothing is dropped.
    if (!sender || !recipient || sender == recipient || !sender->active || !recipient->socket) return;
    if (recipient->socket->unsent() <= backlogThreshold()) return;
    // The pair is recorded at both ends, so that either one can be found from the other when it
    // ends. A sender may wait for several recipients at a time, and a recipient may hold up
    // several senders.
    recipient->waiters.insert(sender->id);
    sender->waitingFor.insert(recipient->id);
    sender->socket->setReadPaused(true);
}

void RelayServer::Impl::onWritten(Conn* c) {
    // Senders go on only below half the bound, so they do not stop and start with every write.
    // With a bound of 8 MiB they pause above 8 MiB and resume below 4 MiB. The bound is worked out
    // anew each time and may have moved in between.
    if (c->waiters.empty() || c->socket->unsent() >= backlogThreshold() / 2) return;
    stopWaiting(c);
}

// With a memoryLimit of 256 MiB and a backlogLimit of 8 MiB, 128 MiB held leaves a bound of 4 MiB.
// At 240 MiB held the scaled value is 512 KiB, and the floor of 1 MiB applies. A backlogLimit
// below 1 MiB is its own floor. The limit is taken as at least 1, which rules out a division by
// zero.
qint64 RelayServer::Impl::backlogThreshold() const {
    // The bound falls with the free part of the budget: n readers that do not read settle where
    // n * bound * free / limit = held, which stays below the limit however many they are.
    const qint64 limit = std::max<qint64>(options.settings.memoryLimit, 1);
    const qint64 backlog = options.settings.backlogLimit;
    const qint64 free = std::clamp<qint64>(limit - budget.held, 0, limit);
    const qint64 scaled = qint64(double(backlog) * double(free) / double(limit));
    return std::max(scaled, std::min<qint64>(backlog, kMinBacklog));
}

// The measure by which admit() compares connections: what the socket has admitted, what it has
// queued to send and, in a room, what this side sent before "ready".
qint64 RelayServer::Impl::charge(const Conn* c) const {
    if (!c->socket) return 0;
    return c->socket->admitted() + c->socket->queued() +
           (c->endpoint == Endpoint::Room ? roomEarlyBytes(c) : 0);
}

std::vector<Conn*> RelayServer::Impl::companions(const Conn* c) const {
    std::vector<Conn*> out;
    if (c->endpoint == Endpoint::Group) {
        if (const auto g = online.find(c->key); g != online.end())
            for (const auto& [device, id] : g->second)
                if (Conn* other = conn(id)) out.push_back(other);
    } else if (const auto r = rooms.find(c->room); r != rooms.end()) {
        for (quint64 id : r->second.sides)
            if (Conn* other = conn(id)) out.push_back(other);
    }
    // A connection may not be listed in its group or room, yet its own bytes must count in the
    // group's sum, so it is added when absent.
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(const_cast<Conn*>(c));
    return out;
}

// Decides whether `c` may take in `bytes` more, closing other connections if that makes room.
// False means there is no room that `c` has a better claim to. Room is made first within its own
// group, then across the relay.
bool RelayServer::Impl::admit(Conn* c, qint64 bytes) {
    if (!c || !c->socket) return false;
    const qint64 limit = options.settings.memoryLimit;
    // Before "ready" a room keeps what a side sends, and pairing messages are small.
    if (c->endpoint == Endpoint::Room && !roomMayKeep(c, bytes)) return false;

    // Counts the new bytes too, so a connection can only push out one that holds more than it
    // would itself hold afterwards.
    const qint64 mine = charge(c) + bytes;
    // The socket of `among` that holds the most, when it holds more than `c` would.
    auto largest = [&](const std::vector<Conn*>& among) -> Conn* {
        Conn* best = nullptr;
        qint64 most = mine;
        for (Conn* other : among)
            if (other != c && charge(other) > most) {
                best = other;
                most = charge(other);
            }
        return best;
    };

    // One group (or room) holds at most half the budget.
    std::vector<Conn*> group = companions(c);
    auto groupCharge = [&] {
        qint64 sum = 0;
        for (const Conn* other : group)
            sum += charge(other);
        return sum;
    };
    // With a limit of 256 MiB a group may hold 128. If A holds 100 and B 20, and B asks for 10,
    // the sum is 130 and A goes, since 100 is more than B's 30. If A asks, nobody holds more than
    // its 110, and A is refused. The sum is taken again each round, as shedding one connection can
    // take its waiting senders along.
    while (groupCharge() + bytes > limit / 2) {
        Conn* victim = largest(group);
        if (!victim) return false;
        shedConn(victim);
    }

    // All of them together hold at most the budget: past it the group that holds the most gives way,
    // from its largest socket; when that is this socket's own group, only a companion holding more than
    // this socket would does.
    const std::pair<Endpoint, QString> own{c->endpoint, c->key};
    while (budget.held + bytes > limit) {
        std::map<std::pair<Endpoint, QString>, std::pair<qint64, Conn*>> groups; // total, largest socket
        for (const auto& [id, other] : conns) {
            const qint64 amount = charge(other.get());
            if (amount == 0) continue;
            auto& [total, big] = groups[{other->endpoint, other->key}];
            total += amount;
            if (!big || charge(big) < amount) big = other.get();
        }
        const auto top = std::max_element(groups.begin(), groups.end(), [](const auto& x, const auto& y) {
            return x.second.first < y.second.first;
        });
        // No connection holds anything, so shedding cannot free the missing part of the budget.
        if (top == groups.end()) return false;
        // Another group gives way only if it holds more than this one would. With this group at 30
        // MiB asking for 10, a top group of 200 MiB loses its largest socket, while a top group of
        // 35 MiB is left alone and the request is refused.
        Conn* victim = top->first == own                           ? largest(group)
                       : top->second.first > groupCharge() + bytes ? top->second.second
                                                                   : nullptr;
        if (!victim) return false;
        shedConn(victim);
    }
    return true;
}

void RelayServer::Impl::shedConn(Conn* c) {
    if (!c->socket) return;
    qCInfo(lcRelay, "socket %llu holds %lld bytes: shed to make room", c->id, charge(c));
    // The senders that wait for it go too: what they sent is what it held, and let go they would
    // only send on to a recipient that is gone.
    const std::set<quint64> waiters = c->waiters;
    // The whole list is gathered before the first connection is closed, so changes to the waiting
    // sets during the loop cannot affect it.
    std::vector<Conn*> going{c};
    for (quint64 id : waiters)
        if (Conn* sender = conn(id)) going.push_back(sender);
    for (Conn* s : going) {
        if (s->active) {
            // Both flags are set before the log entry goes out: a listener then finds the
            // connection closed, and onDisconnected() does not log a second close.
            s->active = false;
            s->relayClosed = true;
            LogEntry e = entryFor(s, LogEntry::Kind::Close, LogEntry::Dir::Out);
            e.code = ws::kPolicyViolation;
            record(std::move(e));
        }
        if (s->endpoint == Endpoint::Room)
            if (Room* room = findRoom(s->room); room && room->early && s->side >= 0) {
                // Messages kept for a partner who has not come yet go too, and the count with
                // them, because charge() reads the count and not the list.
                room->early->messages[s->side].clear();
                room->early->bytes[s->side] = 0;
            }
        s->socket->shed(ws::kPolicyViolation);
    }
}

// Lets every sender that waits for `c` go on (once it waits for nobody else).
void RelayServer::Impl::stopWaiting(Conn* c) {
    // The set is taken out of `c` first, so the loop runs over a copy nobody else can change. A
    // sender that waits for two recipients stays paused until the second one lets it go.
    const std::set<quint64> waiters = std::exchange(c->waiters, {});
    for (quint64 id : waiters) {
        Conn* sender = conn(id);
        if (!sender) continue;
        sender->waitingFor.erase(c->id);
        if (sender->waitingFor.empty() && sender->socket) sender->socket->setReadPaused(false);
    }
    for (quint64 id : std::exchange(c->waitingFor, {}))
        if (Conn* recipient = conn(id)) recipient->waiters.erase(c->id);
}

// Begins a close from the relay's side; a second call does nothing, as the connection is no longer
// active. An expired room, for example, closes with 4004 after a "bye" with the code "expired".
void RelayServer::Impl::closeConn(Conn* c, int code, const char* byeCode) {
    if (!c->socket || !c->active) return;
    // Must come before `active` is cleared, since sendTextBytes() refuses a connection that is not
    // active.
    if (byeCode) sendJson(c, Json{{"t", "bye"}, {"code", byeCode}});
    c->active = false;
    c->relayClosed = true;
    LogEntry e = entryFor(c, LogEntry::Kind::Close, LogEntry::Dir::Out);
    e.code = code;
    record(std::move(e));
    c->socket->close(code);
}

// Ends the connection without a closing handshake. It asks for `relayClosed` and not `active`, so
// a connection the relay is already closing is left to finish.
void RelayServer::Impl::abortConn(Conn* c) {
    if (!c->socket || c->relayClosed) return;
    c->active = false;
    c->relayClosed = true;
    LogEntry e = entryFor(c, LogEntry::Kind::Close, LogEntry::Dir::Out);
    // RFC 6455 reserves 1006 for connections that ended without a close frame. It is never sent
    // and appears only in the log.
    e.code = 1006;
    record(std::move(e));
    c->socket->abort();
}

// ---------------------------------------------------------------------------------------------------

RelayServer::RelayServer(QObject* parent) : RelayServer(Options{}, parent) {}

RelayServer::RelayServer(Options options, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(this, std::move(options))) {
    connect(&d->tcpServer, &QTcpServer::newConnection, this, [this] { d->onNewTcp(); });
}

RelayServer::~RelayServer() {
    // Sockets still reading a head are the TCP server's children and die with it, after the state their
    // handlers touch: cut them off first.
    disconnect(&d->tcpServer, nullptr, this, nullptr);
    for (QTcpSocket* tcp : d->tcpServer.findChildren<QTcpSocket*>())
        tcp->disconnect(this);
    // Sockets are detached before their records go. The maps are then emptied while the rest of
    // Impl still exists, instead of in whatever order its members are destroyed.
    for (auto& [id, c] : d->conns)
        if (c->socket) c->socket->detach();
    d->held.clear();
    d->rooms.clear();
    d->conns.clear();
    d->tcpServer.close();
}

// A store that could not be opened is reported here, since the constructor has no way to return an
// error. After false, errorString() has the reason.
bool RelayServer::listen() {
    if (!d->store->isOpen()) {
        d->error = d->store->errorString();
        return false;
    }
    if (!d->tcpServer.listen(d->options.address, d->options.port)) {
        d->error = d->tcpServer.errorString();
        return false;
    }
    return true;
}

QString RelayServer::errorString() const {
    return d->error;
}
// 0 until listen() has succeeded. When the options ask for port 0, this gives the one the system
// chose.
quint16 RelayServer::port() const {
    return d->tcpServer.serverPort();
}
QString RelayServer::basePath() const {
    return d->base;
}
// The live settings, not a copy. Most changes apply the next time a value is read, but the message
// and frame sizes were copied into each connection when it was accepted.
RelaySettings& RelayServer::settings() {
    return d->options.settings;
}
MemoryBudget& RelayServer::memoryBudget() {
    return d->budget;
}
AddressLedger& RelayServer::addresses() {
    return d->ledger;
}

RelayStore& RelayServer::store() {
    return *d->store;
}

// Useful only after listen(), as the host and port come from the listening socket. The scheme is
// plain "ws" because the relay itself does no TLS.
QUrl RelayServer::url() const {
    QUrl u;
    u.setScheme(QStringLiteral("ws"));
    u.setHost(d->tcpServer.serverAddress().toString());
    u.setPort(port());
    u.setPath(d->base);
    return u;
}

// The handler gets each request that is no WebSocket upgrade, whatever its path, and has to answer
// and close the socket itself. Without a handler such requests get 404.
void RelayServer::setHttpHandler(HttpHandler handler) {
    d->httpHandler = std::move(handler);
}

// Answers the next `count` upgrade requests whose path starts with the prefix, then stops
// applying. Plain HTTP requests do not use it up.
void RelayServer::forceResponse(const QString& pathPrefix, int status, const QByteArray& body, int count) {
    d->forced.push_back(Forced{pathPrefix, Forced::Mode::Answer, status, body, count});
}

void RelayServer::forceStalledBody(const QString& pathPrefix, int status, int count) {
    d->forced.push_back(Forced{pathPrefix, Forced::Mode::StalledBody, status, {}, count});
}

void RelayServer::forceBadAccept(const QString& pathPrefix, int count) {
    d->forced.push_back(Forced{pathPrefix, Forced::Mode::BadAccept, 101, {}, count});
}

// Stays empty unless keepLog is set. The reference is to the live list, so entries taken from it
// may become invalid with the next one recorded.
const std::vector<LogEntry>& RelayServer::log() const {
    return d->logEntries;
}
void RelayServer::clearLog() {
    d->logEntries.clear();
}

} // namespace zuvo::relay
