#pragma once

// The inside of a node, for the core's own parts only (the application and the tools use node.h): the
// identity, group keys, roster, the relay connection and the routing of everything that arrives on it,
// and the operations that pairing, offers and the two transfer sides need of each other.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include "zuvo_core/src/config.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/node.h"
#include "zuvo_core/src/node_join.h"
#include "zuvo_core/src/outgoing_file.h"
#include "zuvo_core/src/socket.h"

namespace zuvo {

struct IncomingOffer;
class GroupDeletions;
class IncomingSide;
class OutgoingSide;
class TransferRoute;
class UpdateClient;
class ShareClient;
class ZuvoNode;

// The node's copy of the group's device list. Entries are kept whole (members we do not know travel
// along unchanged).
struct Roster {
    std::int64_t ver = 0;
    Json devices = Json::array();
    // Compact JSON of the device list; two lists are the same when these texts are equal.
    std::string canonical() const { return devices.dump(); }
};

// Reads a device list by the roster rules: objects with a hex id and a text name, first of each id wins.
// None when `devices` is not a list.
std::optional<Json> rosterDevices(const Json& devices);

// The node's state and operations behind `ZuvoNode`. A QObject so that the core's waits can hold it
// weakly (QPointer) and its timers and connections end with it.
class NodeCore : public QObject {
public:
    using Keys = std::shared_ptr<const GroupKeys>;
    using Change = std::function<Json(const Json& devices)>;
    using RouteFactory = std::function<std::shared_ptr<TransferRoute>(const QString& peerId)>;

    NodeCore(std::shared_ptr<ZuvoConfig> config, std::shared_ptr<ZuvoStorage> storage);
    ~NodeCore() override;

    // ---- What ZuvoNode shows (see node.h) ----
    QCoro::Task<void> init(DeviceKind kind, const QString& name);
    // A stored value that does not decode: logged, and set aside by the storage.
    QCoro::Task<void> reportDamaged(const QString& key);
    const DeviceInfo& self() const;
    std::optional<QString> groupId() const;
    bool paired() const { return bool(m_keys); }
    ConnectionStatus status() const { return m_status; }
    ZuvoSnapshot snapshot() const;
    const ZuvoConfig& config() const { return *m_config; }
    std::shared_ptr<UpdateClient> updates() const; // update.cpp
    std::shared_ptr<ShareClient> shares() const;   // share.cpp
    AsyncStream<ZuvoSnapshot>& snapshots() { return m_snapshots; }
    AsyncStream<TransferPtr>& incoming() { return m_incoming; }
    AsyncStream<std::shared_ptr<IncomingOffer>>& offers() { return m_offers; }
    SyncStream<bool>& changes() { return m_changes; }
    void connectRelay();
    QCoro::Task<void> disconnectRelay();
    int failedConnects() const { return m_failedConnects; }
    QCoro::Task<void> dispose();
    bool isDisposed() const { return m_disposed; }
    std::vector<Peer> peers() const;
    QString nameOf(const QString& deviceId) const;
    QCoro::Task<void> rename(const QString& name);
    QCoro::Task<void> resetGroup();
    QCoro::Task<bool> deleteGroupEverywhere();
    QCoro::Task<void> setAskFirst(const QSet<QString>& devices);
    const QSet<QString>& askFirst() const { return m_askFirst; }
    void setPushToken(std::optional<QString> token);
    const QSet<QString>& onlineDevices() const { return m_online; }
    const QSet<QString>& pushableDevices() const { return m_pushable; }
    JoinSession beginJoinDisplay();
    QCoro::Task<JoinResult> joinFromScan(QString text);
    TransferPtr send(const QString& peerId, std::vector<OutgoingFile> files, std::optional<QString> resumeOf,
                     HeldPosition held);

    // ---- For the other parts of the core ----
    std::shared_ptr<ZuvoConfig> configPtr() const { return m_config; }
    std::shared_ptr<ZuvoStorage> storagePtr() const { return m_storage; }
    const std::optional<Roster>& roster() const { return m_roster; }
    void emitChange();
    void setStatus(ConnectionStatus status);
    QCoro::Task<bool> waitUntil(std::function<bool()> condition, Millis limit,
                                std::function<bool()> abort = {});
    QCoro::Task<bool> ensureOnline(Millis limit);
    // The relay socket is open and has said hello.
    bool relayOnline() const { return m_socket && m_status == ConnectionStatus::online; }
    bool sendText(const QString& text);
    bool sendBinary(const QByteArray& recipient, const QByteArray& payload);
    // A binary message framed where its payload is written, while online (see
    // RelayConnection::binaryEnvelope): its envelope, and sending it once closed.
    std::optional<ws::Envelope> binaryEnvelope(const QByteArray& recipient, qsizetype size);
    bool sendFrame(const QByteArray& frame);
    bool sendControl(const QString& recipient, const Json& message);
    // A barrier: completes once the relay has forwarded everything sent before (or after `limit`).
    QCoro::Task<void> drain(Millis limit = std::chrono::seconds(3));
    QString basePath() const;
    void checkInit() const;
    const QByteArray& ownId() const { return m_ownId; }
    Keys keys() const { return m_keys; }
    // The way to `peerId` that a new attempt or incoming transfer starts on: the relay, unless a test
    // has put another factory in place.
    std::shared_ptr<TransferRoute> routeTo(const QString& peerId);
    void setRouteFactory(RouteFactory factory) { m_routeFactory = std::move(factory); }
    // A control message from a group member (sealed frames arrive here once opened) and a data frame.
    void controlDispatch(const QString& sender, const Json& object);
    void dataFrame(const QString& sender, const DataHeader& header, const QByteArray& frame);

    // Roster changes: the completion gives true once an accepted roster contains the change, false when
    // the group was dropped first ("group reset").
    Completion<bool> mutate(Change change);
    Completion<bool> addDevice(const DeviceInfo& device);
    Json ensureSelf(const Json& devices) const;
    bool rosterHasSelf() const;
    QCoro::Task<void> adoptGroup(const QByteArray& secret);
    QCoro::Task<void> forgetGroup();
    QCoro::Task<void> groupDeleted(Keys keys);

    // Deletions of earlier groups that the relay has not confirmed yet.
    GroupDeletions& deletions() { return *m_deletions; }

    // The two transfer sides: sends with their attempts, and offers with incoming transfers.
    OutgoingSide& outgoing() { return *m_outSide; }
    IncomingSide& incomingSide();

    // The wait before pass n + 1 after n failed passes: 1, 2, 4, 8, then 10 units, plus r * 20 %.
    static Millis backoffFor(int n, Millis unit, double r);

private:
    struct PendingMutation {
        Change change;
        Completion<bool> completion;
    };

    QCoro::Task<void> connectionLoop(std::uint64_t generation);
    QCoro::Task<RelayOutcome> runSocket(std::uint64_t generation, Keys keys,
                                        std::shared_ptr<RelayConnection> connection);
    Millis backoff(int n) const;
    void wakeBackoff();
    // The relay socket is gone; `finalize` (a disconnect or a lost group) ends every send and asked offer.
    void socketGone(bool finalize);
    void peerOffline(const QString& peerId);
    void handleRoster(const Json& ver, const Json& blob, const Keys& keys);
    void handleRelayError(const QString& code, const Json& message, const Keys& keys);
    void handleBinary(const QByteArray& sender, const QByteArray& payload, const Keys& keys);
    void handleHello(const Json& msg, const Keys& keys);
    void setSets(const Json& online, const Json& push);

    // Roster.
    QCoro::Task<void> acceptRoster(const Json& ver, const Json& blob, Keys keys);
    void pump();
    void dropMutations();
    void clearInflight();
    void sendPushState();
    QCoro::Task<void> writeKey(const QString& key, std::optional<QString> value);

    std::shared_ptr<ZuvoConfig> m_config;
    std::shared_ptr<ZuvoStorage> m_storage;
    std::optional<DeviceInfo> m_self;
    QByteArray m_ownId;
    Keys m_keys;
    std::optional<Roster> m_roster;
    ConnectionStatus m_status = ConnectionStatus::offline;
    QSet<QString> m_online;
    QSet<QString> m_pushable;
    bool m_wantsConnection = false;
    std::uint64_t m_generation = 0;
    bool m_loopRunning = false;
    std::shared_ptr<RelayConnection> m_socket;
    std::shared_ptr<Waker> m_backoffWaker;
    int m_failedConnects = 0;
    std::optional<QString> m_pushToken;
    bool m_pushEnabled = false;
    std::deque<PendingMutation> m_mutations;
    std::optional<std::int64_t> m_inflightVersion;
    QTimer m_inflightTimer;
    QSet<QString> m_askFirst;
    AsyncStream<ZuvoSnapshot> m_snapshots;
    AsyncStream<TransferPtr> m_incoming;
    AsyncStream<std::shared_ptr<IncomingOffer>> m_offers;
    SyncStream<bool> m_changes;
    bool m_disposed = false;
    bool m_snapshotScheduled = false;
    RouteFactory m_routeFactory;
    std::unique_ptr<OutgoingSide> m_outSide;
    std::shared_ptr<IncomingSide> m_inSide;
    std::unique_ptr<GroupDeletions> m_deletions;
};

// The core behind a node, for the core's parts and their tests.
NodeCore& nodeCore(ZuvoNode& node);

} // namespace zuvo
