#pragma once

// The background receive path: a phone or TV woken by a push message runs the application without
// screens, lets it connect and receive, keeps the platform's ongoing notification up to date, posts
// one notification per received transfer, and stops as soon as nothing more is to be expected.
// The native service and push layer are reached through two named method channels.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

#include <qcoro/qcorotask.h>

#include "zuvo/app/controller.h"
#include "zuvo/app/environment.h"
#include "zuvo/app/native.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/model.h"

namespace zuvo {

// ---- Channels to the native side ----

// A failure the native side of a channel reported for a call.
class PlatformError : public ZuvoError {
public:
    using ZuvoError::ZuvoError;
};

// A named channel to the native side: calls out with an argument and a reply, and one handler for the
// calls that come in. Values are JSON values (maps keep their key order).
class MethodChannel {
public:
    // Answers a call from the native side; throwing fails that call only.
    using Handler = std::function<Json(const QString& method, const Json& argument)>;

    virtual ~MethodChannel() = default;
    // Fails with PlatformError when the native side reports a failure.
    virtual QCoro::Task<Json> invoke(QString method, Json argument) = 0;
    virtual void setHandler(Handler handler) = 0;
};

inline constexpr const char* kPushServiceChannel = "ex.zuvo.app/push_service";
inline constexpr const char* kPushChannel = "ex.zuvo.app/push";

// The state of the native push service, as the native side reports it.
struct BackgroundReceive {
    bool running = false;
    bool yielding = false;
    bool active = false;
    std::optional<QString> from;
    std::optional<QString> name;
    std::int64_t done = 0;
    std::int64_t total = 0;

    bool operator==(const BackgroundReceive&) const = default;
    // Reads the map of a "service" call; FormatError for a text or number field of another type.
    static BackgroundReceive fromMap(const Json& map);
};
std::size_t qHash(const BackgroundReceive& state, std::size_t seed = 0);

// The native push layer.
class PushPlatform {
public:
    virtual ~PushPlatform() = default;
    // The device's push token; none when the platform has none.
    virtual QCoro::Task<std::optional<QString>> token() = 0;
    AsyncStream<BackgroundReceive>& serviceStates() { return m_serviceStates; }
    AsyncStream<QString>& tokenChanges() { return m_tokenChanges; }

protected:
    AsyncStream<BackgroundReceive> m_serviceStates;
    AsyncStream<QString> m_tokenChanges;
};

// The push layer over its channel; installs its handler when made.
class MethodChannelPushPlatform : public PushPlatform {
public:
    explicit MethodChannelPushPlatform(std::shared_ptr<MethodChannel> channel);
    // An empty text, no value or a platform failure give none; other failures pass on.
    QCoro::Task<std::optional<QString>> token() override;

private:
    std::shared_ptr<MethodChannel> m_channel;
};

// The push service of a background run: hands the platform's token to the node when notifications
// are allowed, and clears it when they are not.
class BackgroundPushService : public PushService {
public:
    using Permission = std::function<QCoro::Task<PermissionState>()>;
    BackgroundPushService(std::shared_ptr<PushPlatform> platform, Permission permission);

    QCoro::Task<void> start(ZuvoNode& node) override;
    QCoro::Task<void> onPaired() override;
    QCoro::Task<void> onUnpaired() override;
    QCoro::Task<void> dispose() override;

private:
    std::shared_ptr<PushPlatform> m_platform;
    Permission m_permission;
};

// The answer to "ready".
struct ReadyReply {
    std::int64_t wake = 0;
    bool yieldRequested = false;
    // A null reply reads as an empty map; FormatError for a wake that is not a number.
    static ReadyReply parse(const Json& reply);
};

// The native service hosting a background run.
class ServiceHost {
public:
    virtual ~ServiceHost() = default;
    virtual QCoro::Task<ReadyReply> ready() = 0;
    // Shows the ongoing notification; failures are the caller's to ignore.
    virtual QCoro::Task<void> update(Json notification) = 0;
    // Asks to stop; true when the service may stop.
    virtual QCoro::Task<bool> requestStop(std::int64_t wake) = 0;
    virtual QCoro::Task<void> done() = 0;

    // Set by the run while it is active.
    std::function<void(std::int64_t)> onWake;
    std::function<void()> onYield;
};

// The service host over its channel; installs its handler when made.
class MethodChannelServiceHost : public ServiceHost {
public:
    explicit MethodChannelServiceHost(std::shared_ptr<MethodChannel> channel);
    QCoro::Task<ReadyReply> ready() override;
    QCoro::Task<void> update(Json notification) override;
    QCoro::Task<bool> requestStop(std::int64_t wake) override;
    QCoro::Task<void> done() override;

private:
    std::shared_ptr<MethodChannel> m_channel;
};

// ---- The run ----

// When a background run ends. Times are milliseconds of the run's clock.
class StopPolicy {
public:
    StopPolicy(std::int64_t startedAt, Millis idle = std::chrono::seconds(20),
               Millis max = std::chrono::seconds(45));

    void observe(int active, std::int64_t now, bool online, bool awaitingResume);
    bool shouldStop(std::int64_t now) const;
    // A new wake-up: the run starts over.
    void wake(std::int64_t now);
    void halt() { m_halted = true; }
    void requestYield() { m_yieldRequested = true; }

    std::int64_t startedAt() const { return m_startedAt; }
    std::optional<std::int64_t> idleSince() const { return m_idleSince; }
    bool halted() const { return m_halted; }
    bool yieldRequested() const { return m_yieldRequested; }

private:
    Millis m_idle;
    Millis m_max;
    std::int64_t m_startedAt;
    std::optional<std::int64_t> m_idleSince;
    int m_active = 0;
    bool m_awaitingResume = false;
    bool m_yieldRequested = false;
    bool m_halted = false;
};

// The ongoing notification's title: "Receiving <name> from <peer>", without the parts that are missing.
QString receivingSentence(const QString& name, const std::optional<QString>& peer);
// A notification id of a text: always the same for one text, 0 to 2^31 - 1.
int notificationId(const QString& text);

// The ongoing notification of a run: keys active, title, text, then name and from (only while
// something is received or a retry waits), done and total.
Json progressMap(const std::vector<TransferPtr>& incoming, const std::shared_ptr<IncomingRetry>& waiting,
                 ConnectionStatus status, int active);

// Lets a progress map through when it differs from the last one sent: at once when the title or the
// active flag changed, otherwise at most once per interval.
class ReportThrottle {
public:
    explicit ReportThrottle(Millis interval = std::chrono::seconds(1)) : m_interval(interval) {}
    // True when `map` should be sent now; it then counts as sent at `now`.
    bool admit(const Json& map, std::int64_t now);

private:
    Millis m_interval;
    std::optional<Json> m_last;
    std::optional<std::int64_t> m_lastAt;
};

struct BackgroundTiming {
    Millis step = std::chrono::milliseconds(500);
    Millis reportInterval = std::chrono::seconds(1);
    Millis idle = std::chrono::seconds(20);
    Millis max = std::chrono::seconds(45);
};

// Posts a system notification.
using Notifier = std::function<QCoro::Task<void>(int id, QString title, QString body)>;

// Follows the controller of a background run until the stop policy and the service agree to stop.
class BackgroundReceiver {
public:
    BackgroundReceiver(ZuvoController& controller, ServiceHost& host, Notifier notify, Clock clock,
                       BackgroundTiming timing = {});
    ~BackgroundReceiver();

    // Once. Fails when "ready" fails or its reply cannot be read.
    QCoro::Task<void> run();

    const std::optional<StopPolicy>& policy() const { return m_policy; }

private:
    void step();
    void report(ConnectionStatus status, int active);
    void onReceived(const ReceivedItem& item);
    void onNotice(const ZuvoNotice& notice);
    void flushResults();
    void post(int id, QString title, QString body);
    void endRun();

    ZuvoController& m_controller;
    ServiceHost& m_host;
    Notifier m_notify;
    Clock m_clock;
    BackgroundTiming m_timing;
    std::optional<StopPolicy> m_policy;
    std::int64_t m_wake = 0;
    std::unique_ptr<QTimer> m_timer;
    std::optional<Completion<bool>> m_phase;
    ReportThrottle m_throttle;
    std::vector<std::pair<QString, std::vector<ReceivedItem>>> m_pending;
    bool m_flushScheduled = false;
    std::vector<Subscription> m_subscriptions;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// What the background entry is given by its platform.
struct PushEntry {
    std::shared_ptr<ServiceHost> host;
    std::shared_ptr<PushPlatform> push;
    std::shared_ptr<ZuvoNative> native;
    // The launch environment as the normal start detects it.
    std::function<QCoro::Task<ZuvoEnvironment>()> detect;
    Clock clock = systemClock();
    BackgroundTiming timing;
    // Tests shorten the node's and the controller's waits.
    ZuvoController::ConfigTweak tweak;
    ControllerTiming controllerTiming;
};

// The background receive entry: a controller over a background environment, one run, and "done" in
// every case. A failure is logged as "zuvo push: background receive failed: <type>".
QCoro::Task<void> zuvoPushMain(PushEntry entry);

// The environment of a background run: the detected one with the background push service, no
// release checker, and no user to ask.
std::shared_ptr<ZuvoEnvironment> backgroundEnvironment(const ZuvoEnvironment& detected,
                                                       std::shared_ptr<PushService> pushService);

} // namespace zuvo
