#pragma once

// Plain records shared by the protocol core and the layers above it.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "zuvo_core/src/events.h"

namespace zuvo {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects taken from a JSON text. What this system writes nests a few
// levels; a value nested far deeper would overflow the stack when copied or compared (both recurse).
inline constexpr int kMaxJsonDepth = 64;

// The JSON value of a UTF-8 text, or none when the text is not JSON or nests deeper than
// kMaxJsonDepth. Every JSON text that comes from outside the process is read through here.
std::optional<Json> parseJsonText(QByteArrayView text);
std::optional<Json> parseJsonText(const QString& text);

enum class DeviceKind { phone, tv, mac };
QString deviceKindWord(DeviceKind kind);
// Matches only the exact lower-case words "phone", "tv", "mac".
std::optional<DeviceKind> deviceKindTryParse(const Json& value);
std::optional<DeviceKind> deviceKindTryParse(const QString& value);
QString toString(DeviceKind kind); // "DeviceKind.mac"

struct DeviceInfo {
    QString id;
    QString name;
    DeviceKind kind = DeviceKind::phone;

    Json toJson() const; // {"id","name","kind"} in that order
    DeviceInfo copyWith(const QString& newName) const { return {id, newName, kind}; }
    bool operator==(const DeviceInfo&) const = default;
    QString toString() const;
};

struct Peer {
    DeviceInfo device;
    bool online = false;
    bool pushable = false;
    bool self = false;
    bool operator==(const Peer&) const = default;
    QString toString() const;
};

enum class ConnectionStatus {
    offline,
    noGroup,
    connecting,
    online,
    waitingToRetry,
    replaced,
    unauthorized,
    enrollmentClosed,
    tooManyDevices,
    groupDeleted,
};
// Statuses from `replaced` on end the connection loop and are not retried.
inline bool isTerminal(ConnectionStatus s) {
    return static_cast<int>(s) >= 5;
}
QString toString(ConnectionStatus s);

enum class TransferDirection { incoming, outgoing };
enum class TransferPath { relay, lan, p2p };
QString transferPathWord(TransferPath p); // "relay", "lan", "p2p"
QString toString(TransferDirection d);
QString toString(TransferPath p);

enum class TransferState { waking, offering, pending, transferring, finishing, retrying, completed, failed };
QString toString(TransferState s);

enum class TransferFailureReason {
    offline,
    unreachable,
    noResponse,
    notInGroup,
    disconnected,
    replay,
    stale,
    busy,
    noSpace,
    invalid,
    user,
    timeout,
    outOfOrder,
    io,
    declined,
    unanswered,
};
QString toString(TransferFailureReason r);
// The code word of a reason in "reject"/"cancel", or none for reasons that have no wire word.
std::optional<QString> failureWireWord(TransferFailureReason r);
// The word a "cancel" message carries when a transfer is cancelled for this reason.
QString failureCancelWord(TransferFailureReason r);
std::optional<TransferFailureReason> failureFromWire(const Json& word);
std::optional<TransferFailureReason> failureFromWire(const QString& word);

struct TransferFile {
    QString name;
    std::int64_t size = 0;
    QString mime;
    std::optional<QString> path;
    std::optional<std::int64_t> mtime; // ms since the epoch
    bool operator==(const TransferFile&) const = default;
};

struct TransferProgress {
    std::int64_t bytesDone = 0;
    std::int64_t totalBytes = 0;
    int fileIndex = 0;
    TransferState state = TransferState::offering;
    TransferPath path = TransferPath::relay;
    int attempt = 1;
    bool operator==(const TransferProgress&) const = default;
    QString toString() const;
};

// Closed family: TransferSucceeded (paths) or TransferFailed (reason, byPeer).
struct TransferResult {
    bool succeeded = false;
    QStringList paths;
    TransferFailureReason reason = TransferFailureReason::invalid;
    bool byPeer = false;

    static TransferResult success(QStringList paths = {}) { return {true, std::move(paths), {}, false}; }
    static TransferResult failure(TransferFailureReason reason, bool byPeer = false) {
        return {false, {}, reason, byPeer};
    }
    bool operator==(const TransferResult& o) const {
        return succeeded == o.succeeded &&
               (succeeded ? paths == o.paths : (reason == o.reason && byPeer == o.byPeer));
    }
    QString toString() const;
};

// Where a resumed send stands before its receiver answers: the bytes that the receiver acknowledged
// under the attempt that the send resumes, and the file those bytes reach into.
struct HeldPosition {
    std::int64_t bytes = 0;
    int fileIndex = 0;
    bool operator==(const HeldPosition&) const = default;
};

struct TransferOptions {
    std::optional<int> peerVersion;
    std::int64_t skippedBytes = 0;
};

// One incoming or outgoing transfer. Owned by the node; everyone else reads it, follows its progress
// and may cancel it. Only its owner changes it, through the `TransferHandle` that made it.
class Transfer {
public:
    using CancelFn = std::function<QCoro::Task<void>()>;

    using Options = TransferOptions;

    const QString& id() const { return m_id; }
    std::optional<int> peerVersion() const { return m_peerVersion; }
    const QString& peerId() const { return m_peerId; }
    const QString& peerName() const { return m_peerName; }
    TransferDirection direction() const { return m_direction; }
    const std::vector<TransferFile>& files() const { return m_files; }
    std::int64_t total() const { return m_total; }
    const TransferProgress& progress() const { return m_progress; }
    AsyncStream<TransferProgress>& progressStream() { return m_stream; }
    Completion<TransferResult> result() const { return m_result; }
    bool isFinished() const { return m_result.isCompleted(); }
    int attempt() const { return m_attempt; }
    const QString& attemptId() const { return m_attemptId; }
    TransferPath path() const { return m_path; }
    std::optional<TransferPath> finalPath() const { return m_finalPath; }
    const std::optional<QString>& resumeOf() const { return m_resumeOf; }
    bool flattened() const { return m_flattened; }
    const std::optional<QString>& acceptedAttempt() const { return m_acceptedAttempt; }

    // Completes at once when finished; otherwise runs the owner's cancel.
    QCoro::Task<void> cancel();

    QString toString() const;

private:
    friend class TransferHandle;
    static std::shared_ptr<Transfer> internal(TransferDirection direction, std::vector<TransferFile> files,
                                              QString id, CancelFn cancel, QString peerId, QString peerName,
                                              std::optional<QString> resumeOf, Options options = {});
    // Updates are ignored once the transfer has finished.
    void internalProgress(std::int64_t bytes, int fileIndex, TransferState state);
    void internalPath(TransferPath path);
    void internalFinish(const TransferResult& result);
    void internalFlattened(bool flattened) { m_flattened = flattened; }
    void internalAccepted(const QString& attemptId) { m_acceptedAttempt = attemptId; }
    // Set by the sending side for each new attempt.
    void internalAttempt(int attempt, const QString& attemptId) {
        m_attempt = attempt;
        m_attemptId = attemptId;
    }
    void internalPeerVersion(int version) { m_peerVersion = version; }
    void internalResumeOf(std::optional<QString> resumeOf) { m_resumeOf = std::move(resumeOf); }

    Transfer() = default;
    void report(const TransferProgress& p);

    QString m_id;
    std::optional<int> m_peerVersion;
    QString m_peerId;
    QString m_peerName;
    TransferDirection m_direction = TransferDirection::outgoing;
    std::vector<TransferFile> m_files;
    std::int64_t m_total = 0;
    CancelFn m_cancel;
    TransferProgress m_progress;
    AsyncStream<TransferProgress> m_stream;
    Completion<TransferResult> m_result;
    int m_attempt = 1;
    QString m_attemptId;
    TransferPath m_path = TransferPath::relay;
    std::optional<TransferPath> m_finalPath;
    std::optional<QString> m_resumeOf;
    bool m_flattened = false;
    std::optional<QString> m_acceptedAttempt;
};

using TransferPtr = std::shared_ptr<Transfer>;

// The owner's hold on a transfer it made: the one way to change it. Everyone else gets the transfer.
class TransferHandle {
public:
    TransferHandle() = default;
    static TransferHandle create(TransferDirection direction, std::vector<TransferFile> files, QString id,
                                 Transfer::CancelFn cancel, QString peerId, QString peerName,
                                 std::optional<QString> resumeOf, TransferOptions options = {}) {
        TransferHandle h;
        h.m_transfer =
            Transfer::internal(direction, std::move(files), std::move(id), std::move(cancel),
                               std::move(peerId), std::move(peerName), std::move(resumeOf), options);
        return h;
    }

    const TransferPtr& transfer() const { return m_transfer; }
    Transfer* operator->() const { return m_transfer.get(); }

    void setProgress(std::int64_t bytes, int fileIndex, TransferState state) {
        m_transfer->internalProgress(bytes, fileIndex, state);
    }
    void setPath(TransferPath path) { m_transfer->internalPath(path); }
    void finish(const TransferResult& result) { m_transfer->internalFinish(result); }
    void setFlattened(bool flattened) { m_transfer->internalFlattened(flattened); }
    void setAccepted(const QString& attemptId) { m_transfer->internalAccepted(attemptId); }
    void setAttempt(int attempt, const QString& attemptId) {
        m_transfer->internalAttempt(attempt, attemptId);
    }
    void setPeerVersion(int version) { m_transfer->internalPeerVersion(version); }
    void setResumeOf(std::optional<QString> resumeOf) { m_transfer->internalResumeOf(std::move(resumeOf)); }

private:
    TransferPtr m_transfer;
};

struct ZuvoSnapshot {
    DeviceInfo self;
    bool paired = false;
    ConnectionStatus status = ConnectionStatus::offline;
    std::vector<Peer> peers;
    std::vector<TransferPtr> transfers;
};

// The node's string key-value storage. `read` gives none for an absent key or a non-text value;
// `write` of none removes the key; both complete when done.
class ZuvoStorage {
public:
    virtual ~ZuvoStorage() = default;
    virtual QCoro::Task<std::optional<QString>> read(const QString& key) = 0;
    virtual QCoro::Task<void> write(const QString& key, std::optional<QString> value) = 0;
    // The value under `key` is there but does not decode. A storage that keeps a file sets the file
    // aside for the user and reports it, as for a file that does not parse, and drops the value.
    virtual QCoro::Task<void> damaged(const QString& key) { co_return; }
};

// A storage in memory, for tests and tools that keep nothing.
class MemoryStorage : public ZuvoStorage {
public:
    QCoro::Task<std::optional<QString>> read(const QString& key) override;
    QCoro::Task<void> write(const QString& key, std::optional<QString> value) override;
    std::map<QString, QString> values;
};

} // namespace zuvo
