#pragma once

// The protocol core of one device: identity, group keys, roster, the relay connection and the routing
// of everything that arrives on it. Transfers, offers and pairing build on the operations here.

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
#include "zuvo_core/src/node_join.h"
#include "zuvo_core/src/outgoing_file.h"
#include "zuvo_core/src/socket.h"

namespace zuvo {

struct IncomingOffer;
class IncomingSide;
class OutAttempt;
class Send;
class UpdateClient;
class ShareClient;

// The node's keys in its storage; each holds a text (compact JSON, or base64 for the group secret).
inline const QString kIdentityKey = QStringLiteral("zuvo.identity");
inline const QString kGroupKey = QStringLiteral("zuvo.group");
inline const QString kRosterKey = QStringLiteral("zuvo.roster");
inline const QString kSeenKey = QStringLiteral("zuvo.seen");
inline const QString kAskFirstKey = QStringLiteral("zuvo.askFirst");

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

class ZuvoNode : public QObject {
    Q_OBJECT
public:
    using Keys = std::shared_ptr<const GroupKeys>;
    using Change = std::function<Json(const Json& devices)>;

    ZuvoNode(std::shared_ptr<ZuvoConfig> config, std::shared_ptr<ZuvoStorage> storage,
             QObject* parent = nullptr);
    ~ZuvoNode() override;

    // Loads identity, group, roster, seen offers and ask-first devices. Must complete before anything else.
    QCoro::Task<void> init(DeviceKind kind, const QString& name);

    const DeviceInfo& self() const;
    std::optional<QString> groupId() const;
    bool paired() const { return bool(m_keys); }
    ConnectionStatus status() const { return m_status; }
    ZuvoSnapshot snapshot() const;
    const ZuvoConfig& config() const { return *m_config; }
    std::shared_ptr<ZuvoConfig> configPtr() const { return m_config; }
    ZuvoStorage& storage() const { return *m_storage; }
    // The group's release and install-code client (update.cpp); none without a group.
    std::shared_ptr<UpdateClient> updates() const;
    // The group's share-link client (share.cpp); none without a group.
    std::shared_ptr<ShareClient> shares() const;

    AsyncStream<ZuvoSnapshot>& snapshots() { return m_snapshots; }
    AsyncStream<TransferPtr>& incoming() { return m_incoming; }
    AsyncStream<std::shared_ptr<IncomingOffer>>& offers() { return m_offers; }
    // Synchronous: listeners run inside the announcing call.
    SyncStream<bool>& changes() { return m_changes; }

    void connect();
    QCoro::Task<void> disconnect();
    // Connection attempts since the last "hello"; the next retry waits backoff(this).
    int failedConnects() const { return m_failedConnects; }
    QCoro::Task<void> dispose();
    bool isDisposed() const { return m_disposed; }

    // Group membership.
    std::vector<Peer> peers() const;
    QString nameOf(const QString& deviceId) const;
    QCoro::Task<void> rename(const QString& name);
    QCoro::Task<void> resetGroup();
    QCoro::Task<bool> deleteGroupEverywhere();
    QCoro::Task<void> setAskFirst(const QSet<QString>& devices);
    const QSet<QString>& askFirst() const { return m_askFirst; }
    void setPushToken(std::optional<QString> token);
    const std::optional<Roster>& roster() const { return m_roster; }
    const QSet<QString>& onlineDevices() const { return m_online; }
    const QSet<QString>& pushableDevices() const { return m_pushable; }

    // Pairing (node_join.cpp). beginJoinDisplay starts a run in which this device shows the code;
    // joinFromScan runs it as the scanning side and fails with "not a zuvo join code" for other texts.
    JoinSession beginJoinDisplay();
    QCoro::Task<JoinResult> joinFromScan(QString text);
    static bool isJoinPayload(const QString& text);

    // For the other parts of the core.
    void emitChange();
    void setStatus(ConnectionStatus status);
    QCoro::Task<bool> waitUntil(std::function<bool()> condition, Millis limit,
                                std::function<bool()> abort = {});
    QCoro::Task<bool> ensureOnline(Millis limit);
    bool sendText(const QString& text);
    bool sendBinary(const QByteArray& recipient, const QByteArray& payload);
    bool sendControl(const QString& recipient, const Json& message);
    QCoro::Task<void> drain(Millis limit = std::chrono::seconds(3));
    QString basePath() const;
    void checkInit() const;
    const QByteArray& ownId() const { return m_ownId; }
    Keys keys() const { return m_keys; }

    // Roster changes: the completion gives true once an accepted roster contains the change, false when
    // the group was dropped first ("group reset").
    Completion<bool> mutate(Change change);
    Completion<bool> addDevice(const DeviceInfo& device);
    Json ensureSelf(const Json& devices) const;
    bool rosterHasSelf() const;
    QCoro::Task<void> adoptGroup(const QByteArray& secret);
    QCoro::Task<void> forgetGroup();
    QCoro::Task<void> groupDeleted(Keys keys);

    // A finished incoming transfer, remembered so a repeated "done" can be answered with "received".
    void rememberFinishedIncoming(const QString& transferId, const QString& peerId);

    // ---- Outgoing transfers ----
    // Sends `files` to a device of the group and returns the transfer at once; attempts, retries and
    // resume run on their own. Throws StateError before `init`, ArgumentError for 0 or more than 500
    // files, for an identifier that is not another device's, and for a malformed `resumeOf`.
    TransferPtr send(const QString& peerId, std::vector<OutgoingFile> files,
                     std::optional<QString> resumeOf = std::nullopt);

private:
    struct PendingMutation {
        Change change;
        Completion<bool> completion;
    };

    QCoro::Task<void> connectionLoop(std::uint64_t generation);
    QCoro::Task<RelayOutcome> runSocket(std::uint64_t generation, Keys keys,
                                        std::shared_ptr<RelayConnection> connection);
    Millis backoff(int n) const;

public:
    // The wait before pass n + 1 after n failed passes: 1, 2, 4, 8, then 10 units, plus r * 20 %.
    static Millis backoffFor(int n, Millis unit, double r);

private:
    void wakeBackoff();
    void socketGone(bool finalize);
    void handleRoster(const Json& ver, const Json& blob, const Keys& keys);
    void handleRelayError(const QString& code, const Json& message, const Keys& keys);
    void handleBinary(const QByteArray& sender, const QByteArray& payload, const Keys& keys);
    void controlDispatch(const QString& sender, const Json& object);
    void handleHello(const Json& msg, const Keys& keys);
    void setSets(const Json& online, const Json& push);

    // Roster.
    QCoro::Task<void> acceptRoster(const Json& ver, const Json& blob, Keys keys);
    void pump();
    void dropMutations();
    void clearInflight();
    void sendPushState();
    QCoro::Task<void> writeKey(const QString& key, std::optional<QString> value);

    // The transfer side of the node. The connection code calls these at the moments the connection
    // state requires; each area keeps its own state and implementation file.
    //
    // Outgoing sends and their attempts.
    void outSocketGone(bool finalize);          // finalize: abort every send; fail attempts without a link
    void outPeerOffline(const QString& peerId); // fail attempts with that peer that have no open link
    bool outDispatch(const QString& sender, const Json& object); // true when an attempt took it
    std::vector<TransferPtr> outTransfers() const;
    // Offers that arrive, and those waiting for the user's answer.
    void offerReceived(const QString& sender, const Json& offer);
    bool offerCancelled(const QString& sender,
                        const QString& offerId); // true when an asked offer was withdrawn
    void offersSocketGone(bool finalize);        // finalize: withdraw every asked offer
    // Incoming transfers.
    void inSocketGone(bool finalize);
    void inPeerOffline(const QString& peerId);
    bool inDispatch(const QString& sender, const Json& object);
    void inDataFrame(const QString& sender, const DataHeader& header, const QByteArray& frame);
    std::vector<TransferPtr> inTransfers() const;
    QCoro::Task<void> inInit(); // prunes old staging folders

    std::shared_ptr<ZuvoConfig> m_config;
    std::shared_ptr<ZuvoStorage> m_storage;
    std::optional<DeviceInfo> m_self;
    QByteArray m_ownId;
    Keys m_keys;
    std::optional<Roster> m_roster;

public:
    // Offer identifiers and when they were first seen (ms since the epoch).
    std::map<QString, std::int64_t> seenOffers;

private:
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
    std::map<QString, std::pair<QString, std::int64_t>> m_finishedIncoming;
    QSet<QString> m_askFirst;
    AsyncStream<ZuvoSnapshot> m_snapshots;
    AsyncStream<TransferPtr> m_incoming;
    AsyncStream<std::shared_ptr<IncomingOffer>> m_offers;
    SyncStream<bool> m_changes;
    bool m_disposed = false;
    bool m_snapshotScheduled = false;

    // ---- Outgoing transfers ----
    friend class Send;
    friend class OutAttempt;
    // The running attempt of each send, by attempt identifier; the sends in start order.
    std::map<QString, std::shared_ptr<OutAttempt>> m_attempts;
    std::vector<std::shared_ptr<Send>> m_sends;
    // Buffers of the data frames that attempts keep until they are acknowledged.
    FramePool m_framePool;

    // ---- Receiving side: offer intake, asked offers and incoming transfers (node_offers.cpp,
    // node_in.cpp). Its state lives in one object so this class stays small.
    friend class IncomingSide;
    std::shared_ptr<IncomingSide> m_inSide;
    IncomingSide& inSide();
};

} // namespace zuvo
