#pragma once

// The relay Zuvo runs beside, as a library that tests start in-process, and the engine of the
// `zuvo-relay` program.
//
// Quick use
//   zuvo::relay::RelayServer relay;              // 127.0.0.1, port 0, no base path, state in memory
//   relay.listen();                              // false with errorString() on failure
//   QUrl address = relay.url();                  // ws://127.0.0.1:<port>[/base]
//
// Endpoints
//   GET <base>/g/<group>?d=<device>&v=1   group socket (Authorization: Bearer <43-char relay token>)
//   GET <base>/j/<room>                   pairing room (two sockets, single use)
//   Requests that are not WebSocket upgrades go to the HTTP handler (setHttpHandler), or get 404.
//
// Settings (settings(), change at any time; room lifetime applies to rooms opened afterwards)
//   deviceLimit (32), knownDeviceLimit (64 device ids a group stores: a new one past it is turned away
//   as too many, 4008), rosterLimit (65,536 bytes of blob text; a text message may be 16 KiB more,
//   past it the socket closes with 1009 before the text is read), roomLifetime (600 s), maxRooms (10,000),
//   outgoingFrameSize (512 KiB: longer messages from the relay go out fragmented), and the limits
//   maxMessage (8 MiB), memoryLimit (256 MiB), backlogLimit (8 MiB), headTimeout (10 s), maxHead (16 KiB),
//   and per client address (addresses, relay_address.h): open rooms (20; 503 busy), groups created per
//   hour (30; 503 busy). A quarter of maxRooms is kept for addresses that hold few rooms (relay_address.h).
//   When no room is left for a newcomer, a room of the address holding the most, more than its fair
//   share and more than the newcomer would, gives way (it expires: "bye" expired, 4004): a joined room
//   quiet for roomIdle (30 s) first, a room a device waits in only while there is no such room.
// Extensions (compression) are never negotiated. Client frames must be masked (else 1002).
//
// Test hooks
//   forceResponse(path, status, body, k)   the next k upgrades whose path (after the base) starts with
//                                          `path` answer status + body (Content-Length), then close
//   forceStalledBody(path, status, k)      same, but the announced body never arrives (socket stays open)
//   forceBadAccept(path, k)                answer 101 with a wrong Sec-WebSocket-Accept
//   setBinaryFilter(fn)                    sees every group binary (group, sender, recipient, payload
//                                          without the envelope); false drops it
//   setTextFilter(fn)                      sees every group JSON text from a device; false ignores it
//   setEnrollmentOpen(group, open)         closed: unseen devices get 403
//   setPongsPaused(paused[, group, device]) pongs queue up while paused; resuming sends them in order
//   holdBinary / releaseBinary(group, a, b) hold traffic both ways between two devices; release
//                                          forwards the held frames in order
//   abortDevice(group, device)             drop the TCP connection without a close frame
//   closeDevice(group, device, code)       close with a code
//   sendTextTo / sendBinaryTo(group, device, msg)   inject a message on a device's socket
//   dropGroupSockets(group)                abort every socket of a group
//   deleteGroup(group)                     as if a device sent "group.delete"
//   store().setFailWrites(true)            every change fails from now on, as on a full disk
//   setWakeHandler(fn)                     called with (group, sender, target) for every "wake"
//   expireRoom(room)                       "bye" expired + 4004 now
//   abortRoomSide / closeRoomSide / sendTextToRoom / sendBinaryToRoom(room, side, ...)  side 0 = first
//   log(), clearLog(), signal logged(entry) every upgrade, message and close (LogEntry below).
//     Texts keep their JSON (roster blobs shortened to "<n bytes>"), binaries their size, type and the
//     24-byte clear header of data frames; upgrades keep the request head (path, query, headers).
//
// Wait for effects with zuvo::test::waitUntil on log(), online(group) and the clients' own state.
// Inspection: online(group), pushDevices(group), roster(group), pushToken(group, device),
//   isDeleted(group), knownDevices(group).
//
// State. Group state (token bindings, tombstones, rosters, push tokens, known devices) is in the
// relay's store (relay_store.h): in memory, or with Options::dataDir in a database there. A change is
// answered only once it is stored. One that cannot be stored (a full disk, a read-only folder) is not
// made: an upgrade that would bind a new group or let in a new device answers 503
// {"code":"unavailable"}, and a roster put, push registration or group deletion closes the sender's
// socket with 1011 without an answer (the device connects again and repeats it).
//
// Everything runs on the thread's event loop; nothing here is thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "tools/relay/relay_address.h"

class QTcpSocket;

namespace zuvo::relay {

using Json = nlohmann::ordered_json;
using Millis = std::chrono::milliseconds;
struct MemoryBudget;
class RelayStore;

struct RelaySettings {
    int deviceLimit = 32;
    // Device ids a group stores (those it has let in); a new id past it gets "bye" too_many and 4008.
    int knownDeviceLimit = 64;
    qsizetype rosterLimit = 64 * 1024;
    // A text message is at most what its largest kind needs, a roster put of rosterLimit with this
    // margin for its other members; a longer one closes the socket with 1009 before it is read.
    static constexpr qsizetype kTextMargin = 16 * 1024;
    qint64 maxText() const { return qint64(rosterLimit) + kTextMargin; }
    Millis roomLifetime = std::chrono::seconds(600);
    // Pairing rooms open at once (sockets in them, not yet used up); a new room above it answers 503
    // with {"code":"busy"} unless another address holding more rooms gives one up.
    int maxRooms = 10'000;
    // A room whose two sides have both joined and sent nothing for this long may give way to a newcomer
    // when the relay's rooms are all taken.
    Millis roomIdle = std::chrono::seconds(30);
    // Messages the relay sends are split into frames of at most this size (applies to sockets opened
    // afterwards); a small value makes injected texts arrive fragmented.
    quint64 outgoingFrameSize = 512 * 1024;

    // Limits that keep any client from making the relay hold memory or sockets without bound.
    // Largest message a device may send (sockets opened afterwards); above it the socket closes with 1009.
    qint64 maxMessage = qint64(8) << 20;
    // Bytes held for all sockets together in unfinished messages, unsent frames and kept messages. One
    // group (or room) holds at most half of it, and a room side before "ready" 1 MiB (it is not read
    // from past 64 KiB). A frame that would pass a bound is refused (1008) when the socket's own group
    // holds the most; otherwise the socket holding the most gives way (1008, or dropped when it does
    // not read), so a client holding memory never makes the relay refuse another.
    qint64 memoryLimit = qint64(256) << 20;
    // A recipient with more unsent bytes than this stops the relay reading from the sockets whose
    // messages wait for it, until it is under half. The bound shrinks with the free part of the memory
    // budget (to 1 MiB at the least), so that many stopped readers never hold all of it.
    qint64 backlogLimit = qint64(8) << 20;
    // A request head must be complete within this time (sockets accepted afterwards) and this size
    // (431 above).
    Millis headTimeout = std::chrono::seconds(10);
    qsizetype maxHead = 16 * 1024;
    // What one client address may make the relay hold, and where a reverse proxy connects from.
    AddressLimits addresses;
};

// The head of one HTTP request as it arrived.
struct RequestHead {
    QByteArray method;
    QByteArray target;                                // path and query as sent
    QByteArray version;                               // "HTTP/1.1"
    QString path;                                     // full path, before the base is taken off
    QString query;                                    // without "?"
    QList<std::pair<QByteArray, QByteArray>> headers; // in order, names as sent
    qsizetype size = 0;                               // bytes of the head, blank line included
    QString client;        // the address the request is charged to (see relay_address.h)
    bool viaProxy = false; // it came from the trusted proxy, whose X-Forwarded-* headers are believed

    // First value of a header, name compared case-insensitively; empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
};

enum class Endpoint { Group, Room, Other };

// The standard reason phrase of an HTTP status ("Created" for 201, "Not Found" for 404).
const char* httpReasonPhrase(int status);

// Whether `text` is 32 bytes in their one unpadded base64url spelling (43 characters): a relay token, a
// share link's key.
bool isBase64Url32(const QByteArray& text);

struct LogEntry {
    enum class Kind { Upgrade, Text, Binary, Close };
    enum class Dir { In, Out }; // In: device to relay; Out: relay to device

    Kind kind = Kind::Text;
    Dir dir = Dir::In;
    Endpoint endpoint = Endpoint::Other;
    QString id;     // group or room identifier
    QString device; // group: the device's identifier
    int side = -1;  // room: 0 for the first socket, 1 for the second

    // Upgrade: the request and the status answered (101 for accepted).
    RequestHead request;
    int status = 0;

    // Text: the text and its JSON (null when it is not JSON). A roster "blob" is replaced by its
    // length, "<n bytes>": it is sealed, and the log never holds sealed content.
    QString text;
    Json json;

    // Binary: size of the payload (without the envelope), its first byte, the other device (recipient
    // when In, sender when Out), and for a data frame (type 2) its 24-byte clear header. The sealed rest
    // is never kept.
    QString peer;
    qsizetype size = 0;
    int type = -1;
    QByteArray dataHeader;
    bool dropped = false; // by the binary filter, or ignored (16 bytes or fewer)

    // Close: the code sent (Out) or received (In); 1006 when the connection ended without a close frame.
    int code = 0;
};

class RelayServer : public QObject {
    Q_OBJECT
public:
    struct Options {
        QHostAddress address = QHostAddress::LocalHost;
        quint16 port = 0;
        QString basePath;      // "" or "/base"; one trailing "/" is ignored
        QString dataDir;       // when set, the state lives in <dataDir>/relay.db (else in memory)
        bool syncFull = false; // flush every change to the disk before answering it (power loss)
        qint64 diskMargin = 0; // free space kept for deletions; 0: 1 % of the disk, 1 MiB to 64 MiB
        bool newStore = false; // start empty where dataDir's store is missing, empty or damaged
        bool keepLog = true;   // false: entries are only signalled (for a long-running program)
        RelaySettings settings;
    };

    explicit RelayServer(QObject* parent = nullptr);
    explicit RelayServer(Options options, QObject* parent = nullptr);
    ~RelayServer() override;

    bool listen();
    QString errorString() const;
    quint16 port() const;
    QUrl url() const;
    QString basePath() const;
    RelaySettings& settings();
    // The bytes held for all sockets against memoryLimit; the web service counts request bodies in it.
    MemoryBudget& memoryBudget();
    // The lasting state: groups here, share records, install codes and e-mail counts for the web service.
    RelayStore& store();
    // What each client address was charged (relay_address.h); the web service charges it too.
    AddressLedger& addresses();

    // Requests that are not WebSocket upgrades. The head is still unread on the socket (its length is
    // head.size); the handler answers on it. The socket deletes itself once it has disconnected.
    using HttpHandler = std::function<void(const RequestHead& head, QTcpSocket* socket)>;
    void setHttpHandler(HttpHandler handler);

    // Forced answers.
    void forceResponse(const QString& pathPrefix, int status, const QByteArray& body, int count = 1);
    void forceStalledBody(const QString& pathPrefix, int status, int count = 1);
    void forceBadAccept(const QString& pathPrefix, int count = 1);

    // Group hooks.
    using BinaryFilter = std::function<bool(const QString& group, const QString& sender,
                                            const QString& recipient, const QByteArray& payload)>;
    void setBinaryFilter(BinaryFilter filter);
    // Sees every JSON text a device sends on a group socket (not "ping"); false ignores it, as if the
    // relay never received it.
    using TextFilter = std::function<bool(const QString& group, const QString& device, const Json& message)>;
    void setTextFilter(TextFilter filter);
    void setEnrollmentOpen(const QString& group, bool open);
    void setPongsPaused(bool paused, const QString& group = {}, const QString& device = {});
    void holdBinary(const QString& group, const QString& a, const QString& b);
    void releaseBinary(const QString& group, const QString& a, const QString& b);
    bool abortDevice(const QString& group, const QString& device);
    bool closeDevice(const QString& group, const QString& device, int code);
    bool sendTextTo(const QString& group, const QString& device, const QString& text);
    bool sendBinaryTo(const QString& group, const QString& device, const QByteArray& message);
    void dropGroupSockets(const QString& group);
    // False when the deletion could not be stored.
    bool deleteGroup(const QString& group);
    using WakeHandler =
        std::function<void(const QString& group, const QString& sender, const QString& target)>;
    void setWakeHandler(WakeHandler handler);

    // Web-service requests of a group, checked as the group socket's upgrade is: 0 when the request's one
    // Authorization header carries the group's bearer token (an unknown group is bound to it, as by a
    // first upgrade), else 401 (also for two Authorization headers) or 410 with the body to answer; 503
    // {"code":"busy"} when the group is new and the client's address has created its groups this hour.
    int authorizeGroup(const QString& group, const RequestHead& head, QByteArray* body);

    // Group inspection.
    QStringList online(const QString& group) const; // sorted
    QStringList pushDevices(const QString& group) const;
    std::optional<std::pair<qint64, QString>> roster(const QString& group) const;
    std::optional<QString> pushToken(const QString& group, const QString& device) const;
    bool isDeleted(const QString& group) const;
    QStringList knownDevices(const QString& group) const;

    // Room hooks.
    bool expireRoom(const QString& room);
    bool abortRoomSide(const QString& room, int side);
    bool closeRoomSide(const QString& room, int side, int code);
    bool sendTextToRoom(const QString& room, int side, const QString& text);
    bool sendBinaryToRoom(const QString& room, int side, const QByteArray& message);
    int roomSockets(const QString& room) const;

    // Message log.
    const std::vector<LogEntry>& log() const;
    void clearLog();

Q_SIGNALS:
    void logged(const zuvo::relay::LogEntry& entry);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace zuvo::relay
