#pragma once

// The application's hub: it owns the device's node for the life of the process, builds its
// configuration, follows its snapshots, incoming transfers and offers, keeps the lists the screens
// show, raises notices and offers the screens one operation for everything they may change.

#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QSet>
#include <QString>

#include "zuvo/app/environment.h"
#include "zuvo/app/offer_queue.h"
#include "zuvo/app/received.h"
#include "zuvo_core/src/node.h"
#include "zuvo_core/src/node_offers.h"
#include "zuvo_core/src/outgoing_file.h"

namespace zuvo {

// A one-line message for the user.
struct ZuvoNotice {
    QString text;
    bool error = false;
    bool operator==(const ZuvoNotice&) const = default;
};

// How another device of the group shows in the device lists.
enum class DeviceState {
    // Online at the relay.
    ready,
    // Offline, but a push message can wake it.
    asleep,
    // Neither.
    offline,
};

struct DeviceEntry {
    DeviceInfo device;
    DeviceState state = DeviceState::offline;
    bool operator==(const DeviceEntry&) const = default;
};

// The application's lifecycle states, as the lifecycle binder passes them on.
enum class LifecycleState { resumed, inactive, hidden, paused, detached };

// A failed outgoing transfer kept for "Send again".
struct FailedSend {
    TransferPtr transfer;
    QString peerId;
    std::vector<OutgoingFile> files;
    // The failure: reason and whether the peer caused it.
    TransferResult failure;
    // Whether the files can still be read; absent means always.
    std::function<QCoro::Task<bool>()> available;
    // The transfer a new send resumes from.
    QString resumeOf;
    // Where the receiver stood under `resumeOf` when the send failed, as far as this device knows;
    // the start when the failure made the receiver drop what it had.
    HeldPosition held;

    // Whether the files can still be read: true without a check, false when the check fails.
    QCoro::Task<bool> checkAvailable() const;
};

// The answer of a yes/no operation; false when it fails, at once or later (logged with `what`).
QCoro::Task<bool> answerOrFalse(std::function<QCoro::Task<bool>()> operation, const char* what);

// Whether a send that failed this way may be offered for sending again.
bool canSendAgain(const TransferResult& failure);

// How often the controller's own waits read the configured clock. Waits end by the clock, so one that
// a test moves by hand, or one that jumped while the machine slept, is seen within this interval.
struct ControllerTiming {
    Millis clockCheck = std::chrono::seconds(1);
};

// The node configuration of the application: the relay, the incoming folder, the peer-to-peer
// provider and the can-ask answer are fixed; whether direct links and local-network links are allowed
// is asked anew at every decision.
class AppZuvoConfig : public ZuvoConfig {
public:
    AppZuvoConfig(QUrl relay, QString incomingDir, std::shared_ptr<DirectLinkProvider> provider,
                  std::function<bool()> askEnabled, std::function<bool()> directLinks,
                  std::function<bool()> lan);

    bool directLinks() const override { return m_directLinks && m_directLinks(); }
    bool lan() const override { return m_lan && m_lan(); }

private:
    std::function<bool()> m_directLinks;
    std::function<bool()> m_lan;
};

class ZuvoController : public QObject, public OfferSource {
    Q_OBJECT
public:
    // Lets tests shorten the node's timers; the application passes none.
    using ConfigTweak = std::function<void(AppZuvoConfig&)>;

    // The direct-transfer setting's key below "app.".
    static constexpr const char* kDirectTransferKey = "directTransfer";
    // Flags are stored below "app.flag.".
    static constexpr const char* kFlagPrefix = "flag.";
    // How long a failed incoming transfer waits for its sender to resume it.
    static constexpr Millis kIncomingRetryWait = std::chrono::seconds(630);
    // Entries of the incoming folder older than this are removed at start.
    static constexpr Millis kIncomingMaxAge = std::chrono::seconds(3600);

    explicit ZuvoController(std::shared_ptr<const ZuvoEnvironment> environment, ConfigTweak tweak = {},
                            QObject* parent = nullptr);
    ~ZuvoController() override;

    // Before `start`: how often waits read the clock.
    void setTiming(ControllerTiming timing) { m_timing = timing; }

    // ---- Life cycle ----
    // Reads the settings, creates and initialises the node, subscribes to it, loads the history,
    // starts the push service, connects when paired and schedules a release check. Call once: a
    // second call fails without touching the first.
    QCoro::Task<void> start();
    // Called with every lifecycle change; only `resumed` acts, and only once started.
    void handleLifecycle(LifecycleState state);
    // Ends subscriptions, node, push service, retry timers and streams; once. Nothing is told or
    // emitted afterwards.
    QCoro::Task<void> dispose();

    // ---- Read-only views ----
    const ZuvoEnvironment& environment() const { return *m_environment; }
    // The node; StateError before `start` created it.
    ZuvoNode& node() const;
    bool hasNode() const { return bool(m_node); }
    bool started() const { return m_started; }
    bool disposed() const { return m_disposed; }
    int receiving() const { return m_receiving; }
    bool directTransfer() const { return m_directTransfer; }

    ZuvoSnapshot snapshot() const;
    DeviceInfo self() const;
    ConnectionStatus status() const;
    bool paired() const;
    std::vector<TransferPtr> transfers() const;
    DeviceKind selfKind() const { return deviceKindOf(m_environment->shell); }
    QString statusText() const;
    // The other devices of the group in roster order, with their state.
    std::vector<DeviceEntry> devices() const;
    // Newest first.
    const std::vector<ReceivedItem>& history() const;
    std::vector<std::shared_ptr<IncomingOffer>> openOffers() const override { return m_openOffers; }
    // Follows `changed`.
    Subscription listenChanges(std::function<void()> listener) override;
    std::vector<std::shared_ptr<FailedSend>> failedSends() const { return m_failedSends; }
    std::vector<std::shared_ptr<IncomingRetry>> incomingRetries() const { return m_incomingRetries; }
    bool hasActiveTransfers() const;
    bool awaitingResume() const { return !m_incomingRetries.empty(); }

    // ---- Streams ----
    AsyncStream<ReceivedItem>& received() { return m_received; }
    AsyncStream<ZuvoNotice>& notices() { return m_notices; }
    AsyncStream<std::shared_ptr<IncomingOffer>>& offers() { return m_offers; }
    AsyncStream<MissedOffer>& missedOffers() { return m_missedOffers; }

    // ---- Operations for the screens ----
    // Connects when the node holds a group; nothing otherwise. What a shell does on its own (back in
    // the foreground, a wake-up, a background run) leaves a connection the relay gave to another process
    // of this device there: taking it back would end that process's connection in turn, and each would
    // take it back from the other whenever it woke.
    void connectWhenAllowed();
    // The user's "Reconnect" (and the Mac's window opened): connects even after another process of this
    // device took the connection.
    void reconnect();
    JoinSession beginJoinDisplay();
    QCoro::Task<JoinResult> joinFromScan(QString text);
    QCoro::Task<void> rename(QString name);
    QCoro::Task<void> resetThisDevice();
    QCoro::Task<bool> deleteGroupEverywhere();
    bool acceptsAutomatically(const QString& peerId) const;
    QCoro::Task<void> setAcceptAutomatically(QString peerId, bool accept);
    // Takes effect at once (the next direct-link decision sees it), then is stored; the new value is
    // kept even when storing fails.
    QCoro::Task<void> setDirectTransfer(bool on);
    // True only when the stored flag is the boolean true.
    QCoro::Task<bool> flag(QString name);
    QCoro::Task<void> setFlag(QString name);
    QCoro::Task<void> removeFromList(ReceivedItem item);
    QCoro::Task<bool> open(ReceivedItem item);

    // ---- Sending ----
    // Starts sending `files` to the peer and returns the transfer at once; its end becomes a notice
    // and, for a failure that sending again can fix, a failed send. Fails as the node's send fails.
    // `held` is where the receiver stood under `resumeOf` (the node's send).
    TransferPtr sendFiles(const QString& peerId, std::vector<OutgoingFile> files,
                          std::function<QCoro::Task<bool>()> available = {},
                          std::optional<QString> resumeOf = std::nullopt, HeldPosition held = {});
    // Takes the entry off the list and sends its files again, resuming where the receiver stopped;
    // null (with a notice) when the files cannot be read any more.
    QCoro::Task<TransferPtr> sendAgain(std::shared_ptr<FailedSend> entry);
    void dismissFailed(const std::shared_ptr<FailedSend>& entry);

    // ---- Receiving ----
    // The user gives up waiting for the sender; its next resumption is refused once.
    void cancelIncomingRetry(const std::shared_ptr<IncomingRetry>& retry);
    // Removes entries of the incoming folder older than an hour, the staging folder excepted; stops
    // silently at the first failure.
    QCoro::Task<void> cleanIncoming();
    // The modification times (ms since the epoch) the resume manifest of a staged transfer holds, one
    // per file, none where a file has none; empty when the core cannot read the manifest.
    static std::vector<std::optional<std::int64_t>> readMtimes(const QString& incomingDir,
                                                               const QString& transferId);

    // ---- Lists kept by the sending and receiving steps ----
    void keepFailedSend(std::shared_ptr<FailedSend> entry);
    void keepIncomingRetry(std::shared_ptr<IncomingRetry> retry);

Q_SIGNALS:
    // Something the screens can see has changed; never after `dispose`.
    void changed();

private:
    void notify();
    void notice(ZuvoNotice notice);
    void onSnapshot(const ZuvoSnapshot& snapshot);
    // The node's incoming transfers and offers.
    void onIncoming(const TransferPtr& transfer);
    QCoro::Task<void> receiveCounted(TransferPtr transfer);
    QCoro::Task<void> receive(TransferPtr transfer);
    QCoro::Task<void> deliverReceived(TransferPtr transfer, QStringList paths,
                                      std::vector<std::optional<std::int64_t>> mtimes);
    void waitForResume(const TransferPtr& transfer);
    void retryExpired(const std::shared_ptr<IncomingRetry>& retry);
    void dropRetry(const std::shared_ptr<IncomingRetry>& retry);
    void onOffer(const std::shared_ptr<IncomingOffer>& offer);
    QCoro::Task<void> followOffer(std::shared_ptr<IncomingOffer> offer);
    void missedOffer(const MissedOffer& record);
    QCoro::Task<void> followSend(TransferPtr transfer, QString peerId, std::vector<OutgoingFile> files,
                                 std::function<QCoro::Task<bool>()> available,
                                 std::shared_ptr<std::optional<QString>> noted,
                                 std::shared_ptr<Subscription> progress);
    std::int64_t now() const;
    void clearRetries();
    QCoro::Task<void> reloadHistory();
    void checkReleasesIfDue();
    // The node's web-service client for its group, none without one.
    std::shared_ptr<UpdateClient> groupUpdateClient() const;

    std::shared_ptr<const ZuvoEnvironment> m_environment;
    ConfigTweak m_tweak;
    ControllerTiming m_timing;
    std::unique_ptr<ZuvoNode> m_node;
    bool m_started = false;
    bool m_disposed = false;
    bool m_wasPaired = false;
    int m_receiving = 0;
    std::vector<Subscription> m_subscriptions;
    AsyncStream<ReceivedItem> m_received;
    AsyncStream<ZuvoNotice> m_notices;
    bool m_directTransfer = true;
    std::vector<std::shared_ptr<IncomingOffer>> m_openOffers;
    AsyncStream<std::shared_ptr<IncomingOffer>> m_offers;
    AsyncStream<MissedOffer> m_missedOffers;
    std::vector<std::shared_ptr<FailedSend>> m_failedSends;
    std::vector<std::shared_ptr<IncomingRetry>> m_incomingRetries;
    QSet<QString> m_refusedResumes;
};

// The client the install screens ask for codes: the node's group client once the controller has
// started and holds a group, none otherwise (asked anew at every request).
UpdateClientProvider installCodeClientOf(const ZuvoController& controller);

} // namespace zuvo
