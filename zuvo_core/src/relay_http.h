#pragma once

// The one way to call the relay's web service (release lists, install codes, share links): a small
// policy object that builds each request (bearer token, body and its headers, no redirects), bounds it
// in time and in reply size, turns transport failures into the policy's network error and, where the
// caller asks, tries again while the service answers with a server error or cannot be reached.
//
//   RelayHttp http = RelayHttp::update(token);           // or ::share(token)
//   auto client = http.client();                          // one per operation, closed when it goes away
//   auto task = http.retry([&] { return http.send(*client, "GET", uri, {.maxBody = 262144}); });
//   RelayResponse reply = co_await std::move(task);

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "zuvo_core/src/config.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/timers.h"

namespace zuvo {

class GroupKeys;

// Web-service clients kept per group keys object: an entry lives only as long as its keys object, and
// a client whose base no longer matches `base` (the relay address changed) is replaced by `make()`.
template <typename Client>
std::shared_ptr<Client> clientForGroup(const std::shared_ptr<const GroupKeys>& keys, const QString& base,
                                       const std::function<std::shared_ptr<Client>()>& make) {
    struct Entry {
        std::weak_ptr<const GroupKeys> keys;
        std::shared_ptr<Client> client;
    };
    static std::map<const GroupKeys*, Entry> cache;
    std::erase_if(cache, [](const auto& item) { return item.second.keys.expired(); });
    const auto it = cache.find(keys.get());
    if (it != cache.end() && it->second.client->base() == base) return it->second.client;
    auto client = make();
    cache[keys.get()] = Entry{keys, client};
    return client;
}

// Marks the failures that `RelayHttp::retry` may try again: the service could not be reached.
class RelayNetworkFailure {
public:
    virtual ~RelayNetworkFailure() = default;
};

// A failure of the web service as one policy reports it: a code word, the HTTP status when a reply
// came, and a message. what() is the text form, e.g. "UpdateError(server, HTTP 503)".
class RelayServiceError : public std::runtime_error {
public:
    const QString& code() const { return m_code; }
    std::optional<int> status() const { return m_status; }
    const std::optional<QString>& message() const { return m_message; }
    QString toString() const { return QString::fromUtf8(what()); }

protected:
    RelayServiceError(const char* typeName, QString code, std::optional<int> status,
                      std::optional<QString> message);

private:
    QString m_code;
    std::optional<int> m_status;
    std::optional<QString> m_message;
};

// The error of the release and install-code client.
class UpdateError : public RelayServiceError {
public:
    explicit UpdateError(QString code, std::optional<int> status = std::nullopt,
                         std::optional<QString> message = std::nullopt)
        : RelayServiceError("UpdateError", std::move(code), status, std::move(message)) {}
};

class UpdateNetworkError : public UpdateError, public RelayNetworkFailure {
public:
    explicit UpdateNetworkError(QString message)
        : UpdateError(QStringLiteral("network"), std::nullopt, message) {}
};

// The error of the share client.
class ShareError : public RelayServiceError {
public:
    explicit ShareError(QString code, std::optional<int> status = std::nullopt,
                        std::optional<QString> message = std::nullopt)
        : RelayServiceError("ShareError", std::move(code), status, std::move(message)) {}
};

class ShareNetworkError : public ShareError, public RelayNetworkFailure {
public:
    explicit ShareNetworkError(QString message)
        : ShareError(QStringLiteral("network"), std::nullopt, message) {}
};

// One complete reply of the web service.
struct RelayResponse {
    int status = 0;
    QByteArray body;
    std::optional<QString> contentType; // "type/subtype", lower case, no parameters
    std::optional<QString> location;    // the Location header as sent

    // The body as strict UTF-8 JSON; none when it is not.
    std::optional<nlohmann::ordered_json> json() const;
    // The body's "code" when it is a JSON object with a string "code".
    std::optional<QString> code() const;
    // "text/html", or without a content type a body that looks like HTML.
    bool isHtml() const;
};

// True when the first byte that is not a blank (tab, line feed, carriage return, space) after an
// optional UTF-8 byte-order mark is "<", looking no further than index 511.
bool looksLikeHtml(QByteArrayView body);

// The web-service base of a relay address: ws -> http, wss -> https, same host and port, the path
// without trailing "/". Query, fragment and user information are dropped: the base ends up in share
// links and e-mails, where a password must never travel.
QString shareHttpBase(const QUrl& relay);

// The access gateway the service may sit behind: unauthenticated visitors are sent to its sign-in host
// or shown its HTML page. Both values are deployment settings of the release client.
struct AccessGateway {
    QString domain = QStringLiteral("access.zuvo.invalid");
    QString loginPath = QStringLiteral("/access/login");
};

// Whether a reply is the gateway's login rather than the service's answer. `hasGroup` is false for
// the public release client, which cannot authenticate at all.
bool isGatewayReply(const RelayResponse& reply, bool hasGroup, const AccessGateway& gateway);

// The error a reply that the caller does not accept becomes, under each policy.
UpdateError updateErrorFor(const RelayResponse& reply, bool hasGroup, const AccessGateway& gateway);
// A 503 of the e-mail endpoint means the service cannot send e-mail right now; anywhere else it is a
// busy service like any other server error.
enum class ShareEndpoint { other, email };
ShareError shareErrorFor(const RelayResponse& reply, ShareEndpoint endpoint = ShareEndpoint::other);

// One HTTP client, used for every request of one operation and closed when that operation ends: the
// destructor drops whatever is still open.
// Connections it keeps alive are dropped once no request has used them for the idle time-out.
class RelayHttpClient {
public:
    explicit RelayHttpClient(Millis idleTimeout, std::shared_ptr<TimerSource> timers = nullptr);
    ~RelayHttpClient();
    RelayHttpClient(const RelayHttpClient&) = delete;
    RelayHttpClient& operator=(const RelayHttpClient&) = delete;

    // Aborts every request still open and lets the connections go.
    void close();
    bool isClosed() const { return !m_manager; }
    QNetworkAccessManager* manager() const { return m_manager; }
    Millis idleTimeout() const { return m_idleTimeout; }
    TimerSource& timers() const { return *m_timers; }

    // A request starts or ends on this client (the idle time counts while none is open).
    void requestStarted();
    void requestEnded();

private:
    QPointer<QNetworkAccessManager> m_manager;
    Millis m_idleTimeout;
    std::shared_ptr<TimerSource> m_timers;
    int m_open = 0;
    Subscription m_idle;
};

struct RelaySendOptions {
    std::optional<QByteArray> body;             // sent as application/octet-stream
    std::optional<nlohmann::ordered_json> json; // sent as compact UTF-8 JSON
    qint64 maxBody = 1'048'576;                 // reply cap in bytes
    std::optional<Millis> timeout;              // default: the policy's
};

class RelayHttp {
public:
    using ErrorFactory = std::function<std::exception_ptr(const QString& code, std::optional<int> status,
                                                          std::optional<QString> message)>;
    using NetworkErrorFactory = std::function<std::exception_ptr(const QString& message)>;
    using Request = std::function<QCoro::Task<RelayResponse>()>;

    RelayHttp(std::vector<Millis> retryDelays, Millis defaultTimeout, std::optional<QString> bearerToken,
              ErrorFactory error, NetworkErrorFactory networkError, Millis clientIdle = Millis(15'000),
              std::shared_ptr<TimerSource> timers = nullptr);

    // Release lists and install codes: waits of 1 and 3 s, 20 s per request, UpdateError.
    static RelayHttp update(std::optional<QString> bearerToken, const WebTiming& timing = {});
    // Share links: waits of 1, 2, 4 and 8 s, 120 s per request, ShareError.
    static RelayHttp share(std::optional<QString> bearerToken, const WebTiming& timing = {});

    const std::vector<Millis>& retryDelays() const { return m_retryDelays; }
    Millis defaultTimeout() const { return m_defaultTimeout; }
    const std::optional<QString>& bearerToken() const { return m_bearerToken; }

    std::unique_ptr<RelayHttpClient> client() const;

    // One request; gives the reply whatever its status. Throws the policy's network error on a timeout
    // or a transport failure and its "bad_response" error when the body passes the cap. The policy must
    // outlive the task.
    QCoro::Task<RelayResponse> send(RelayHttpClient& client, QByteArray method, QUrl uri,
                                    RelaySendOptions options = {}) const;

    // Runs `request` until a reply below 500 or of 507 comes, or the tries run out, waiting the retry
    // delays in between; network failures are tried again too. A completed `cancelled` stops it with the
    // policy's "cancelled" error before a try, after a network failure and during a wait.
    QCoro::Task<RelayResponse> retry(Request request,
                                     std::optional<Completion<bool>> cancelled = std::nullopt) const;

    // The policy's error, ready to throw.
    std::exception_ptr error(const QString& code, std::optional<int> status = std::nullopt,
                             std::optional<QString> message = std::nullopt) const;
    std::exception_ptr networkError(const QString& message) const;

private:
    std::vector<Millis> m_retryDelays;
    Millis m_defaultTimeout;
    std::optional<QString> m_bearerToken;
    ErrorFactory m_error;
    NetworkErrorFactory m_networkError;
    Millis m_clientIdle;
    std::shared_ptr<TimerSource> m_timers; // never none
};

} // namespace zuvo
