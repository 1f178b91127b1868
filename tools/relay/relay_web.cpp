#include "tools/relay/relay_web.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#include "tools/relay/relay_socket.h"
#include "tools/relay/relay_store.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/relay_http.h"

namespace zuvo::relay {

namespace {

const char* reason(int status) {
    return httpReasonPhrase(status);
}

bool hasHeader(const Headers& headers, const QByteArray& name) {
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

QString relativePath(const QString& path, const QString& base, bool* underBase) {
    *underBase = true;
    if (base.isEmpty()) return path;
    if (path.startsWith(base + QLatin1Char('/'))) return path.mid(base.size());
    *underBase = false;
    return path;
}

// The last entry of the last header named `name` ("a, b" gives "b"): what the nearest proxy wrote.
QByteArray lastEntry(const RequestHead& head, const QByteArray& name) {
    QByteArray value;
    for (const auto& [n, v] : head.headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0) value = v;
    return value.mid(value.lastIndexOf(',') + 1).trimmed();
}

// Whether `text` is a host with an optional port as an address holds them: a name of dot-separated
// labels of letters, digits and hyphens, an IPv4 address or a bracketed IPv6 address, and not a
// wildcard address. A client's Host header is put into an address only when it is one: it then cannot
// add a path, a user, a query or anything else to it.
bool isWebHost(const QByteArray& text) {
    static const QRegularExpression kHostPort(
        QStringLiteral(R"(^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]{1,253})(?::([0-9]{1,5}))?$)"));
    static const QRegularExpression kLabel(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    const QRegularExpressionMatch match = kHostPort.match(QString::fromLatin1(text));
    if (!match.hasMatch()) return false;
    if (match.hasCaptured(2)) {
        const int port = match.captured(2).toInt();
        if (port < 1 || port > 65535) return false;
    }
    const QString host = match.captured(1);
    QHostAddress address;
    if (host.startsWith(QLatin1Char('[')))
        return address.setAddress(host.mid(1, host.size() - 2)) &&
               address.protocol() == QAbstractSocket::IPv6Protocol && !isWildcard(address);
    if (address.setAddress(host)) return !isWildcard(address);
    for (const QString& label : host.split(QLatin1Char('.')))
        if (!kLabel.match(label).hasMatch()) return false;
    return true;
}

// The scheme and host a request was sent to ("http://relay.lan:8080"), as its client wrote them, or for
// a request from the trusted proxy as the proxy forwards them; empty when there is none well formed.
QString requestedOrigin(const RequestHead& head) {
    QByteArray host = head.viaProxy ? lastEntry(head, "x-forwarded-host") : QByteArray();
    if (host.isEmpty()) {
        int hosts = 0;
        for (const auto& [name, value] : head.headers)
            hosts += name.compare("host", Qt::CaseInsensitive) == 0 ? 1 : 0;
        if (hosts == 1) host = head.header("host").trimmed();
    }
    if (!isWebHost(host)) return {};
    const bool https = head.viaProxy && lastEntry(head, "x-forwarded-proto").toLower() == "https";
    return (https ? QStringLiteral("https://") : QStringLiteral("http://")) + QString::fromLatin1(host);
}

} // namespace

WebResponse WebResponse::json(int status, const Json& body) {
    WebResponse r;
    r.status = status;
    r.body = QByteArray::fromStdString(body.dump());
    return r;
}

WebResponse WebResponse::code(int status, const char* codeWord) {
    return json(status, Json{{"code", codeWord}});
}

RelayWeb::RelayWeb(RelayServer& relay, QObject* parent) : QObject(parent), m_relay(relay) {
    m_clock.start();
    m_relay.setHttpHandler([this](const RequestHead& head, QTcpSocket* socket) { onRequest(head, socket); });
    route("GET", QStringLiteral("/version.json"), false, [this](const WebRequest&) { return releaseList(); });
    route("GET", QStringLiteral("/g/([^/]*)/update/version\\.json"), true,
          [this](const WebRequest&) { return releaseList(); });
    route("POST", QStringLiteral("/g/([^/]*)/install-code"), true, [this](const WebRequest& request) {
        return issueInstallCode(request.args.value(0), request.head);
    });
    route("GET", QStringLiteral("/i/([0-9]{6})"), false,
          [this](const WebRequest& request) { return installer(request.args.value(0)); });
    m_purge = new QTimer(this);
    connect(m_purge, &QTimer::timeout, this, &RelayWeb::purgeInstallCodes);
    m_purge->start(std::chrono::minutes(1));
}

RelayWeb::~RelayWeb() {
    m_relay.setHttpHandler({});
    // Sockets that outlive the service hold nothing of the budget any more.
    for (const auto& [socket, reserved] : m_reserved)
        m_relay.memoryBudget().held -= reserved.bytes;
    for (const auto& [socket, out] : m_outgoing)
        m_relay.memoryBudget().held -= out.charge;
}

bool RelayWeb::fitsInMemory(qint64 bytes) const {
    const MemoryBudget& budget = m_relay.memoryBudget();
    return !budget.limit || budget.held + bytes <= *budget.limit;
}

bool RelayWeb::canAnswer(qint64 bytes) const {
    return bytes <= kSmallAnswer || fitsInMemory(bytes);
}

void RelayWeb::setReleaseList(std::optional<Json> list) {
    m_releases = std::move(list);
}

void RelayWeb::route(const QByteArray& method, const QString& pattern, bool groupAuth, Handler handler) {
    routeAsync(method, pattern, groupAuth,
               [handler = std::move(handler)](const WebRequest& request, const Reply& reply) {
                   reply(handler(request));
               });
}

void RelayWeb::routeAsync(const QByteArray& method, const QString& pattern, bool groupAuth,
                          AsyncHandler handler) {
    QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
    m_routes.push_back(Route{method, std::move(re), groupAuth, std::move(handler)});
}

void RelayWeb::forceResponse(const QString& pathPrefix, WebResponse response, int count) {
    m_forced.push_back(Forced{pathPrefix, std::move(response), count});
}

std::vector<IssuedInstallCode> RelayWeb::installCodes(const QString& group) const {
    std::vector<IssuedInstallCode> live;
    for (const StoredInstallCode& code : m_relay.store().installCodes(group, m_settings.clock()))
        live.push_back(IssuedInstallCode{code.code, code.url, code.expires, code.address});
    return live;
}

void RelayWeb::purgeInstallCodes() {
    m_relay.store().purgeInstallCodes(m_settings.clock());
}

void RelayWeb::delayAnswers(const QByteArray& method, std::chrono::milliseconds delay) {
    m_answerDelay[method] = delay;
}

int RelayWeb::openRequests(const QByteArray& method) const {
    int n = 0;
    for (const auto& [socket, m] : m_open)
        n += m == method ? 1 : 0;
    return n;
}

int RelayWeb::peakOpen(const QByteArray& method) const {
    const auto it = m_peakOpen.find(method);
    return it == m_peakOpen.end() ? 0 : it->second;
}

void RelayWeb::opened(QTcpSocket* socket, const QByteArray& method) {
    m_open[socket] = method;
    int& peak = m_peakOpen[method];
    peak = std::max(peak, openRequests(method));
    // A client that goes away before its answer closes its request too.
    connect(socket, &QObject::destroyed, this, [this, socket] { closed(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { closed(socket); });
}

void RelayWeb::closed(QTcpSocket* socket) {
    m_open.erase(socket);
    if (const auto it = m_reserved.find(socket); it != m_reserved.end()) {
        m_relay.memoryBudget().held -= it->second.bytes;
        m_bodies.add(it->second.address, -it->second.bytes);
        m_reserved.erase(it);
    }
}

void RelayWeb::onRequest(const RequestHead& head, QTcpSocket* socket) {
    opened(socket, head.method);
    bool underBase = false;
    WebRequest request;
    request.head = head;
    request.path = relativePath(head.path, m_relay.basePath(), &underBase);
    if (!underBase) request.path.clear(); // matches no route: 404

    const QByteArray lengthText = head.header("content-length");
    bool lengthOk = true;
    const qint64 length = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&lengthOk);
    // A refused body is never read: the socket buffers nothing more and closes after the answer.
    const auto refuse = [&](int status, const char* code) {
        socket->read(head.size);
        respond(socket, request, WebResponse::code(status, code), lengthOk ? std::max<qint64>(length, 0) : 0);
    };
    if (!lengthOk || length < 0 || head.hasHeader("transfer-encoding")) return refuse(400, "bad_request");
    if (length > m_settings.maxRequestBody) return refuse(413, "too_large");
    // The body is held in memory until it is answered: it takes its share of its client's address and
    // of the relay's budget now, or is refused before a byte of it is read. The relay is busy, not full:
    // a client may try again soon.
    if (length > 0 && !admitBody(socket, head.client, length)) return refuse(503, "busy");
    if (!fitsInMemory(length)) return refuse(503, "busy");
    m_relay.memoryBudget().held += length;
    m_bodies.add(head.client, length);
    m_reserved[socket] = Reserved{length, head.client, m_clock.elapsed(), head.size};
    // Nothing past the announced request is buffered.
    socket->setReadBufferSize(head.size + length);

    // Gather the body (the head is still unread on the socket), then answer once.
    const qint64 total = head.size + length;
    QPointer<QTcpSocket> guard(socket);
    auto deadline = std::make_shared<QTimer>();
    deadline->setSingleShot(true);
    auto tryDispatch = [this, guard, total, request, deadline]() mutable {
        if (!guard) return;
        if (guard->bytesAvailable() < total) {
            // Each arrival gives the body another bodyIdle: only one that stopped arriving is closed.
            deadline->start(m_settings.bodyIdle);
            return;
        }
        QObject::disconnect(guard, &QTcpSocket::readyRead, this, nullptr);
        deadline->stop();
        guard->read(request.head.size);
        request.body = guard->read(total - request.head.size);
        dispatch(guard, std::move(request));
    };
    connect(socket, &QTcpSocket::readyRead, this, tryDispatch);
    connect(deadline.get(), &QTimer::timeout, socket, [guard] {
        if (guard) guard->abort();
    });
    // The timer lives as long as the socket.
    connect(socket, &QObject::destroyed, deadline.get(), [deadline] { deadline->stop(); });
    tryDispatch();
}

bool RelayWeb::behindPace(QTcpSocket* socket, const Reserved& body) const {
    const qint64 age = m_clock.elapsed() - body.since;
    const qint64 arrived = std::max<qint64>(socket->bytesAvailable() - body.headSize, 0);
    return arrived < body.bytes &&
           arrived < (age - m_settings.bodyGrace.count()) * m_settings.bodyPace / 1000;
}

TotalReserve RelayWeb::bodyReserve(qint64 all) const {
    const AddressLimits& limits = m_relay.settings().addresses;
    TotalReserve reserve = reserveOf(limits, all);
    if (reserve.reserve <= 0) return reserve;
    // With at most kReservedHolders other addresses, those above a small holder's part took nothing of
    // the reserve, and the rest hold at most a chunk each of it: a chunk is left for one more.
    reserve.small = std::max(reserve.small, kChunkBody);
    reserve.reserve = std::max(reserve.reserve, std::min(kReservedHolders * reserve.small, all / 2));
    return reserve;
}

bool RelayWeb::admitBody(QTcpSocket* socket, const QString& address, qint64 bytes) {
    const AddressLimits& limits = m_relay.settings().addresses;
    const auto held = [this](const QString& key) { return m_bodies.of(key); };
    if (addressRoom(limits.bodies, address, held) < bytes) return false;
    // Bodies together hold at most a quarter of the memory the relay may hold, so that they never starve
    // its sockets, and the last of that is for addresses holding little of it. Past it, bodies that
    // stopped arriving give way, the largest of the address holding the most first; a body arriving at
    // a normal pace is never dropped.
    // What gives way is the newcomer's to take, reserve or not.
    const qint64 all = m_relay.settings().memoryLimit / 4;
    const TotalReserve reserve = bodyReserve(all);
    for (qint64 freed = 0;
         freed < bytes && fairTake(all, reserve, m_bodies.total(), address, held, bytes) < bytes;) {
        // A body that stopped arriving is no use to its client, whatever the address holds: the largest
        // of the address holding the most goes.
        QTcpSocket* victim = nullptr;
        std::pair<qint64, qint64> most{0, 0}; // the address's bodies, the body's bytes
        for (const auto& [other, body] : m_reserved) {
            const std::pair<qint64, qint64> size{m_bodies.of(body.address), body.bytes};
            if (other != socket && body.address != address && size > most && behindPace(other, body)) {
                victim = other;
                most = size;
            }
        }
        if (!victim) return false;
        freed += most.second;
        closed(victim);
        victim->abort();
    }
    return true;
}

void RelayWeb::dispatch(QTcpSocket* socket, WebRequest request) {
    for (const QString& prefix : std::as_const(m_holdPrefixes))
        if (request.path.startsWith(prefix)) {
            m_held.emplace_back(socket, std::move(request));
            return;
        }
    for (auto it = m_forced.begin(); it != m_forced.end(); ++it) {
        if (it->remaining <= 0 || !request.path.startsWith(it->prefix)) continue;
        const WebResponse response = it->response;
        if (--it->remaining == 0) m_forced.erase(it);
        respondAfterDelay(socket, request, response);
        return;
    }
    QPointer<RelayWeb> self(this);
    QPointer<QTcpSocket> guard(socket);
    answer(request, [self, guard, request](const WebResponse& response) {
        if (self && guard) self->respondAfterDelay(guard, request, response);
    });
}

void RelayWeb::releaseHeld() {
    m_holdPrefixes.clear();
    auto held = std::exchange(m_held, {});
    for (auto& [socket, request] : held)
        if (socket) dispatch(socket, std::move(request));
}

void RelayWeb::respondAfterDelay(QTcpSocket* socket, const WebRequest& request, const WebResponse& response) {
    const auto delay = m_answerDelay.find(request.head.method);
    if (delay == m_answerDelay.end() || delay->second.count() <= 0) {
        respond(socket, request, response);
        return;
    }
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(delay->second, this, [this, guard, request, response] {
        if (guard) respond(guard, request, response);
    });
}

void RelayWeb::answer(const WebRequest& request, const Reply& reply) {
    bool pathKnown = false;
    for (const Route& route : m_routes) {
        const QRegularExpressionMatch match = route.pattern.match(request.path);
        if (!match.hasMatch()) continue;
        pathKnown = true;
        if (route.method != request.head.method) continue;
        WebRequest routed = request;
        routed.args = match.capturedTexts().mid(1);
        if (route.groupAuth) {
            const QString group = routed.args.value(0);
            if (!isHex32(group)) return reply(WebResponse::code(400, "bad_request"));
            QByteArray body;
            if (const int refused = m_relay.authorizeGroup(group, request.head, &body)) {
                WebResponse r;
                r.status = refused;
                r.body = body;
                return reply(r);
            }
        }
        return route.handler(routed, reply);
    }
    reply(pathKnown ? WebResponse::code(405, "method_not_allowed") : WebResponse::code(404, "not_found"));
}

void RelayWeb::respond(QTcpSocket* socket, const WebRequest& request, const WebResponse& given,
                       qint64 unreadBody) {
    closed(socket);
    // What the answer holds in memory until the socket has written it: its head and body, or the head
    // and one piece of a file. One that does not fit in the memory budget is not made: "busy" instead,
    // unless it is as small as that answer (a refusal still says why).
    const auto headOf = [](const WebResponse& r) {
        const qint64 length = r.file ? r.file->size() : r.body.size();
        QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reason(r.status) + "\r\n";
        for (const auto& [name, value] : r.headers)
            head += name + ": " + value + "\r\n";
        if (length > 0 && !hasHeader(r.headers, "content-type")) head += "Content-Type: application/json\r\n";
        return head + "Content-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n";
    };
    const auto heldFor = [](const WebResponse& r, const QByteArray& head) {
        if (r.stall) return qint64(head.size());
        return head.size() + (r.file ? std::min(r.file->size(), kAnswerPiece) : r.body.size());
    };
    WebResponse busy;
    const WebResponse* response = &given;
    QByteArray head = headOf(given);
    const qint64 held = heldFor(given, head);
    if (!given.silent && !canAnswer(held)) {
        busy = WebResponse::code(503, "busy");
        for (const auto& header : given.headers)
            if (header.first.compare("content-type", Qt::CaseInsensitive) != 0) busy.headers.append(header);
        response = &busy;
        head = headOf(busy);
    }

    WebLogEntry entry;
    entry.method = request.head.method;
    entry.path = request.path.isEmpty() ? request.head.path : request.path;
    entry.headers = request.head.headers;
    entry.bodySize = request.body.size();
    entry.status = response->silent ? 0 : response->status;
    if (m_settings.keepLog) m_log.push_back(entry);
    Q_EMIT requested(entry);

    unreadBody -= socket->bytesAvailable();
    socket->readAll();
    if (response->silent) return; // the client gives up by itself; the socket goes when it disconnects

    dropAnswer(socket); // one request per connection: there is no earlier answer, but never count twice
    Outgoing& out = m_outgoing[socket];
    out.charge = heldFor(*response, head);
    m_relay.memoryBudget().held += out.charge;
    if (response->file && !response->stall) {
        out.file = response->file;
        out.fileLeft = response->file->size();
        out.pieceCharge = out.charge;
    }
    // A stalled answer keeps its connection open; a refused body still on its way is read first.
    out.closeWhenSent = !response->stall && unreadBody <= 0;
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { pumpAnswer(socket); });
    connect(socket, &QObject::destroyed, this, [this, socket] { dropAnswer(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { dropAnswer(socket); });
    socket->write(head);
    if (!response->file && !response->stall) socket->write(response->body);
    pumpAnswer(socket);
    if (response->stall || unreadBody <= 0) return;
    // A refused body still on its way is read and dropped as it comes (closing now would reset the
    // connection before a client that is still sending reads the answer); then the socket closes, or
    // is dropped after refusedBodyWait.
    QPointer<QTcpSocket> guard(socket);
    socket->setReadBufferSize(64 * 1024);
    auto left = std::make_shared<qint64>(unreadBody);
    connect(socket, &QTcpSocket::readyRead, this, [guard, left] {
        if (!guard) return;
        *left -= guard->skip(guard->bytesAvailable());
        if (*left <= 0) {
            QObject::disconnect(guard, &QTcpSocket::readyRead, nullptr, nullptr);
            guard->disconnectFromHost();
        }
    });
    QTimer::singleShot(m_settings.refusedBodyWait, socket, [guard] {
        if (guard) guard->abort();
    });
}

void RelayWeb::pumpAnswer(QTcpSocket* socket) {
    const auto it = m_outgoing.find(socket);
    if (it == m_outgoing.end()) return;
    Outgoing& out = it->second;
    // The next piece goes once the socket has handed the last to the system: one is held at a time.
    if (out.file && out.fileLeft > 0 &&
        socket->bytesToWrite() + std::min(out.fileLeft, kAnswerPiece) <= out.pieceCharge) {
        const QByteArray piece = out.file->read(std::min(out.fileLeft, kAnswerPiece));
        if (piece.isEmpty()) { // the file went short: the client sees a body shorter than announced
            socket->abort();
            return;
        }
        out.fileLeft -= piece.size();
        socket->write(piece);
    }
    const bool fileSent = !out.file || out.fileLeft == 0;
    const qint64 charge = fileSent ? socket->bytesToWrite() : out.pieceCharge;
    m_relay.memoryBudget().held += charge - out.charge;
    out.charge = charge;
    if (!fileSent) return;
    out.file.reset();
    const bool close = std::exchange(out.closeWhenSent, false);
    if (charge == 0) m_outgoing.erase(it);
    // Qt writes what it still holds before the connection closes (which may drop the answer's entry).
    if (close) socket->disconnectFromHost();
}

void RelayWeb::dropAnswer(QTcpSocket* socket) {
    const auto it = m_outgoing.find(socket);
    if (it == m_outgoing.end()) return;
    m_relay.memoryBudget().held -= it->second.charge;
    m_outgoing.erase(it);
}

WebResponse RelayWeb::releaseList() const {
    if (m_settings.releaseFile.isEmpty()) {
        if (!m_releases) return WebResponse::code(404, "not_found");
        return WebResponse::json(200, *m_releases);
    }
    QFile file(m_settings.releaseFile);
    if (!file.open(QIODevice::ReadOnly)) return WebResponse::code(404, "not_found");
    constexpr qint64 kMaxReleaseList = 1 << 20;
    const std::optional<Json> list = parseJsonText(QByteArrayView(file.read(kMaxReleaseList + 1)));
    if (file.size() > kMaxReleaseList || !list || !list->is_object()) return WebResponse::code(500, "server");
    return WebResponse::json(200, *list);
}

bool RelayWeb::hasInstaller() const {
    const QFileInfo file(m_settings.installerFile);
    return !m_settings.installerFile.isEmpty() && file.isFile() && file.isReadable();
}

WebResponse RelayWeb::installer(const QString& code) {
    if (!m_relay.store().installCode(code, m_settings.clock())) return WebResponse::code(404, "not_found");
    auto file = std::make_shared<QFile>(m_settings.installerFile);
    if (!hasInstaller() || !file->open(QIODevice::ReadOnly)) return WebResponse::code(503, "unavailable");
    // Saved under the installer's own name: a plain ASCII form for every client, the exact one in
    // RFC 5987's form for those that read it.
    const QString name = QFileInfo(m_settings.installerFile).fileName();
    QByteArray plain;
    for (const QChar ch : name)
        plain += ch.unicode() >= 0x20 && ch.unicode() < 0x7f && ch != u'"' && ch != u'\\' ? char(ch.unicode())
                                                                                          : '_';
    WebResponse r;
    r.file = std::move(file);
    const bool apk = name.endsWith(QLatin1String(".apk"), Qt::CaseInsensitive);
    r.headers = {
        {"Content-Type", apk ? "application/vnd.android.package-archive" : "application/octet-stream"},
        {"Content-Disposition",
         "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + name.toUtf8().toPercentEncoding()},
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-store"}};
    return r;
}

WebResponse RelayWeb::issueInstallCode(const QString& group, const RequestHead& head) {
    if (!hasInstaller()) return WebResponse::code(503, "unavailable");
    // Where the code leads: the relay's fixed web address, else the one the device reached it at (a TV
    // on the same network reaches it there too), else the address it listens on, unless that is a
    // wildcard, which no TV can open.
    QString base = m_settings.installBase;
    if (base.isEmpty()) {
        const QString origin = requestedOrigin(head);
        if (!origin.isEmpty())
            base = origin + m_relay.basePath();
        else if (!isWildcard(QHostAddress(m_relay.url().host())))
            base = shareHttpBase(m_relay.url());
        else
            return WebResponse::code(400, "bad_request");
    }
    const QString& address = head.client;
    RelayStore& store = m_relay.store();
    purgeInstallCodes();
    const std::int64_t now = m_settings.clock();
    const AddressLimits& limits = m_relay.settings().addresses;
    const std::vector<AddressScope> scopes = addressScopes(address);
    const auto held = [&](const QString& key) -> qint64 {
        for (const AddressScope& scope : scopes)
            if (scope.key == key && scope.factor > 1) return store.liveInstallCodesUnder(scope.prefix, now);
        return store.liveInstallCodesOf(key, now);
    };
    if (store.liveInstallCodes(group, now) >= std::max(0, m_settings.installCodesPerGroup) ||
        addressRoom(limits.installCodes, address, held) < 1)
        return WebResponse::code(429, "rate_limited");
    // The relay's last codes are for addresses that hold few. When none is left for this one, the
    // address holding the most gives its oldest up, while that is more than its fair share (the live codes
    // divided by the addresses holding some, this one counted) and more than this one would hold.
    const int total = std::max(0, m_settings.installCodesTotal);
    if (total == 0 || fairTake(limits, total, store.liveInstallCodes(now), address, held, 1) < 1) {
        const auto [holder, most] = store.installCodeHolder(address, now);
        const qint64 holders = store.installCodeHolders(now) + (held(address) > 0 ? 0 : 1);
        if (total == 0 || most <= held(address) + 1 ||
            qint64(most) * holders <= store.liveInstallCodes(now) ||
            !store.dropOldestInstallCode(holder, now))
            return WebResponse::code(429, "rate_limited");
    }
    QString code;
    // Six digits, none that another group's live code uses.
    do {
        code =
            QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1'000'000), 6, 10, QLatin1Char('0'));
    } while (store.installCode(code, now));
    IssuedInstallCode issued{code, base + QStringLiteral("/i/") + code,
                             now + std::int64_t(m_settings.installCodeLifetime.count()), address};
    // Handed out only once it is stored.
    if (!store.addInstallCode(StoredInstallCode{issued.code, group, issued.url, issued.expires, address}))
        return WebResponse::code(507, "quota");
    return WebResponse::json(201, Json{{"code", issued.code.toStdString()},
                                       {"url", issued.url.toStdString()},
                                       {"expires", issued.expires}});
}

} // namespace zuvo::relay
