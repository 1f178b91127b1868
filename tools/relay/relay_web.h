#pragma once

// The relay's web service: plain HTTP requests that reach RelayServer through its HTTP handler.
//
//   RelayServer relay;  relay.listen();
//   RelayWeb web(relay);                       // installs itself as the relay's HTTP handler
//   web.setReleaseList(Json{{"macos", {...}}});
//   QString base = shareHttpBase(relay.url()); // http://127.0.0.1:<port>[/base]
//
// Endpoints (under the relay's base path)
//   GET  /version.json                      the release list, or 404 {"code":"not_found"} without one
//   GET  /g/<group>/update/version.json     the same list, for a group
//   POST /g/<group>/install-code            201 {"code":"123456","url":"<base>/i/123456","expires":ms}
//                                           (<base>: Settings::installBase);
//                                           429 {"code":"rate_limited"} while the group holds
//                                           installCodesPerGroup live codes, or the client's
//                                           address its AddressLimits::installCodes; when the
//                                           relay holds installCodesTotal, the oldest code of an
//                                           address holding more than the client's would is
//                                           dropped for it (else 429); expired codes are dropped;
//                                           503 {"code":"unavailable"} without an installer to
//                                           lead to
//   GET  /i/<code>                          the installer file (Settings::installerFile) as a download
//                                           under its own name while the code lives; 404
//                                           {"code":"not_found"} for a code that expired or never was
// Request bodies: a body larger than maxRequestBody answers 413 before it is read. A body that keeps
// arriving is never cut off by a fixed time (a chunk from a slow uplink takes as long as its client
// lets it, two minutes with the share client); one of which nothing arrived for bodyIdle (kBodyIdle, 30 s)
// is closed. Bodies in flight are charged to the client's address (and its wider networks,
// relay_address.h): past AddressLimits::bodies for that address, or past what it may take of a quarter
// of memoryLimit for all bodies together when no body may give way, or past the relay's memory budget
// (RelayServer::memoryBudget, shared with the sockets), the request answers 503 {"code":"busy"} before
// its body is read. The last part of the bodies' total is kept for addresses holding at most one whole
// chunk body (bodyReserve): enough of it that kReservedHolders addresses holding all they may still
// leave any other address one chunk. Only a body that stopped arriving gives way (less than bodyPace,
// 64 KiB a second, after its first bodyGrace, a second), whatever its address holds (it is of no use to
// its client): the largest one of the address holding the most is dropped. A body counts from its head
// until the request is answered or its client goes. Answers count in the same budget while the
// client has not taken them: a body in memory until the socket has written it, a file body
// (WebResponse::file) for the one piece of it in memory at a time (kAnswerPiece), the head until it is
// written. An answer larger than kSmallAnswer that would take the budget past memoryLimit is answered 503
// {"code":"busy"} instead (with the answer's own headers). A client that does not read thus holds at most one
// piece of a file, and its charge goes when it reads or goes. Group requests carry "Authorization: Bearer
// <relay token>", checked like the group socket's upgrade (RelayServer::authorizeGroup): 401
// {"code":"unauthorized"} for a missing, malformed or other token or for two Authorization headers, 410
// {"code":"group_deleted"} for a deleted group, and an unknown group is bound to the token it first shows
// (507 {"code":"quota"} when that cannot be stored). A change that cannot be stored is answered 507
// {"code":"quota"} (an install code too). A group that is not 32 lower-case hex characters answers 400; an
// unknown path 404; a known path with another method 405. Further endpoints are added with `route`.
//
// Test hooks
//   forceResponse(prefix, response, k)  the next k requests whose path (after the base) starts with
//                                       `prefix` get `response` (any status, headers and body, or a
//                                       head whose body never comes, or no answer at all)
//   requests(), clearRequests(), signal requested(entry)   every request: method, path, headers, the
//                                       body's size (never the body itself) and the status answered
//   installCodes(group)                 the codes handed out, oldest first
//   delayAnswers(method, d)             answers to requests of that method leave `d` after the request
//                                       was read (so that several stay open at once)
//   holdAnswers(prefix), releaseHeld()  requests whose path starts with `prefix` wait unanswered until
//                                       released; then each is answered as it would have been
//   openRequests(method), peakOpen(method), resetPeaks()   requests whose head has arrived and that
//                                       are not answered yet, now and at most since the last reset
//
// Everything runs on the thread's event loop; nothing here is thread-safe.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QString>
#include <QTimer>

#include "tools/relay/relay_server.h"
#include "zuvo_core/src/events.h"

class QFile;
class QTcpSocket;

namespace zuvo::relay {

using Headers = QList<std::pair<QByteArray, QByteArray>>;

struct WebRequest {
    RequestHead head;
    QString path;     // after the base path, without the query
    QStringList args; // the pattern's captures (for group routes the first is the group)
    QByteArray body;
};

struct WebResponse {
    int status = 200;
    Headers headers; // sent as given; Content-Type application/json is added for a body without one
    QByteArray body;
    // A body read from this open file instead, piece by piece as the client takes it, so that a large
    // answer holds one piece in memory at a time (its length is the file's size when it is answered).
    std::shared_ptr<QFile> file;
    bool stall = false;  // send the head (announcing the body's length) and never the body
    bool silent = false; // read the request and never answer

    static WebResponse json(int status, const Json& body);
    static WebResponse code(int status, const char* codeWord); // {"code":"<word>"}
};

struct WebLogEntry {
    QByteArray method;
    QString path; // after the base path, without the query
    Headers headers;
    qsizetype bodySize = 0;
    int status = 0; // 0 when no answer was sent
};

struct IssuedInstallCode {
    QString code;
    QString url;
    std::int64_t expires = 0;
    QString address; // the client's that asked for it
};

class RelayWeb : public QObject {
    Q_OBJECT
public:
    // How much of a file body is read into memory at a time.
    static constexpr qint64 kAnswerPiece = 64 * 1024;
    // Answers of at most this many bytes (head and body: the service's own statuses and code words) are
    // sent even past the memory limit, and counted.
    static constexpr qint64 kSmallAnswer = 4 * 1024;

    // A share chunk as a device seals it (4 MiB and its tag): the largest body an upload sends.
    static constexpr qint64 kChunkBody = 4'194'304 + 16;
    // The bodies' reserve keeps a whole chunk body for this many addresses holding none: fewer addresses
    // holding all they may still leave an honest client its next chunk.
    static constexpr int kReservedHolders = 7;
    // A body of which nothing arrived this long is closed.
    static constexpr std::chrono::milliseconds kBodyIdle = std::chrono::seconds(30);

    struct Settings {
        qint64 maxRequestBody = 8 * 1024 * 1024; // larger bodies answer 413
        std::chrono::milliseconds bodyIdle = kBodyIdle;
        // A refused body still on its way is read and dropped this long before its connection is closed.
        std::chrono::milliseconds refusedBodyWait = std::chrono::seconds(10);
        // A body arrives at a normal pace when, after its first bodyGrace, at least bodyPace bytes a
        // second of it came; only one that does not may give way to another.
        std::chrono::milliseconds bodyGrace = std::chrono::seconds(1);
        qint64 bodyPace = 64 * 1024;
        std::chrono::milliseconds installCodeLifetime = std::chrono::minutes(10);
        // Where install links point. Empty: the scheme and host the device asked with (from the trusted
        // proxy, its X-Forwarded-Host and X-Forwarded-Proto), else the relay's own web address unless it
        // listens on a wildcard address (then 400 {"code":"bad_request"}).
        QString installBase;
        // The TV installer that /i/<code> hands out, read at every request. Empty, or while the file is
        // missing: no install code is issued (503), as it would lead nowhere.
        QString installerFile;
        int installCodesPerGroup = 10;
        int installCodesTotal = 10'000;
        // A file holding the release list, read at every request (so it can be replaced while the relay
        // runs); when it is missing, both release endpoints answer 404. Empty: the list given to
        // setReleaseList.
        QString releaseFile;
        Clock clock = systemClock();
        bool keepLog = true; // false: requests are only signalled (for a long-running program)
    };

    explicit RelayWeb(RelayServer& relay, QObject* parent = nullptr);
    ~RelayWeb() override;

    Settings& settings() { return m_settings; }
    RelayServer& relay() { return m_relay; }

    // Whether the memory budget can take this many more bytes now.
    bool fitsInMemory(qint64 bytes) const;
    // Whether an answer that holds this many bytes in memory may be made now (else it is "busy").
    bool canAnswer(qint64 bytes) const;

    // The release list served on both release endpoints; none answers 404.
    void setReleaseList(std::optional<Json> list);

    // Adds an endpoint: `pattern` is matched against the whole path after the base. With `groupAuth`
    // the first capture is the group, checked (hex, token, deletion) before the handler runs.
    using Handler = std::function<WebResponse(const WebRequest& request)>;
    void route(const QByteArray& method, const QString& pattern, bool groupAuth, Handler handler);
    // An endpoint that answers later, without holding up the event loop: the handler calls `reply` once
    // (at once or from a later event). A reply after the client or the service has gone is dropped.
    using Reply = std::function<void(WebResponse response)>;
    using AsyncHandler = std::function<void(const WebRequest& request, Reply reply)>;
    void routeAsync(const QByteArray& method, const QString& pattern, bool groupAuth, AsyncHandler handler);

    void forceResponse(const QString& pathPrefix, WebResponse response, int count = 1);

    const std::vector<WebLogEntry>& requests() const { return m_log; }
    void clearRequests() { m_log.clear(); }
    // The group's live codes, oldest first.
    std::vector<IssuedInstallCode> installCodes(const QString& group) const;
    // Drops every expired install code (also done on a timer and before each new code).
    void purgeInstallCodes();

    void delayAnswers(const QByteArray& method, std::chrono::milliseconds delay);
    void holdAnswers(const QString& pathPrefix) { m_holdPrefixes << pathPrefix; }
    // Stops holding and answers every held request whose client still waits.
    void releaseHeld();
    int heldCount() const { return int(m_held.size()); }
    int openRequests(const QByteArray& method) const;
    int peakOpen(const QByteArray& method) const;
    void resetPeaks() { m_peakOpen.clear(); }

Q_SIGNALS:
    void requested(const zuvo::relay::WebLogEntry& entry);

private:
    struct Route {
        QByteArray method;
        QRegularExpression pattern;
        bool groupAuth = false;
        AsyncHandler handler;
    };
    struct Forced {
        QString prefix;
        WebResponse response;
        int remaining = 0;
    };

    void onRequest(const RequestHead& head, QTcpSocket* socket);
    void dispatch(QTcpSocket* socket, WebRequest request);
    void answer(const WebRequest& request, const Reply& reply);
    // `unreadBody`: bytes of a refused body still to come, dropped as they arrive before the close.
    void respond(QTcpSocket* socket, const WebRequest& request, const WebResponse& response,
                 qint64 unreadBody = 0);
    void respondAfterDelay(QTcpSocket* socket, const WebRequest& request, const WebResponse& response);
    WebResponse releaseList() const;
    WebResponse issueInstallCode(const QString& group, const RequestHead& head);
    // Charges a body of `bytes` to the client's address, making room among the bodies of others when
    // all of them together would pass their bound; false when it is refused.
    bool admitBody(QTcpSocket* socket, const QString& address, qint64 bytes);
    WebResponse installer(const QString& code);
    bool hasInstaller() const;

    RelayServer& m_relay;
    Settings m_settings;
    std::optional<Json> m_releases;
    std::vector<Route> m_routes;
    std::vector<Forced> m_forced;
    QStringList m_holdPrefixes;
    std::vector<std::pair<QPointer<QTcpSocket>, WebRequest>> m_held;
    std::vector<WebLogEntry> m_log;
    std::map<QByteArray, std::chrono::milliseconds> m_answerDelay;
    std::map<QTcpSocket*, QByteArray> m_open; // requests read and not answered, by socket
    // Their bodies' bytes, taken from the memory budget and charged to the client's address.
    struct Reserved {
        qint64 bytes = 0;
        QString address;
        qint64 since = 0;    // when its head arrived, on m_clock
        qint64 headSize = 0; // the head is still unread on the socket, before the body
    };
    // Whether a body came slower than bodyPace after its first bodyGrace.
    bool behindPace(QTcpSocket* socket, const Reserved& body) const;
    // The part of all bodies together (`all` bytes) kept for small holders: at least what the limits'
    // percents give; unless those keep none, a small holder may hold a whole chunk body, and the reserve
    // holds that for kReservedHolders addresses (at most half of all).
    TotalReserve bodyReserve(qint64 all) const;
    QElapsedTimer m_clock;
    std::map<QTcpSocket*, Reserved> m_reserved;
    AddressTally m_bodies;
    // Answers the client has not taken yet, by socket.
    struct Outgoing {
        qint64 charge = 0;           // bytes taken from the memory budget for it now
        std::shared_ptr<QFile> file; // a file body with bytes still to send
        qint64 fileLeft = 0;
        qint64 pieceCharge = 0; // held while the file is being sent: the head and one piece
        bool closeWhenSent = false;
    };
    std::map<QTcpSocket*, Outgoing> m_outgoing;
    QTimer* m_purge = nullptr;
    std::map<QByteArray, int> m_peakOpen;
    void opened(QTcpSocket* socket, const QByteArray& method);
    void closed(QTcpSocket* socket);
    // Sends the next piece of a file body once the socket has written the last, and brings the answer's
    // charge in line with what is still held; closes the connection once the whole answer is out.
    void pumpAnswer(QTcpSocket* socket);
    void dropAnswer(QTcpSocket* socket);
};

} // namespace zuvo::relay
