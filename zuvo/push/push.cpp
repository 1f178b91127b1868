/*
 * Drives one receive run without screens, from environment detection to the final "done" sent to
 * the native side. zuvoPushMain builds a controller and hands it to a BackgroundReceiver, whose
 * step() runs on a timer and on wake or yield calls. Each step feeds the controller's state to
 * StopPolicy, sends a throttled progress map to the ServiceHost and, once the policy agrees,
 * completes the phase that run() awaits. run() then disconnects and asks the host, which may
 * refuse and start another round. Received items take a separate path: they are grouped by
 * transfer and posted as notifications.
 */
#include "zuvo/push/push.h"

#include <cxxabi.h>

#include <cmath>
#include <typeinfo>

#include <QHashFunctions>
#include <QPointer>

#include "zuvo/app/format.h"
#include "zuvo/app/log.h"
#include "zuvo_core/src/node.h"

namespace zuvo {

namespace {

// A channel number cut to an integer; none for a value that is not a number.
std::optional<std::int64_t> integerOf(const Json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // Truncation goes toward zero: 3.9 gives 3 and -3.9 gives -3. The limit of 9.2e18 lies
        // just under 2^63 (about 9.223e18), so the cast below cannot overflow. NaN needs the
        // isfinite test, because comparing it with the limit is false.
        const double d = std::trunc(value.get<double>());
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
        return std::int64_t(d);
    }
    return std::nullopt;
}

// A number member: 0 when absent or null; FormatError for anything else.
std::int64_t numberMember(const Json& map, const char* key) {
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) return 0;
    if (const auto n = integerOf(*it)) return *n;
    throw FormatError(QStringLiteral("%1 is not a number").arg(QLatin1String(key)));
}

// Lenient where numberMember is strict: a missing member, 1 or "true" all read as false, and
// nothing is thrown.
bool trueMember(const Json& map, const char* key) {
    const auto it = map.find(key);
    return it != map.end() && it->is_boolean() && it->get<bool>();
}

// An empty text is kept as a present value; absent and null give none.
std::optional<QString> textMember(const Json& map, const char* key) {
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw FormatError(QStringLiteral("%1 is not a text").arg(QLatin1String(key)));
    return QString::fromStdString(it->get<std::string>());
}

std::string text(const QString& s) {
    return s.toStdString();
}

// "a.txt" for one file, "<n> files" otherwise.
QString filesName(const std::vector<TransferFile>& files) {
    return files.size() == 1 ? files.front().name : QString::number(files.size()) + QStringLiteral(" files");
}

// The unqualified name of an exception's type, as a log line shows it.
QString typeName(const std::exception& e) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so it is released with free, which also
    // accepts the null of a failed call. The name is copied into the QString before that.
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : typeid(e).name());
    std::free(demangled);
    // Keeps what follows the last "::", so "zuvo::FormatError" becomes "FormatError".
    return name.section(QStringLiteral("::"), -1);
}

} // namespace

// ---- Channel records ----

BackgroundReceive BackgroundReceive::fromMap(const Json& map) {
    BackgroundReceive state;
    state.running = trueMember(map, "running");
    state.yielding = trueMember(map, "yielding");
    state.active = trueMember(map, "active");
    state.from = textMember(map, "from");
    state.name = textMember(map, "name");
    state.done = numberMember(map, "done");
    state.total = numberMember(map, "total");
    return state;
}

std::size_t qHash(const BackgroundReceive& s, std::size_t seed) {
    // Covers the same fields as operator==, so equal states hash alike. has_value() is mixed in
    // beside the value because none and an empty text are unequal but would otherwise feed the
    // same input.
    return qHashMulti(seed, s.running, s.yielding, s.active, s.from.has_value(), s.from.value_or(QString()),
                      s.name.has_value(), s.name.value_or(QString()), s.done, s.total);
}

ReadyReply ReadyReply::parse(const Json& reply) {
    const Json map = reply.is_null() ? Json::object() : reply;
    if (!map.is_object()) throw FormatError(QStringLiteral("the ready reply is not a map"));
    return ReadyReply{numberMember(map, "wake"), trueMember(map, "yield")};
}

// ---- The push layer ----

MethodChannelPushPlatform::MethodChannelPushPlatform(std::shared_ptr<MethodChannel> channel)
    : m_channel(std::move(channel)) {
    m_channel->setHandler([this](const QString& method, const Json& argument) -> Json {
        // A call whose argument has the wrong type is ignored and answered with null, like an
        // unknown method. A map that fromMap rejects throws out of the handler instead, so no
        // state is added to the stream.
        if (method == QLatin1String("service") && argument.is_object())
            m_serviceStates.add(BackgroundReceive::fromMap(argument));
        else if (method == QLatin1String("token") && argument.is_string())
            m_tokenChanges.add(QString::fromStdString(argument.get<std::string>()));
        return Json();
    });
}

QCoro::Task<std::optional<QString>> MethodChannelPushPlatform::token() {
    // The copy lives in the coroutine frame and keeps the channel alive across the await; nothing
    // after this line uses the object itself.
    const auto channel = m_channel;
    Json reply;
    try {
        reply = co_await channel->invoke(QStringLiteral("token"), Json());
    } catch (const PlatformError& e) {
        qCDebug(lcApp) << "no push token:" << e.what();
        co_return std::nullopt;
    }
    if (!reply.is_string() || reply.get<std::string>().empty()) co_return std::nullopt;
    co_return QString::fromStdString(reply.get<std::string>());
}

BackgroundPushService::BackgroundPushService(std::shared_ptr<PushPlatform> platform, Permission permission)
    : m_platform(std::move(platform)), m_permission(std::move(permission)) {}

// The node is held by reference across both awaits, so it must stay alive until this task ends.
// When the platform has no token, the node's current one is left as it is; only a permission other
// than granted clears it. Exceptions derived from std::exception end here in the log, so a failed
// registration does not stop the caller.
QCoro::Task<void> BackgroundPushService::start(ZuvoNode& node) {
    if (!node.paired()) co_return;
    const auto platform = m_platform;
    const auto permission = m_permission;
    try {
        auto asking = permission();
        const PermissionState state = co_await std::move(asking);
        if (state != PermissionState::granted) {
            // Without notifications a wake-up could not show anything: take the device off push.
            node.setPushToken(std::nullopt);
            co_return;
        }
        auto getting = platform->token();
        const auto token = co_await std::move(getting);
        if (token) node.setPushToken(*token);
    } catch (const std::exception& e) {
        qCDebug(lcApp) << "push registration skipped:" << e.what();
    }
}

QCoro::Task<void> BackgroundPushService::onPaired() {
    co_return;
}

QCoro::Task<void> BackgroundPushService::onUnpaired() {
    co_return;
}

QCoro::Task<void> BackgroundPushService::dispose() {
    co_return;
}

// ---- The service host ----

MethodChannelServiceHost::MethodChannelServiceHost(std::shared_ptr<MethodChannel> channel)
    : m_channel(std::move(channel)) {
    // The callbacks are looked up at the time of each call, so a run can set and clear them after
    // this handler is installed. With none set, a valid call is simply answered with null. A wake
    // without an argument counts as number 0.
    m_channel->setHandler([this](const QString& method, const Json& argument) -> Json {
        if (method == QLatin1String("wake")) {
            const auto n = argument.is_null() ? std::optional<std::int64_t>(0) : integerOf(argument);
            if (!n) throw FormatError(QStringLiteral("wake is not a number"));
            if (onWake) onWake(*n);
        } else if (method == QLatin1String("yield")) {
            if (onYield) onYield();
        }
        return Json();
    });
}

QCoro::Task<ReadyReply> MethodChannelServiceHost::ready() {
    const auto channel = m_channel;
    const Json reply = co_await channel->invoke(QStringLiteral("ready"), Json());
    co_return ReadyReply::parse(reply);
}

QCoro::Task<void> MethodChannelServiceHost::update(Json notification) {
    const auto channel = m_channel;
    co_await channel->invoke(QStringLiteral("update"), std::move(notification));
}

QCoro::Task<bool> MethodChannelServiceHost::requestStop(std::int64_t wake) {
    const auto channel = m_channel;
    Json argument = Json::object();
    argument["wake"] = wake;
    const Json reply = co_await channel->invoke(QStringLiteral("stop"), std::move(argument));
    // No answer is consent.
    co_return !(reply.is_boolean() && !reply.get<bool>());
}

QCoro::Task<void> MethodChannelServiceHost::done() {
    const auto channel = m_channel;
    co_await channel->invoke(QStringLiteral("done"), Json());
}

// ---- Stop policy ----

StopPolicy::StopPolicy(std::int64_t startedAt, Millis idle, Millis max)
    : m_idle(idle), m_max(max), m_startedAt(startedAt) {}

// The idle period starts when the last transfer ends, when an awaited retry ends, or at the first
// online observation with nothing active. Later idle observations leave it alone, otherwise each
// step would push the deadline away. With the default 20 s, a transfer last seen active at 10000
// and gone at 12000 gives a deadline of 32000.
void StopPolicy::observe(int active, std::int64_t now, bool online, bool awaitingResume) {
    if (active >= 1) {
        m_idleSince.reset();
    } else {
        const bool lastEnded = m_active > 0;
        const bool retryEnded = m_awaitingResume && !awaitingResume;
        if (lastEnded || retryEnded || (online && !m_idleSince)) m_idleSince = now;
    }
    // Stored last, because the comparisons above need the values of the previous observation.
    m_active = active;
    m_awaitingResume = awaitingResume;
}

// The order of the tests is the priority: a halt stops even a running transfer, a running transfer
// holds off a yield, and a yield overrides a waiting retry. While a retry is awaited neither time
// limit applies. With the defaults and a start at 0, a run that never gets online stops at 45000,
// while one first seen online and idle at 3000 stops at 23000.
bool StopPolicy::shouldStop(std::int64_t now) const {
    if (m_halted) return true;
    if (m_active >= 1) return false;
    if (m_yieldRequested) return true;
    if (m_awaitingResume) return false;
    const std::int64_t deadline = m_idleSince ? *m_idleSince + m_idle.count() : m_startedAt + m_max.count();
    return now >= deadline;
}

void StopPolicy::wake(std::int64_t now) {
    m_startedAt = now;
    // An idle period that has not begun stays unset, so the longer limit from the new start
    // applies until the run is online. A halt or a requested yield remains in force.
    if (m_idleSince) m_idleSince = now;
}

// ---- Texts and reports ----

QString receivingSentence(const QString& name, const std::optional<QString>& peer) {
    if (!name.isEmpty())
        return QStringLiteral("Receiving ") + name + (peer ? QStringLiteral(" from ") + *peer : QString());
    return peer ? QStringLiteral("Receiving from ") + *peer : QStringLiteral("Receiving files");
}

int notificationId(const QString& textToHash) {
    // FNV-1a over the UTF-8 bytes: stable across runs and processes, unlike a seeded hash.
    std::uint32_t hash = 2166136261u;
    for (const char byte : textToHash.toUtf8()) {
        // The cast keeps bytes from 0x80 up from being sign-extended, which would flip the upper
        // 24 bits of the hash. The multiplication wraps modulo 2^32 by design.
        hash ^= std::uint8_t(byte);
        hash *= 16777619u;
    }
    // Clearing the top bit keeps the id non-negative: "a" hashes to 0xe40c292c and gives
    // 0x640c292c, which is 1678518572.
    return int(hash & 0x7fffffffu);
}

Json progressMap(const std::vector<TransferPtr>& incoming, const std::shared_ptr<IncomingRetry>& waiting,
                 ConnectionStatus status, int active) {
    Json map = Json::object();
    // A waiting retry is shown only when no transfer is listed. Every branch must set title,
    // active and text, because ReportThrottle reads these keys from a const map, where a missing
    // key is not allowed.
    if (incoming.empty() && waiting) {
        const auto& t = waiting->transfer;
        const QString name = filesName(t->files());
        map["active"] = false;
        map["title"] = text(receivingSentence(name, t->peerName()));
        map["text"] = "Connection lost. Trying again.";
        map["name"] = text(name);
        map["from"] = text(t->peerName());
        map["done"] = t->progress().bytesDone;
        map["total"] = t->total();
        return map;
    }
    if (incoming.empty()) {
        // The count can still be at least 1 with no incoming transfer listed; the text then speaks
        // of saving.
        map["active"] = active >= 1;
        map["title"] = "Receiving files";
        map["text"] = active >= 1                          ? "Saving to Downloads"
                      : status == ConnectionStatus::online ? "Waiting for files"
                                                           : "Connecting";
        map["done"] = 0;
        map["total"] = 0;
        return map;
    }
    std::vector<TransferFile> files;
    std::int64_t done = 0, total = 0;
    std::optional<QString> sender = incoming.front()->peerName();
    for (const auto& t : incoming) {
        files.insert(files.end(), t->files().begin(), t->files().end());
        done += t->progress().bytesDone;
        total += t->total();
        // Peers are compared by id, not by name. One differing peer drops the sender: one file
        // from one peer and two from another give "Receiving 3 files" and a null "from", with the
        // byte counts added up.
        if (t->peerId() != incoming.front()->peerId()) sender.reset();
    }
    const QString name = filesName(files);
    map["active"] = true;
    map["title"] = text(receivingSentence(name, sender));
    map["text"] = text(formatProgress(done, total));
    map["name"] = text(name);
    map["from"] = sender ? Json(text(*sender)) : Json();
    map["done"] = done;
    map["total"] = total;
    return map;
}

bool ReportThrottle::admit(const Json& map, std::int64_t now) {
    const auto same = [&](const char* key) { return m_last && (*m_last)[key] == map[key]; };
    // A change in done or total alone does not count; it has to show in the formatted text.
    if (same("title") && same("active") && same("text")) return false;
    const bool changed = !m_last || !same("title") || !same("active");
    // With an interval of 1000 and a map sent at 5000, a new text is refused at 5500 and let
    // through at 6000. A refusal leaves m_last untouched, so the next map is still compared with
    // the one last sent.
    if (!changed && m_lastAt && now - *m_lastAt < m_interval.count()) return false;
    m_last = map;
    m_lastAt = now;
    return true;
}

// ---- The receiver ----

BackgroundReceiver::BackgroundReceiver(ZuvoController& controller, ServiceHost& host, Notifier notify,
                                       Clock clock, BackgroundTiming timing)
    : m_controller(controller), m_host(host), m_notify(std::move(notify)), m_clock(std::move(clock)),
      m_timing(timing), m_throttle(timing.reportInterval) {}

BackgroundReceiver::~BackgroundReceiver() {
    *m_alive = false;
    // The host can outlive the receiver, and both callbacks capture this.
    m_host.onWake = nullptr;
    m_host.onYield = nullptr;
}

QCoro::Task<void> BackgroundReceiver::run() {
    // m_policy is filled once "ready" has been answered and is not cleared afterwards, so it
    // doubles as the mark of a run.
    if (m_policy) throw StateError("a background receiver runs once");
    const ReadyReply ready = co_await m_host.ready();
    m_wake = ready.wake;
    // Must precede the callbacks below, which dereference m_policy. The time limits count from the
    // answer to "ready", not from construction.
    m_policy.emplace(m_clock(), m_timing.idle, m_timing.max);
    if (ready.yieldRequested) m_policy->requestYield();

    std::weak_ptr<bool> alive = m_alive;
    m_host.onWake = [this, alive](std::int64_t n) {
        if (alive.expired()) return;
        // Keeps the highest number, so a late 5 after a 7 leaves 7 for requestStop.
        m_wake = std::max(m_wake, n);
        m_policy->wake(m_clock());
        step();
    };
    m_host.onYield = [this, alive] {
        if (alive.expired()) return;
        m_policy->requestYield();
        step();
    };
    m_subscriptions.push_back(
        m_controller.received().listen([this](const ReceivedItem& i) { onReceived(i); }));
    m_subscriptions.push_back(m_controller.notices().listen([this](const ZuvoNotice& n) { onNotice(n); }));

    std::exception_ptr failure;
    try {
        while (true) {
            Completion<bool> phase;
            // m_phase and phase are two handles to one completion: step() completes it and this
            // coroutine waits on it. It has to be set before step() is called, which does nothing
            // without an open phase. Once completed, it also turns steps from wake or yield calls
            // into no-ops during the disconnect and the stop request.
            m_phase = phase;
            m_timer = std::make_unique<QTimer>();
            QObject::connect(m_timer.get(), &QTimer::timeout, [this] { step(); });
            m_timer->start(m_timing.step);
            step();
            co_await phase;
            m_timer.reset();
            co_await m_controller.node().disconnect();
            const bool stop = co_await m_host.requestStop(m_wake);
            if (stop) break;
            // The service wants the run to go on: it starts over, online again.
            m_policy->wake(m_clock());
            m_controller.connectWhenAllowed();
        }
    } catch (...) {
        // Kept rather than rethrown here, so that endRun() follows on both the normal and the
        // failing path.
        failure = std::current_exception();
    }
    endRun();
    if (failure) std::rethrow_exception(failure);
}

void BackgroundReceiver::endRun() {
    m_timer.reset();
    m_host.onWake = nullptr;
    m_host.onYield = nullptr;
    for (auto& subscription : m_subscriptions)
        subscription.cancel();
    // Items may still wait for the flush posted to the event loop, which is skipped if the
    // receiver is gone by then. Flushing here gets them out; a later flush finds nothing pending.
    flushResults();
}

void BackgroundReceiver::step() {
    if (!m_phase || m_phase->isCompleted()) return;
    const ConnectionStatus status = m_controller.status();
    // Being unpaired or in a terminal status cannot be waited out, so the policy halts for good,
    // even over an active transfer.
    if (!m_controller.paired() || isTerminal(status)) m_policy->halt();
    const int active = m_controller.receiving();
    const std::int64_t now = m_clock();
    // Comes before shouldStop so that the decision rests on the current state, including a
    // transfer that has just begun.
    m_policy->observe(active, now, status == ConnectionStatus::online, m_controller.awaitingResume());
    report(status, active);
    if (m_policy->shouldStop(now)) m_phase->complete(true);
}

void BackgroundReceiver::report(ConnectionStatus status, int active) {
    std::vector<TransferPtr> incoming;
    for (const auto& t : m_controller.transfers())
        if (t->direction() == TransferDirection::incoming) incoming.push_back(t);
    const auto retries = m_controller.incomingRetries();
    // Only the first retry is offered for display, even when several wait.
    const Json map = progressMap(incoming, retries.empty() ? nullptr : retries.front(), status, active);
    if (!m_throttle.admit(map, m_clock())) return;
    // The lambda captures nothing and takes its data as parameters: those are copied into the
    // coroutine frame, while captures would die with the temporary lambda at the first suspension.
    // The host is passed as a plain pointer and must outlive the call. A failed update still
    // counts as sent for the throttle.
    spawn(
        [](ServiceHost* host, Json notification) -> QCoro::Task<void> {
            try {
                co_await host->update(std::move(notification));
            } catch (const std::exception& e) {
                qCDebug(lcApp) << "the ongoing notification was not updated:" << e.what();
            }
        }(&m_host, map),
        "background progress");
}

void BackgroundReceiver::onReceived(const ReceivedItem& item) {
    // The part before the first slash groups the items: "t1/0" and "t1/1" both belong to "t1", and
    // an id without a slash is its own group. The pending list keeps groups in order of arrival.
    const QString key = item.id.section(u'/', 0, 0);
    auto it = std::find_if(m_pending.begin(), m_pending.end(), [&](const auto& p) { return p.first == key; });
    if (it == m_pending.end())
        m_pending.emplace_back(key, std::vector<ReceivedItem>{item});
    else
        it->second.push_back(item);
    if (m_flushScheduled) return;
    m_flushScheduled = true;
    std::weak_ptr<bool> alive = m_alive;
    // The items of one transfer arrive together: one notification after the current event.
    postToLoop([this, alive] {
        if (!alive.expired()) flushResults();
    });
}

void BackgroundReceiver::flushResults() {
    m_flushScheduled = false;
    // The list is emptied before anything is posted, so an item that arrives later starts a new
    // group and schedules its own flush.
    const auto pending = std::exchange(m_pending, {});
    for (const auto& [key, items] : pending) {
        const QString name =
            items.size() == 1 ? items.front().name : QString::number(items.size()) + QStringLiteral(" files");
        // The id comes from the transfer's key, so items of one transfer that land in separate
        // flushes share an id. Sender and location are taken from the first item of the group.
        post(notificationId(key),
             QStringLiteral("Received ") + name + QStringLiteral(" from ") + items.front().from,
             QStringLiteral("In ") + items.front().location);
    }
}

void BackgroundReceiver::onNotice(const ZuvoNotice& notice) {
    // Notices that are not errors are dropped. The id is derived from the text, so a repeated
    // error uses the same one.
    if (notice.error) post(notificationId(notice.text), notice.text, QString());
}

void BackgroundReceiver::post(int id, QString title, QString body) {
    // The notifier is copied into the coroutine, so posting can finish after the receiver is gone.
    spawn(
        [](Notifier notify, int n, QString t, QString b) -> QCoro::Task<void> {
            try {
                co_await notify(n, std::move(t), std::move(b));
            } catch (const std::exception& e) {
                qCDebug(lcApp) << "a notification was not posted:" << e.what();
            }
        }(m_notify, id, std::move(title), std::move(body)),
        "notification");
}

// ---- The entry ----

std::shared_ptr<ZuvoEnvironment> backgroundEnvironment(const ZuvoEnvironment& detected,
                                                       std::shared_ptr<PushService> pushService) {
    // Works on a copy, so the detected environment keeps its own services and flags.
    auto env = std::make_shared<ZuvoEnvironment>(detected);
    env->pushService = std::move(pushService);
    env->updateChecker = nullptr;
    env->foregroundApp = false;
    return env;
}

QCoro::Task<void> zuvoPushMain(PushEntry entry) {
    // Declared outside the try block so that it can be disposed after a failure. The receiver
    // lives inside the block and is therefore destroyed first, as it holds a reference to the
    // controller.
    std::unique_ptr<ZuvoController> controller;
    try {
        const auto native = entry.native ? entry.native : ZuvoNative::instance();
        auto detecting = entry.detect();
        const ZuvoEnvironment detected = co_await std::move(detecting);
        auto service = std::make_shared<BackgroundPushService>(
            entry.push, [native] { return native->perm(QStringLiteral("notifications")); });
        controller = std::make_unique<ZuvoController>(backgroundEnvironment(detected, service), entry.tweak);
        controller->setTiming(entry.controllerTiming);
        co_await controller->start();
        BackgroundReceiver receiver(
            *controller, *entry.host,
            [native](int id, QString title, QString body) {
                return native->notify(id, std::move(title), std::move(body));
            },
            entry.clock, entry.timing);
        co_await receiver.run();
    } catch (const std::exception& e) {
        // Logs the type alone, without the exception's message.
        qCWarning(lcApp).noquote() << QStringLiteral("zuvo push: background receive failed: ") + typeName(e);
    }
    if (controller) {
        // Disposal awaits, which C++ does not allow inside a catch handler, so it stands after the
        // block. Its own try keeps a failure here from skipping "done" below.
        try {
            co_await controller->dispose();
        } catch (const std::exception& e) {
            qCDebug(lcApp) << "disposing the background controller failed:" << e.what();
        }
    }
    try {
        // Sent last, after the controller has been disposed, and also when start or the run failed
        // with a standard exception.
        co_await entry.host->done();
    } catch (const std::exception& e) {
        qCDebug(lcApp) << "done was not delivered:" << e.what();
    }
}

} // namespace zuvo
