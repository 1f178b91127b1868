/*
 * Takes one device node from creation to disposal and turns its events into lists, streams and the
 * `changed` signal for the screens. `start` builds the configuration and the node, subscribes to
 * it and only then connects; `dispose` cuts the subscriptions before it ends the node. Views and
 * operations that need the node reach it through `node()`, which throws until `start` has created
 * it. Coroutines keep their own copy of the environment pointer and, where they use members after
 * a wait, a QPointer to the controller, because it may be destroyed while they are suspended.
 */
#include "zuvo/app/controller.h"

#include <QPointer>

#include "zuvo/app/messages.h"
#include "zuvo_core/src/cipher_pool.h"
#include "zuvo_core/src/errors.h"

namespace zuvo {

// An empty function for direct or local-network links counts as a refusal, because the overrides
// test it before calling it.
AppZuvoConfig::AppZuvoConfig(QUrl relayUrl, QString incomingFolder,
                             std::shared_ptr<DirectLinkProvider> provider, std::function<bool()> canAsk,
                             std::function<bool()> directLinksAllowed, std::function<bool()> lanAllowed)
    : ZuvoConfig(std::move(relayUrl), std::move(incomingFolder), std::move(canAsk), std::move(provider)),
      m_directLinks(std::move(directLinksAllowed)), m_lan(std::move(lanAllowed)) {
    // Data chunks go to the cipher workers only while the loop has no time to spare for them.
    offloadCipher = &CipherPool::loopIsBusy;
}

ZuvoController::ZuvoController(std::shared_ptr<const ZuvoEnvironment> environment, ConfigTweak tweak,
                               QObject* parent)
    : QObject(parent), m_environment(std::move(environment)), m_tweak(std::move(tweak)) {}

ZuvoController::~ZuvoController() = default;

// ---- Life cycle ----

QCoro::Task<void> ZuvoController::start() {
    QPointer<ZuvoController> guard(this);
    const auto env = m_environment;

    // A stored value that is not a boolean, or a read that fails, leaves direct transfers on.
    bool directTransfer = true;
    try {
        const Json stored = co_await env->storage->readApp(QString::fromLatin1(kDirectTransferKey));
        if (stored.is_boolean()) directTransfer = stored.get<bool>();
    } catch (const std::exception& e) {
        // The failure ends here, so an unreadable setting does not keep the device from starting.
        qWarning() << "zuvo: cannot read the direct-transfer setting:" << e.what();
    }
    if (!guard) co_return;
    // No wait lies between this check and the creation of the node below, so of two overlapping
    // calls only one gets past it. The setting just read is stored after the checks, so a rejected
    // call leaves m_directTransfer as it was.
    if (m_node) throw StateError("the controller was already started");
    if (m_disposed) throw StateError("the controller was disposed");
    m_directTransfer = directTransfer;

    // The fixed answers are copied into the functions below. The direct-link answer instead reads
    // m_directTransfer at each call, which is how `setDirectTransfer` takes effect without a new
    // configuration, and it becomes false once the controller is gone.
    const bool foreground = env->foregroundApp;
    const bool directAllowed = env->directSetup.directLinks;
    const bool lanAllowed = env->directSetup.lan;
    auto config = std::make_shared<AppZuvoConfig>(
        env->relayUri, env->incomingDir, env->directSetup.provider, [foreground] { return foreground; },
        [self = QPointer<ZuvoController>(this), directAllowed] {
            return directAllowed && self && self->m_directTransfer;
        },
        [lanAllowed] { return lanAllowed; });
    // The tweak must run before the node receives the configuration, so that `init` already works
    // with the changed values.
    if (m_tweak) m_tweak(*config);
    m_node = std::make_unique<ZuvoNode>(config, env->storage);

    co_await m_node->init(selfKind(), env->deviceName);
    if (!guard) co_return;
    if (m_disposed) throw StateError("the controller was disposed while starting");
    // Recorded before the snapshot listener exists: a device that starts out paired causes no
    // `onPaired` call, only a later change does.
    m_wasPaired = m_node->paired();

    m_subscriptions.push_back(m_node->snapshots().listen([this](const ZuvoSnapshot& s) { onSnapshot(s); }));
    m_subscriptions.push_back(m_node->incoming().listen([this](const TransferPtr& t) { onIncoming(t); }));
    m_subscriptions.push_back(
        m_node->offers().listen([this](const std::shared_ptr<IncomingOffer>& o) { onOffer(o); }));

    co_await env->history->load();
    if (!guard) co_return;
    if (m_disposed) throw StateError("the controller was disposed while starting");
    // Runs on its own; the start does not wait for old entries to be deleted.
    spawn(cleanIncoming(), "incoming folder cleaning");

    co_await env->pushService->start(*m_node);
    if (!guard) co_return;
    if (m_disposed) throw StateError("the controller was disposed while starting");

    connectWhenAllowed();
    // From here on `handleLifecycle` reacts. A disposal during one of the waits above is noticed
    // at the check after that wait and ends the start with an exception.
    m_started = true;
    notify();

    if (env->updateChecker) {
        env->updateChecker->setClientProvider([self = QPointer<ZuvoController>(this)] {
            return self ? self->groupUpdateClient() : std::shared_ptr<UpdateClient>();
        });
        checkReleasesIfDue();
    }
}

void ZuvoController::handleLifecycle(LifecycleState state) {
    // The node stays connected in the background; only coming back to the foreground acts.
    if (!m_started || m_disposed || state != LifecycleState::resumed) return;
    spawn(reloadHistory(), "history reload");
    connectWhenAllowed();
    checkReleasesIfDue();
}

QCoro::Task<void> ZuvoController::dispose() {
    if (m_disposed) co_return;
    // Set before the first wait, so a second call returns at once, `notify` falls silent and a
    // start still in progress stops at its next check.
    m_disposed = true;
    QPointer<ZuvoController> guard(this);
    const auto env = m_environment;
    // Cancelled first, so that whatever the node emits while it shuts down no longer reaches the
    // handlers.
    for (auto& subscription : m_subscriptions)
        subscription.cancel();
    if (m_started) {
        co_await m_node->dispose();
        // Uses the local `env` and no member, so the push service is ended even if the controller
        // was destroyed during the wait before. The guard is needed only ahead of the members
        // below.
        co_await env->pushService->dispose();
        if (!guard) co_return;
    }
    for (const auto& retry : m_incomingRetries)
        retry->stopTimer();
    m_received.close();
    m_notices.close();
    m_offers.close();
    m_missedOffers.close();
    disconnect(this, &ZuvoController::changed, nullptr, nullptr);
}

// ---- Read-only views ----

ZuvoNode& ZuvoController::node() const {
    if (!m_node) throw StateError("the controller has not been started");
    return *m_node;
}

ZuvoSnapshot ZuvoController::snapshot() const {
    return node().snapshot();
}

DeviceInfo ZuvoController::self() const {
    return node().self();
}

ConnectionStatus ZuvoController::status() const {
    return node().status();
}

bool ZuvoController::paired() const {
    return node().paired();
}

std::vector<TransferPtr> ZuvoController::transfers() const {
    return node().snapshot().transfers;
}

QString ZuvoController::statusText() const {
    return statusSentence(status(), selfKind());
}

std::vector<DeviceEntry> ZuvoController::devices() const {
    std::vector<DeviceEntry> entries;
    for (const auto& peer : node().peers()) {
        if (peer.self) continue;
        // Online is tested first: a peer that is both online and pushable is ready, and one that
        // is only pushable is asleep.
        const auto state = peer.online     ? DeviceState::ready
                           : peer.pushable ? DeviceState::asleep
                                           : DeviceState::offline;
        entries.push_back(DeviceEntry{peer.device, state});
    }
    return entries;
}

const std::vector<ReceivedItem>& ZuvoController::history() const {
    return m_environment->history->items();
}

// A failed incoming transfer that still waits for its sender counts as active. Only when there is
// none is the node asked, which throws before `start`.
bool ZuvoController::hasActiveTransfers() const {
    return !m_incomingRetries.empty() || !transfers().empty();
}

// ---- Operations ----

void ZuvoController::connectWhenAllowed() {
    if (node().status() != ConnectionStatus::replaced) reconnect();
}

void ZuvoController::reconnect() {
    if (node().paired()) node().connect();
}

JoinSession ZuvoController::beginJoinDisplay() {
    return node().beginJoinDisplay();
}

QCoro::Task<JoinResult> ZuvoController::joinFromScan(QString text) {
    co_return co_await node().joinFromScan(std::move(text));
}

QCoro::Task<void> ZuvoController::rename(QString name) {
    co_await node().rename(std::move(name));
}

QCoro::Task<void> ZuvoController::resetThisDevice() {
    co_await node().resetGroup();
}

QCoro::Task<bool> ZuvoController::deleteGroupEverywhere() {
    co_return co_await node().deleteGroupEverywhere();
}

// The node stores the exceptions, so a peer it has no entry for is accepted automatically.
bool ZuvoController::acceptsAutomatically(const QString& peerId) const {
    return !node().askFirst().contains(peerId);
}

QCoro::Task<void> ZuvoController::setAcceptAutomatically(QString peerId, bool accept) {
    QPointer<ZuvoController> guard(this);
    QSet<QString> askFirst = node().askFirst();
    if (accept)
        askFirst.remove(peerId);
    else
        askFirst.insert(peerId);
    // The whole changed set replaces the old one. If storing it throws, the exception goes to the
    // caller and no change is announced.
    co_await node().setAskFirst(askFirst);
    if (guard) notify();
}

QCoro::Task<void> ZuvoController::setDirectTransfer(bool on) {
    m_directTransfer = on;
    notify();
    const auto env = m_environment;
    co_await env->storage->writeApp(QString::fromLatin1(kDirectTransferKey), Json(on));
}

// A missing or non-boolean value reads as false, but a failing read reaches the caller, unlike the
// direct-transfer setting in `start`.
QCoro::Task<bool> ZuvoController::flag(QString name) {
    const auto env = m_environment;
    const Json stored = co_await env->storage->readApp(QString::fromLatin1(kFlagPrefix) + name);
    co_return stored.is_boolean() && stored.get<bool>();
}

QCoro::Task<void> ZuvoController::setFlag(QString name) {
    const auto env = m_environment;
    co_await env->storage->writeApp(QString::fromLatin1(kFlagPrefix) + name, Json(true));
}

QCoro::Task<void> ZuvoController::removeFromList(ReceivedItem item) {
    QPointer<ZuvoController> guard(this);
    const auto env = m_environment;
    co_await env->history->remove(item.id);
    if (guard) notify();
}

QCoro::Task<bool> ZuvoController::open(ReceivedItem item) {
    // This copy keeps the delivery alive until the item has been opened, even if the controller
    // goes away meanwhile.
    const auto env = m_environment;
    co_return co_await env->delivery->open(std::move(item));
}

void ZuvoController::keepFailedSend(std::shared_ptr<FailedSend> entry) {
    m_failedSends.push_back(std::move(entry));
    notify();
}

// The list owns the retry and, through it, the timer. The timer's callback in `waitForResume`
// holds only a weak pointer, as a strong one would form a cycle that never frees either.
void ZuvoController::keepIncomingRetry(std::shared_ptr<IncomingRetry> retry) {
    m_incomingRetries.push_back(std::move(retry));
    notify();
}

// ---- Internal steps ----

void ZuvoController::notify() {
    // Lets steps that resume after disposal call this without checking for it themselves.
    if (m_disposed) return;
    Q_EMIT changed();
}

Subscription ZuvoController::listenChanges(std::function<void()> listener) {
    // With the controller as context the connection ends with it, and disconnecting the kept
    // handle after that is harmless.
    auto connection = connect(this, &ZuvoController::changed, this, std::move(listener));
    return Subscription([connection] { QObject::disconnect(connection); });
}

void ZuvoController::notice(ZuvoNotice notice) {
    m_notices.add(notice);
}

void ZuvoController::onSnapshot(const ZuvoSnapshot& snapshot) {
    const auto env = m_environment;
    // Only changes are passed on: after an unpaired start, the snapshots paired, paired, unpaired
    // give one `onPaired` and one `onUnpaired`. The flag is updated before the task is spawned, so
    // a snapshot arriving while it runs does not start another.
    if (!m_wasPaired && snapshot.paired) {
        m_wasPaired = true;
        spawn(env->pushService->onPaired(), "push service: paired");
        if (env->updateChecker) env->updateChecker->pairingChanged(true);
    } else if (m_wasPaired && !snapshot.paired) {
        m_wasPaired = false;
        spawn(env->pushService->onUnpaired(), "push service: unpaired");
        if (env->updateChecker) env->updateChecker->pairingChanged(false);
        // Sends to a group this device left cannot be sent again, and no sender will resume.
        m_failedSends.clear();
        // Also stops the timers, so no wait for the former group ends in a failure notice later.
        clearRetries();
    }
    notify();
}

// Milliseconds from the node's configured clock, which a tweak may have replaced; the system time
// serves only until the node exists.
std::int64_t ZuvoController::now() const {
    return m_node ? m_node->config().now() : systemNowMs();
}

void ZuvoController::clearRetries() {
    // Emptying the list alone may not end a timer, since a copy returned by `incomingRetries` can
    // keep its retry alive.
    for (const auto& retry : m_incomingRetries)
        retry->stopTimer();
    m_incomingRetries.clear();
}

QCoro::Task<void> ZuvoController::reloadHistory() {
    QPointer<ZuvoController> guard(this);
    const auto env = m_environment;
    co_await env->history->load();
    if (guard) notify();
}

void ZuvoController::checkReleasesIfDue() {
    // The checker is passed as a parameter because parameters are copied into the coroutine's
    // frame. A capture would belong to the temporary lambda and be gone once the coroutine had
    // suspended.
    if (const auto checker = m_environment->updateChecker) {
        // The checker never throws; it lives as long as the environment that this task holds.
        spawn([](std::shared_ptr<UpdateChecker> held) -> QCoro::Task<void> { co_await held->checkIfDue(); }(
                                                          checker),
              "release check");
    }
}

std::shared_ptr<UpdateClient> ZuvoController::groupUpdateClient() const {
    return m_node ? m_node->updates() : nullptr;
}

// The returned function may outlive the controller and then yields null. It is stricter than
// `groupUpdateClient`, requiring a finished start and a group, and it checks for the node before
// calling `node()`, which would throw without one.
UpdateClientProvider installCodeClientOf(const ZuvoController& controller) {
    return [c = QPointer<const ZuvoController>(&controller)]() -> std::shared_ptr<UpdateClient> {
        if (!c || !c->started() || !c->hasNode() || !c->node().paired()) return nullptr;
        return c->node().updates();
    };
}

} // namespace zuvo
