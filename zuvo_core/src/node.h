#pragma once

// One device's node: its identity, its group, the relay connection, pairing, and the files it sends
// and receives. This is what the application and the tools use; the core's own parts work on the
// node's inside (node_core.h).

#include <memory>
#include <optional>
#include <vector>

#include <QSet>
#include <QString>

#include "zuvo_core/src/config.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/node_join.h"
#include "zuvo_core/src/node_offers.h"
#include "zuvo_core/src/outgoing_file.h"

namespace zuvo {

class NodeCore;
class UpdateClient;
class ShareClient;

// The node's keys in its storage; each holds a text (compact JSON, or base64 for the group secret).
inline const QString kIdentityKey = QStringLiteral("zuvo.identity");
inline const QString kGroupKey = QStringLiteral("zuvo.group");
inline const QString kRosterKey = QStringLiteral("zuvo.roster");
inline const QString kSeenKey = QStringLiteral("zuvo.seen");
inline const QString kAskFirstKey = QStringLiteral("zuvo.askFirst");

class ZuvoNode {
public:
    ZuvoNode(std::shared_ptr<ZuvoConfig> config, std::shared_ptr<ZuvoStorage> storage);
    ~ZuvoNode();
    ZuvoNode(const ZuvoNode&) = delete;
    ZuvoNode& operator=(const ZuvoNode&) = delete;

    // Loads identity, group, roster, seen offers and ask-first devices. Must complete before anything else.
    QCoro::Task<void> init(DeviceKind kind, const QString& name);

    const DeviceInfo& self() const;
    std::optional<QString> groupId() const;
    bool paired() const;
    ConnectionStatus status() const;
    ZuvoSnapshot snapshot() const;
    const ZuvoConfig& config() const;
    // The group's release and install-code client; none without a group.
    std::shared_ptr<UpdateClient> updates() const;
    // The group's share-link client (share.cpp); none without a group.
    std::shared_ptr<ShareClient> shares() const;

    AsyncStream<ZuvoSnapshot>& snapshots();
    AsyncStream<TransferPtr>& incoming();
    AsyncStream<std::shared_ptr<IncomingOffer>>& offers();
    // Synchronous: listeners run inside the announcing call.
    SyncStream<bool>& changes();

    // Keeps the node connected to the relay (retrying with backoff) until `disconnect`.
    void connect();
    // Lets the relay forward what was sent, then closes the connection; every send and asked offer ends.
    QCoro::Task<void> disconnect();
    // Connection attempts since the last "hello".
    int failedConnects() const;
    QCoro::Task<void> dispose();
    bool isDisposed() const;

    // Group membership.
    std::vector<Peer> peers() const;
    QString nameOf(const QString& deviceId) const;
    QCoro::Task<void> rename(const QString& name);
    QCoro::Task<void> resetGroup();
    QCoro::Task<bool> deleteGroupEverywhere();
    QCoro::Task<void> setAskFirst(const QSet<QString>& devices);
    const QSet<QString>& askFirst() const;
    void setPushToken(std::optional<QString> token);
    const QSet<QString>& onlineDevices() const;
    const QSet<QString>& pushableDevices() const;

    // Pairing. beginJoinDisplay starts a run in which this device shows the code; joinFromScan runs it
    // as the scanning side and fails with "not a zuvo join code" for other texts.
    JoinSession beginJoinDisplay();
    QCoro::Task<JoinResult> joinFromScan(QString text);
    static bool isJoinPayload(const QString& text);

    // Sends `files` to a device of the group and returns the transfer at once; attempts, retries and
    // resume run on their own. `held` is where the receiver stood under `resumeOf` as far as this
    // device knows: the progress starts there and stays there until the receiver's accept names its
    // own position (lower at once when the receiver holds less). Throws StateError before `init`,
    // ArgumentError for 0 or more than 500 files, for an identifier that is not another device's, for a
    // malformed `resumeOf`, and for a `held` outside the files or without `resumeOf`.
    TransferPtr send(const QString& peerId, std::vector<OutgoingFile> files,
                     std::optional<QString> resumeOf = std::nullopt, HeldPosition held = {});

private:
    friend NodeCore& nodeCore(ZuvoNode& node);
    std::unique_ptr<NodeCore> d;
};

} // namespace zuvo
