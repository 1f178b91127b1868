#pragma once

// Inner state of RelayServer, shared by its source files (server, group endpoint, pairing rooms).

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "tools/relay/relay_server.h"
#include "tools/relay/relay_socket.h"
#include "tools/relay/relay_store.h"

namespace zuvo::relay {

// The relay's own messages (category "zuvo.relay").
Q_DECLARE_LOGGING_CATEGORY(lcRelay)

// A pairing room's identifier as bytes (the 32 hex characters of its path).
using RoomId = std::array<char, 16>;
RoomId roomIdOf(const QString& hex);

// One accepted WebSocket.
struct Conn {
    quint64 id = 0;
    std::unique_ptr<RelaySocket> socket;
    Endpoint endpoint = Endpoint::Group;
    QString key;     // group or room identifier
    QString device;  // group sockets
    QString address; // the client address what the socket stores is charged to
    int side = -1;   // room sockets
    RoomId room{};   // room sockets
    // False once the relay has started closing it, it was replaced, or it ended.
    bool active = true;
    bool relayClosed = false;         // the relay sent the close frame (or aborted it)
    quint64 binarySeq = 0;            // binary messages received so far
    std::deque<quint64> pendingPongs; // per bare "ping": binarySeq at its arrival
    // Slow readers: the senders not read from while this socket's unsent bytes are too many, and the
    // recipients this socket waits for.
    std::set<quint64> waiters;
    std::set<quint64> waitingFor;
};

// Bytes of a message the relay keeps (held or waiting in a room) count against the memory budget for
// as long as it is kept.
class KeptBytes {
public:
    KeptBytes(MemoryBudget& budget, qint64 bytes) : m_budget(&budget), m_bytes(bytes) {
        m_budget->held += bytes;
    }
    KeptBytes(KeptBytes&& other) noexcept
        : m_budget(other.m_budget), m_bytes(std::exchange(other.m_bytes, 0)) {}
    KeptBytes& operator=(KeptBytes&& other) noexcept {
        std::swap(m_budget, other.m_budget);
        std::swap(m_bytes, other.m_bytes);
        return *this;
    }
    ~KeptBytes() { m_budget->held -= m_bytes; }

private:
    MemoryBudget* m_budget;
    qint64 m_bytes;
};

struct HeldFrame {
    quint64 connId;
    quint64 seq;
    QString group;
    QString from;
    QString to;
    QByteArray message; // as the sender sent it: recipient, then payload
    std::optional<KeptBytes> kept;
};

struct Room {
    quint64 sides[2] = {0, 0}; // connection ids of the present sockets
    // On the relay's clock: the room expires then while open; a used room is remembered until then, so
    // that nobody else gets in, and forgotten afterwards.
    qint64 deadline = 0;
    quint8 joined = 0; // upgrades let in, never decreases
    QString address;   // of the client that opened it, charged while it is open
    bool ready = false;
    bool finished = false; // expired or left: nobody else gets in
    qint64 active = 0;     // on the relay's clock: when both sides were there, then the last message
    // Binaries that arrived before "ready", per sender side, and their bytes.
    struct Early {
        std::vector<std::pair<QByteArray, KeptBytes>> messages[2];
        qint64 bytes[2] = {0, 0};
    };
    std::unique_ptr<Early> early; // only while somebody waits for "ready"
};

struct Forced {
    enum class Mode { Answer, StalledBody, BadAccept };
    QString prefix;
    Mode mode = Mode::Answer;
    int status = 0;
    QByteArray body;
    int remaining = 0;
};

struct RelayServer::Impl {
    RelayServer* q;
    Options options;
    QString base; // without a trailing "/"
    QTcpServer tcpServer;
    std::shared_ptr<RelayStore> store;
    MemoryBudget budget;
    BufferPool pool;
    AddressLedger ledger{options.settings.addresses};
    AddressTally roomsByAddress; // open rooms
    QString error;
    HttpHandler httpHandler;

    std::map<quint64, std::unique_ptr<Conn>> conns;
    quint64 nextConnId = 1;

    // Group endpoint.
    std::map<QString, std::map<QString, quint64>> online; // group -> device -> connection id
    std::set<QString> enrollmentClosed;
    BinaryFilter filter;
    TextFilter textFilter;
    WakeHandler wakeHandler;
    bool pongsPausedAll = false;
    std::set<std::pair<QString, QString>> pongsPaused;     // (group, device)
    std::set<std::tuple<QString, QString, QString>> holds; // (group, lower id, higher id)
    std::vector<HeldFrame> held;                           // in arrival order

    // Pairing rooms, open or used and remembered, and their deadlines in order.
    std::map<RoomId, Room> rooms;
    std::set<std::pair<qint64, RoomId>> roomDeadlines;
    int openRooms = 0;
    int usedRooms = 0;
    int roomsForgotten = 0; // since memory was last given back to the system
    QTimer roomTimer;
    QElapsedTimer clock;

    std::vector<Forced> forced;
    std::vector<LogEntry> logEntries;

    explicit Impl(RelayServer* owner, Options opts);

    // Server side (relay_server.cpp).
    void onNewTcp();
    void onHeadData(QTcpSocket* tcp);
    void decide(QTcpSocket* tcp, RequestHead head);
    void refuse(QTcpSocket* tcp, RequestHead& head, Endpoint endpoint, const QString& key, int status,
                const QByteArray& body);
    void accept(QTcpSocket* tcp, RequestHead& head, Endpoint endpoint, const QString& key,
                const QString& device);
    bool applyForced(QTcpSocket* tcp, RequestHead& head, const QString& relPath);
    void onMessage(quint64 id, quint8 opcode, QByteArray& message);
    Conn* conn(quint64 id) const;
    void onDisconnected(Conn* c, int code);
    void record(LogEntry entry);
    void logUpgrade(const RequestHead& head, Endpoint endpoint, const QString& key, const QString& device,
                    int status);
    LogEntry entryFor(const Conn* c, LogEntry::Kind kind, LogEntry::Dir dir) const;
    // A text as it went over the socket, with its JSON when it is JSON (parsed once, by the caller).
    void logText(const Conn* c, LogEntry::Dir dir, QByteArrayView text, const Json* json);
    void logBinary(const Conn* c, LogEntry::Dir dir, const QString& peer, QByteArrayView payload,
                   bool dropped = false);
    // Whether log entries are kept or somebody listens for them (else none is made).
    bool logging() const;
    bool sendText(Conn* c, const QString& text);
    bool sendTextBytes(Conn* c, const QByteArray& bytes, const Json* json);
    bool sendJson(Conn* c, const Json& message);
    // Sends the same JSON text to each socket, written out once.
    void sendJsonToEach(const std::vector<quint64>& ids, const Json& message);
    // Queues a whole binary message, sharing its buffer.
    bool sendBinary(Conn* c, QByteArray message);
    // Slow readers: after `sender`'s message was queued for `recipient`, and after `c` wrote some bytes.
    void checkBacklog(Conn* sender, Conn* recipient);
    void onWritten(Conn* c);
    // Unsent bytes of a recipient above which its senders wait: lower as the memory budget fills.
    qint64 backlogThreshold() const;
    // Whether socket `c` may take `bytes` more of an unfinished message; makes room by shedding the
    // socket that holds the most when a bound would be passed by somebody else's holdings.
    bool admit(Conn* c, qint64 bytes);
    // Bytes the relay holds for `c`: its unfinished message, its unsent frames, what its room keeps.
    qint64 charge(const Conn* c) const;
    // The sockets of `c`'s group, or of its room.
    std::vector<Conn*> companions(const Conn* c) const;
    void shedConn(Conn* c);
    void stopWaiting(Conn* c);
    void closeConn(Conn* c, int code, const char* byeCode = nullptr);
    void abortConn(Conn* c);

    // Group endpoint (relay_group.cpp).
    // 0 when the request's one Authorization header carries the group's token (or the group is
    // unknown); else 401 (none, two, or another token) or 410. Used by the group socket and the web
    // service alike.
    int groupTokenCheck(const QString& group, const RequestHead& head, QByteArray* hash,
                        QByteArray* body) const;
    int groupDecision(const RequestHead& head, const QString& group, QString* device, QByteArray* body);
    void groupOpened(Conn* c);
    // `json` is the text parsed (null when it is not JSON).
    void groupText(Conn* c, QByteArrayView text, const Json& json);
    void groupBinary(Conn* c, QByteArray& message);
    void groupClosed(Conn* c);
    Conn* groupConn(const QString& group, const QString& device) const;
    void forwardGroupBinary(HeldFrame& frame);
    void pumpPongs(Conn* c);
    void pumpAllPongs();
    void sendPresence(const QString& group, const Conn* except);
    Json onlineList(const QString& group) const;
    Json pushList(const QString& group) const;
    void rosterPut(Conn* c, const Json& message);
    void pushRegister(Conn* c, const Json& message);
    // False when the deletion could not be stored (nothing changed).
    bool deleteGroupNow(const QString& group);
    // A change a socket asked for could not be stored: closes the socket with 1011.
    void storeFailed(Conn* c);

    // Pairing rooms (relay_room.cpp).
    int roomDecision(const QString& room, const QString& address, QByteArray* body);
    // Makes room for one more open room of `address` by expiring a room of the address holding the most
    // (AddressTally::giver): a quiet room of a joined pair, or while there is none, a room a device
    // waits in; false when no room may go.
    bool shedRoomFor(const QString& address);
    void roomOpened(Conn* c);
    void roomBinary(Conn* c, QByteArray& message);
    void roomClosed(Conn* c);
    void expireRoomNow(const RoomId& room);
    Conn* roomConn(const RoomId& room, int side) const;
    Room* findRoom(const RoomId& room);
    qint64 roomEarlyBytes(const Conn* c) const;
    // Whether a room side may take `bytes` more of a message (before "ready" it keeps little).
    bool roomMayKeep(Conn* c, qint64 bytes);
    // A room nobody may join any more: its memory goes, its record stays until its deadline.
    void finishRoom(Room& room);
    void sweepRooms();
    void armRoomTimer();
};

// The JSON of a text as the log keeps it: "blob" members become "<n bytes>".
Json redactForLog(const Json& message);

// Hands memory the relay freed back to the system (a heap keeps it otherwise).
void giveBackMemory();

inline QByteArray codeBody(const char* code) {
    return QByteArray("{\"code\":\"") + code + "\"}";
}

} // namespace zuvo::relay
