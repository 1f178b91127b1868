/*
 * Sends single HTTP requests to a relay, repeats failed ones, and turns bad replies into typed
 * errors. A policy built by `update` or `share` fixes the delays, time-out, token and exception
 * types; its `client` holds the connections that its requests run on. `send` performs one exchange
 * and returns a reply of whatever status, throwing only when no usable reply came back. `retry`
 * wraps such a call and repeats it after network failures and most 5xx replies. Callers pass an
 * unwanted reply to `updateErrorFor` or `shareErrorFor`, which prefer the "code" in the body to a
 * word derived from the status.
 */
#include "zuvo_core/src/relay_http.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>

#include "zuvo_core/src/model.h"
#include "zuvo_core/src/websocket.h"

namespace zuvo {

using Json = nlohmann::ordered_json;

namespace {

// Optional parts are left out with their separators: type T, code not_found, status 404 and
// message "x" give "T(not_found, HTTP 404: x)", and without status and message "T(not_found)".
QString errorText(const char* typeName, const QString& code, std::optional<int> status,
                  const std::optional<QString>& message) {
    QString text = QString::fromLatin1(typeName) + QLatin1Char('(') + code;
    if (status) text += QStringLiteral(", HTTP ") + QString::number(*status);
    if (message) text += QStringLiteral(": ") + *message;
    return text + QLatin1Char(')');
}

// Qt reports some reply statuses as errors too (404 as ContentNotFoundError, 400 as
// ProtocolInvalidOperationError); only these mean that the exchange itself broke.
bool isTransportError(QNetworkReply::NetworkError error) {
    // Qt numbers connection errors from 1 and proxy errors from 101, both below 200, while errors
    // derived from a reply status start above that. ProtocolFailure is 399, outside the range, so
    // it is named separately. An aborted request (OperationCanceledError, 5) counts as a transport
    // error too.
    const int e = int(error);
    return (e >= 1 && e <= 199) || error == QNetworkReply::ProtocolFailure;
}

// Reduces "Text/HTML; charset=utf-8" to "text/html", so callers can compare exactly. A missing
// header stays none instead of becoming an empty string, because `isHtml` inspects the body only
// in that case.
std::optional<QString> primaryContentType(const QByteArray& header) {
    if (header.isNull()) return std::nullopt;
    const qsizetype semi = header.indexOf(';');
    return QString::fromLatin1(semi < 0 ? header : header.left(semi)).trimmed().toLower();
}

// The error word of a reply status that came without a JSON "code", per policy.
const char* statusWord(int status, bool share) {
    // One row per status with a word of its own; the two columns differ where the policies do. For
    // example, 409 is "conflict" for share but "bad_response" for update. Unlisted statuses fall
    // through to the last line: 503 gives "server", 418 gives "bad_response".
    static constexpr struct {
        int status;
        const char* update;
        const char* share;
    } kWords[] = {
        {400, "bad_request", "bad_request"},
        {401, "unauthorized", "unauthorized"},
        {404, "not_found", "not_found"},
        {405, "method_not_allowed", "bad_response"},
        {409, "bad_response", "conflict"},
        {410, "group_deleted", "gone"},
        {413, "bad_response", "too_large"},
        {429, "rate_limited", "rate_limited"},
        {507, "server", "quota"},
    };
    for (const auto& w : kWords)
        if (w.status == status) return share ? w.share : w.update;
    return status >= 500 ? "server" : "bad_response";
}

// Decides what `retry` repeats. A 507 is left out, so it goes back to the caller at once, whereas
// 500 or 503 is tried again.
bool isServerError(int status) {
    return status >= 500 && status != 507;
}

} // namespace

// The base class is initialised first, so the text is built from `code` and `message` before the
// members move them away.
RelayServiceError::RelayServiceError(const char* typeName, QString code, std::optional<int> status,
                                     std::optional<QString> message)
    : std::runtime_error(errorText(typeName, code, status, message).toStdString()), m_code(std::move(code)),
      m_status(status), m_message(std::move(message)) {}

// --- replies -----------------------------------------------------------------------------------------

std::optional<Json> RelayResponse::json() const {
    // This decoding only checks that the body is valid UTF-8; the parser below reads the raw
    // bytes. The conversion to QString is what runs the decoder, so `text` must be produced before
    // `hasError` is asked. Being stateless, the decoder also reports a sequence cut off at the end
    // of the body.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(body);
    if (decoder.hasError()) return std::nullopt;
    return parseJsonText(QByteArrayView(body));
}

// None unless the body is a JSON object whose "code" is a string. A body such as {"code": 5}
// therefore leaves the choice of word to the status.
std::optional<QString> RelayResponse::code() const {
    const std::optional<Json> value = json();
    if (!value || !value->is_object()) return std::nullopt;
    const auto it = value->find("code");
    if (it == value->end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

bool RelayResponse::isHtml() const {
    // A declared type settles the question either way; the body is looked at only when the reply
    // named no type.
    if (contentType) return *contentType == QLatin1String("text/html");
    return looksLikeHtml(body);
}

// Looks at the first byte that is not white space, within the first 512 bytes and after an
// optional UTF-8 byte order mark. An empty or blank body is not HTML, while anything starting with
// '<' counts, XML included.
bool looksLikeHtml(QByteArrayView body) {
    constexpr qsizetype kLimit = 512;
    qsizetype i = 0;
    if (body.size() > 2 && quint8(body[0]) == 0xEF && quint8(body[1]) == 0xBB && quint8(body[2]) == 0xBF)
        i = 3;
    const qsizetype end = std::min(body.size(), kLimit);
    for (; i < end; ++i) {
        const char ch = body[i];
        if (ch == '\t' || ch == '\n' || ch == '\r' || ch == ' ') continue;
        return ch == '<';
    }
    return false;
}

QString shareHttpBase(const QUrl& relay) {
    QString scheme = relay.scheme();
    if (scheme == QLatin1String("wss"))
        scheme = QStringLiteral("https");
    else if (scheme == QLatin1String("ws"))
        scheme = QStringLiteral("http");
    // Credentials, query and fragment are dropped, but a port stays as part of the authority.
    // Trailing slashes go as well, "/a//" becoming "/a" and "/" becoming empty, so a caller can
    // append a path that starts with a slash.
    const QUrl bare = relay.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    QString path = bare.path(QUrl::FullyEncoded);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return scheme + QStringLiteral("://") + bare.authority(QUrl::FullyEncoded) + path;
}

// Tells an access gateway's answer from the relay's own. A redirect is judged by its target alone;
// other replies are judged by HTML content and, without a group, by a 401 or 403.
bool isGatewayReply(const RelayResponse& reply, bool hasGroup, const AccessGateway& gateway) {
    if (reply.status >= 300 && reply.status <= 399) {
        if (!reply.location) return false;
        const QUrl target(*reply.location, QUrl::StrictMode);
        if (!target.isValid()) return false;
        const QString host = target.host().toLower();
        const QString domain = gateway.domain.toLower();
        // The dot in front of the domain keeps the match on whole labels: for "gate.test", the
        // host "a.gate.test" matches and "mygate.test" does not. A relative Location has no host
        // and can match only through the login path.
        if (!domain.isEmpty() && (host == domain || host.endsWith(QLatin1Char('.') + domain))) return true;
        // Every string contains the empty string, so without the first test an unset login path
        // would match each redirect with a valid target.
        return !gateway.loginPath.isEmpty() && target.path().contains(gateway.loginPath);
    }
    if (reply.isHtml() && reply.status != 404) return true;
    return !hasGroup && (reply.status == 401 || reply.status == 403);
}

UpdateError updateErrorFor(const RelayResponse& reply, bool hasGroup, const AccessGateway& gateway) {
    // Asked before the body's code, so a reply judged to be the gateway's is reported as
    // login_required even if it carries a "code" of its own.
    if (isGatewayReply(reply, hasGroup, gateway)) {
        const QString message = reply.location ? QStringLiteral("redirected to ") + *reply.location
                                               : QStringLiteral("an HTML page came back");
        return UpdateError(QStringLiteral("login_required"), reply.status, message);
    }
    if (const auto code = reply.code()) return UpdateError(*code, reply.status);
    return UpdateError(QString::fromLatin1(statusWord(reply.status, false)), reply.status);
}

ShareError shareErrorFor(const RelayResponse& reply, ShareEndpoint endpoint) {
    if (const auto code = reply.code()) return ShareError(*code, reply.status);
    // Only the email endpoint gives 503 this meaning; elsewhere it becomes "server". A "code" in
    // the body still wins over both.
    if (reply.status == 503 && endpoint == ShareEndpoint::email)
        return ShareError(QStringLiteral("email_unavailable"), reply.status);
    return ShareError(QString::fromLatin1(statusWord(reply.status, true)), reply.status);
}

// --- the client ----------------------------------------------------------------------------------------

RelayHttpClient::RelayHttpClient(Millis idleTimeout, std::shared_ptr<TimerSource> timers)
    : m_manager(new QNetworkAccessManager), m_idleTimeout(idleTimeout),
      m_timers(timers ? std::move(timers) : qtTimers()) {
    // Redirects must come back as replies, because `isGatewayReply` reads their status and
    // Location.
    m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // `send` still reads a reply after it has finished, and deletes it itself.
    m_manager->setAutoDeleteReplies(false);
}

RelayHttpClient::~RelayHttpClient() {
    close();
}

void RelayHttpClient::requestStarted() {
    ++m_open;
    m_idle.cancel();
}

void RelayHttpClient::requestEnded() {
    // With overlapping requests only the last one to end starts the idle timer, and
    // `requestStarted` cancels it again. After `close` there are no connections left to drop.
    if (--m_open > 0 || !m_manager) return;
    m_idle = m_timers->start(m_idleTimeout, [this] {
        if (m_manager) m_manager->clearConnectionCache();
    });
}

void RelayHttpClient::close() {
    // The timer's callback captures `this`, so it must be cancelled before the client goes away. A
    // second call to `close` does this and then returns.
    m_idle.cancel();
    QNetworkAccessManager* manager = m_manager;
    if (!manager) return;
    // Cleared before the aborts, since these resume waiting code that must already find the client
    // closed and must not start an idle timer.
    m_manager.clear();
    // Abort what is still open (a waiting `send` sees its reply finish), then let the manager and its
    // connections go after the current event: this may run inside a signal of one of its replies.
    for (QNetworkReply* reply : manager->findChildren<QNetworkReply*>())
        if (reply->isRunning()) reply->abort();
    manager->clearConnectionCache();
    manager->deleteLater();
}

// --- the policy ----------------------------------------------------------------------------------------

RelayHttp::RelayHttp(std::vector<Millis> retryDelays, Millis defaultTimeout,
                     std::optional<QString> bearerToken, ErrorFactory error, NetworkErrorFactory networkError,
                     Millis clientIdle, std::shared_ptr<TimerSource> timers)
    : m_retryDelays(std::move(retryDelays)), m_defaultTimeout(defaultTimeout),
      m_bearerToken(std::move(bearerToken)), m_error(std::move(error)),
      m_networkError(std::move(networkError)), m_clientIdle(clientIdle),
      m_timers(timers ? std::move(timers) : qtTimers()) {}

namespace {

// A policy whose errors are E and whose network errors are N.
template <typename E, typename N>
RelayHttp policy(std::vector<Millis> delays, Millis timeout, std::optional<QString> token,
                 const WebTiming& timing) {
    // The factories fix the concrete exception types, so the rest of the class needs no template.
    // `retry` catches failures as RelayNetworkFailure, so N has to derive from it for a failed
    // attempt to be repeated.
    return RelayHttp(
        std::move(delays), timeout, std::move(token),
        [](const QString& code, std::optional<int> status, std::optional<QString> message) {
            return std::make_exception_ptr(E(code, status, std::move(message)));
        },
        [](const QString& message) { return std::make_exception_ptr(N(message)); }, timing.clientIdle,
        timing.timers);
}

} // namespace

RelayHttp RelayHttp::update(std::optional<QString> bearerToken, const WebTiming& timing) {
    return policy<UpdateError, UpdateNetworkError>(timing.updateRetryDelays, timing.updateTimeout,
                                                   std::move(bearerToken), timing);
}

RelayHttp RelayHttp::share(std::optional<QString> bearerToken, const WebTiming& timing) {
    return policy<ShareError, ShareNetworkError>(timing.shareRetryDelays, timing.shareTimeout,
                                                 std::move(bearerToken), timing);
}

std::unique_ptr<RelayHttpClient> RelayHttp::client() const {
    return std::make_unique<RelayHttpClient>(m_clientIdle, m_timers);
}

// Returns the exception without throwing it; `send` and `retry` hand it to std::rethrow_exception.
std::exception_ptr RelayHttp::error(const QString& code, std::optional<int> status,
                                    std::optional<QString> message) const {
    return m_error(code, status, std::move(message));
}

std::exception_ptr RelayHttp::networkError(const QString& message) const {
    return m_networkError(message);
}

namespace {

// What one request gathered while the event loop ran.
struct Exchange {
    // Shared by `send` and the signal and timer callbacks, so it stays valid for whichever of them
    // runs last.
    QByteArray body;
    qint64 maxBody = 0;
    bool overCap = false;
    bool timedOut = false;
    Completion<bool> ended;

    void take(QNetworkReply* reply) {
        // A body of exactly `maxBody` bytes is accepted, one byte more is not. The flag is set
        // before the abort because aborting emits `finished`, which wakes `send`, and `send` needs
        // the flag to tell this abort from a network failure.
        if (overCap) return;
        body.append(reply->readAll());
        if (body.size() > maxBody) {
            overCap = true;
            body.clear();
            reply->abort();
        }
    }
};

} // namespace

// `client` is held by reference across the wait and used again on the way out, so it must outlive
// the returned task.
QCoro::Task<RelayResponse> RelayHttp::send(RelayHttpClient& client, QByteArray method, QUrl uri,
                                           RelaySendOptions options) const {
    const Millis timeout = options.timeout.value_or(m_defaultTimeout);
    QNetworkAccessManager* manager = client.manager();
    if (!manager) throw StateError("the HTTP client is closed");

    QNetworkRequest request(uri);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The request's own time-out below is its only limit: Qt's transfer time-out stays off.
    request.setTransferTimeout(0);
    request.setRawHeader("User-Agent", kUserAgent);
    if (uri.scheme() == QLatin1String("https")) request.setSslConfiguration(relaySslConfiguration());
    if (m_bearerToken) request.setRawHeader("authorization", "Bearer " + m_bearerToken->toUtf8());

    QByteArray payload;
    bool withBody = false;
    // JSON takes precedence when both kinds of body are given. An empty `options.body` is still a
    // body and is sent with its content type.
    if (options.json) {
        payload = QByteArray::fromStdString(options.json->dump());
        request.setRawHeader("Content-Type", "application/json; charset=utf-8");
        withBody = true;
    } else if (options.body) {
        payload = *options.body;
        request.setRawHeader("Content-Type", "application/octet-stream");
        withBody = true;
    } else if (method == "POST" || method == "PUT") {
        withBody = true; // announced as empty
    }
    if (withBody) request.setHeader(QNetworkRequest::ContentLengthHeader, payload.size());

    // The pointer turns null if the reply is destroyed during the wait, as happens when a closed
    // client's manager is deleted with its replies.
    QPointer<QNetworkReply> reply = withBody ? manager->sendCustomRequest(request, method, payload)
                                             : manager->sendCustomRequest(request, method);
    auto exchange = std::make_shared<Exchange>();
    exchange->maxBody = options.maxBody;
    QObject::connect(reply, &QNetworkReply::readyRead, reply,
                     [exchange, r = reply.data()] { exchange->take(r); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [exchange] { exchange->ended.complete(true); });
    // A reply destroyed before it finished (its client was closed) ends the wait too.
    QObject::connect(reply, &QObject::destroyed, [exchange] { exchange->ended.complete(false); });
    Subscription timer = m_timers->start(timeout, [exchange, reply] {
        // Set before the abort, which itself emits `finished`; otherwise the time-out would look
        // like an ordinary cancelled request.
        exchange->timedOut = true;
        if (reply && reply->isRunning()) reply->abort();
        exchange->ended.complete(false);
    });
    client.requestStarted();
    // Balances `requestStarted` on every way out, exceptions included. It is declared before
    // `cleanup`, so the reply is released first and the open count drops afterwards.
    struct Ended {
        RelayHttpClient* client;
        ~Ended() { client->requestEnded(); }
    } ended{&client};

    co_await exchange->ended;
    timer.cancel();

    struct Cleanup {
        QPointer<QNetworkReply> reply;
        ~Cleanup() {
            if (reply) {
                // Disconnecting first keeps the abort from calling the handlers above. The reply
                // is deleted later, not here, because this code may be running inside one of its
                // signals.
                reply->disconnect();
                if (reply->isRunning()) reply->abort();
                reply->deleteLater();
            }
        }
    } cleanup{reply};

    // The causes are checked from the most specific down: time-out, destroyed reply, size cap,
    // then transport. The time-out and the cap both abort the reply, so testing for transport
    // errors first would hide them.
    if (exchange->timedOut) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        std::rethrow_exception(
            networkError(QStringLiteral("timeout after ") + QString::number(seconds) + QStringLiteral(" s")));
    }
    if (!reply) std::rethrow_exception(networkError(QStringLiteral("the HTTP client was closed")));

    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // There is no status when the exchange broke before a status line arrived; that is treated as
    // a network failure below.
    const std::optional<int> status =
        statusAttr.isValid() ? std::optional<int>(statusAttr.toInt()) : std::nullopt;
    if (exchange->overCap)
        std::rethrow_exception(error(QStringLiteral("bad_response"), status,
                                     QStringLiteral("response over ") + QString::number(options.maxBody) +
                                         QStringLiteral(" bytes")));
    // A 407 is the service's answer like any other status (Qt files it under proxy errors).
    const bool answered407 =
        status == 407 && reply->error() == QNetworkReply::ProxyAuthenticationRequiredError;
    if (!status || (isTransportError(reply->error()) && !answered407)) {
        const QString text = reply->error() == QNetworkReply::OperationCanceledError && client.isClosed()
                                 ? QStringLiteral("the HTTP client was closed")
                                 : reply->errorString();
        std::rethrow_exception(networkError(text));
    }
    // Collects bytes that arrived after the last `readyRead`. They can push the body over the cap,
    // hence the second check.
    exchange->take(reply);
    if (exchange->overCap)
        std::rethrow_exception(error(QStringLiteral("bad_response"), status,
                                     QStringLiteral("response over ") + QString::number(options.maxBody) +
                                         QStringLiteral(" bytes")));

    RelayResponse response;
    response.status = *status;
    response.body = std::move(exchange->body);
    response.contentType = primaryContentType(reply->rawHeader("Content-Type"));
    if (reply->hasRawHeader("Location")) response.location = QString::fromUtf8(reply->rawHeader("Location"));
    co_return response;
}

// Makes one attempt more than there are delays: with two delays, attempts 0, 1 and 2 run and the
// last is `i == 2`. If the last attempt gets a 5xx reply, that reply is returned, not thrown.
// Exceptions other than RelayNetworkFailure leave at once.
QCoro::Task<RelayResponse> RelayHttp::retry(Request request,
                                            std::optional<Completion<bool>> cancelled) const {
    const auto isCancelled = [&cancelled] { return cancelled && cancelled->isCompleted(); };
    for (std::size_t i = 0;; ++i) {
        if (isCancelled()) std::rethrow_exception(error(QStringLiteral("cancelled")));
        const bool last = i == m_retryDelays.size();
        std::optional<RelayResponse> reply;
        std::exception_ptr failure;
        try {
            auto task = request();
            reply = co_await std::move(task);
        } catch (const RelayNetworkFailure&) {
            // Kept for later because a coroutine cannot `co_await` inside a catch handler, and the
            // delay has to come after it.
            failure = std::current_exception();
        }
        if (reply) {
            if (!isServerError(reply->status) || last) co_return std::move(*reply);
        } else {
            // A cancelled request usually fails as well, so the cancellation is reported in
            // preference to the network failure, even on the last attempt.
            if (isCancelled()) std::rethrow_exception(error(QStringLiteral("cancelled")));
            if (last) std::rethrow_exception(failure);
        }
        // In range because the last attempt, where `i` equals the number of delays, has already
        // returned or thrown.
        const Millis delay = m_retryDelays[i];
        if (cancelled) {
            // Waits on the cancellation as well as the delay; the check at the top of the loop
            // then stops a cancelled call before another request is made.
            auto wait = waitWithin(m_timers, *cancelled, delay);
            co_await std::move(wait);
        } else {
            co_await completionAfter(*m_timers, delay);
        }
    }
}

} // namespace zuvo
