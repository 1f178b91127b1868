/*
 * Sets up a direct peer-to-peer data channel between two sides that exchange descriptions and
 * candidates as JSON signals, and hands it out as a pipe. Each connect makes one attempt: the
 * initiator's offer and the incoming signals go through a queue that handles them one at a time,
 * while timers, cancellation and connection states arrive as callbacks. The first of success or
 * abort completes m_result, which decides what the caller gets: a pipe or null. Callbacks hold the
 * attempt weakly; afterwards the pipe's release function keeps it, and with it the peer
 * connection, alive.
 */
#include "zuvo/p2p/p2p.h"

#include <variant>

namespace zuvo {

namespace {

// Takes its own reference, so the channel lives until the close ends even if the caller has gone.
// Errors are swallowed because callers either spawn this or have more to clean up after it.
QCoro::Task<void> closeQuietly(std::shared_ptr<RtcChannel> channel) {
    try {
        co_await channel->close();
    } catch (...) {
    }
}

QCoro::Task<void> closeQuietly(std::shared_ptr<RtcPeer> peer) {
    try {
        co_await peer->close();
    } catch (...) {
    }
}

} // namespace

// ---- P2pProvider ---------------------------------------------------------------------------------------

P2pProvider::P2pProvider(std::shared_ptr<RtcFactory> factory, P2pOptions options,
                         std::shared_ptr<TimerSource> timers)
    : m_factory(std::move(factory)), m_options(std::move(options)), m_timers(std::move(timers)) {}

QCoro::Task<std::shared_ptr<DirectPipe>> P2pProvider::connect(DirectLinkRequest request) {
    // The flag is shared with the attempts: once one finds that peer connections are unavailable,
    // later calls return null without trying.
    if (*m_unavailable) co_return std::shared_ptr<DirectPipe>();
    auto attempt = P2pAttempt::create({m_factory, m_options, m_timers, m_unavailable}, std::move(request));
    auto pipe = co_await attempt->run();
    co_return pipe;
}

// ---- P2pAttempt ----------------------------------------------------------------------------------------

std::shared_ptr<P2pAttempt> P2pAttempt::create(Context context, DirectLinkRequest request) {
    return std::shared_ptr<P2pAttempt>(new P2pAttempt(std::move(context), std::move(request)));
}

P2pAttempt::P2pAttempt(Context context, DirectLinkRequest request)
    : m_context(std::move(context)), m_request(std::move(request)) {}

P2pAttempt::~P2pAttempt() {
    // Reached without a release only when a pipe was dropped without being closed: the peer connection
    // must not outlive its last user.
    if (!m_released && m_peer) {
        m_peer->clearCallbacks();
        // The coroutine holds the peer itself, so closing can go on after this object is
        // destroyed.
        spawn(closeQuietly(m_peer), "p2p peer close");
    }
}

// Must be called on an attempt owned by a shared_ptr, as create returns. The local self keeps it
// alive until m_result completes, since the callbacks below hold only weak references.
QCoro::Task<std::shared_ptr<DirectPipe>> P2pAttempt::run() {
    auto self = shared_from_this();
    std::weak_ptr<P2pAttempt> weak = self;
    m_timer = m_context.timers->start(m_context.options.offerTimeout, [weak] {
        if (auto s = weak.lock()) s->abort();
    });
    m_request.cancelled.then([weak](const bool&) {
        if (auto s = weak.lock()) s->cancelStep();
    });
    // A cancellation that has already aborted the attempt leaves nothing to start. Otherwise the
    // initiator's offer is queued before listening begins, so it is the first step in the chain.
    if (!m_aborted) {
        if (m_request.initiator) enqueue(Step{true, Json()});
        m_signalSubscription = m_request.signals.listen(
            [weak](const Json& signal) {
                if (auto s = weak.lock()) s->enqueue(Step{false, signal});
            },
            [weak] {
                if (auto s = weak.lock()) s->abort();
            });
    }
    const bool success = co_await m_result;
    std::shared_ptr<DirectPipe> pipe;
    // Moving the pipe out of m_handover leaves the caller as its owner; the attempt keeps just a
    // weak reference in m_pipe.
    if (success) pipe = std::exchange(m_handover, nullptr);
    co_return pipe;
}

void P2pAttempt::enqueue(Step step) {
    m_chain.push_back(std::move(step));
    // A QCoro task starts running when called, so runChain has set m_chainRunning by the time this
    // returns, and a step queued meanwhile joins the running loop.
    if (!m_chainRunning) spawn(runChain(shared_from_this()), "p2p signal chain");
}

// Runs the steps strictly in order, each finished before the next begins, so a candidate that
// arrives while a description is being applied waits its turn. The self parameter keeps the
// attempt alive across the awaits.
QCoro::Task<void> P2pAttempt::runChain(std::shared_ptr<P2pAttempt> self) {
    self->m_chainRunning = true;
    while (!self->m_chain.empty()) {
        Step step = std::move(self->m_chain.front());
        self->m_chain.pop_front();
        bool failed = false;
        try {
            if (step.offer)
                co_await self->offerStep();
            else {
                auto task = self->signalStep(std::move(step.signal));
                co_await std::move(task);
            }
        } catch (const std::exception& e) {
            qDebug().noquote() << "zuvo: p2p step failed:" << e.what();
            failed = true;
        } catch (...) {
            failed = true;
        }
        // The loop goes on after a failure, but the steps left return at once because m_aborted is
        // set. Once a pipe has opened, abort does nothing, so a late bad signal cannot end a
        // working link.
        if (failed) self->abort();
    }
    self->m_chainRunning = false;
}

// Returns true only when m_peer is set and its callbacks are in place. Errors other than
// RtcUnavailableException pass through to runChain, which aborts the attempt.
QCoro::Task<bool> P2pAttempt::createPeer() {
    std::shared_ptr<RtcPeer> peer;
    bool unavailable = false;
    try {
        auto created = m_context.factory->createPeer(RtcPeerConfig{m_context.options.iceServers});
        peer = co_await std::move(created);
    } catch (const RtcUnavailableException& e) {
        qDebug().noquote() << "zuvo: peer-to-peer links off for this run:" << e.what();
        unavailable = true;
    }
    if (unavailable) {
        *m_context.unavailable = true;
        abort();
        co_return false;
    }
    // An abort during the await could not see this peer, as m_peer was still unset, so it has to
    // be closed here.
    if (m_aborted) {
        auto closing = closeQuietly(peer);
        co_await std::move(closing);
        co_return false;
    }
    m_peer = peer;
    std::weak_ptr<P2pAttempt> weak = weak_from_this();
    peer->setOnLocalCandidate([weak](const RtcCandidate& candidate) {
        if (auto s = weak.lock()) s->localCandidate(candidate);
    });
    peer->setOnState([weak](RtcPeerState state) {
        if (auto s = weak.lock()) s->peerState(state);
    });
    // The initiator creates the channel itself; only the responder waits for one to arrive. If the
    // attempt is gone by then, the channel has no other owner here and is closed.
    if (!m_request.initiator) {
        peer->setOnRemoteChannel([weak](const std::shared_ptr<RtcChannel>& channel) {
            if (auto s = weak.lock())
                s->remoteChannel(channel);
            else
                spawn(closeQuietly(channel), "p2p channel close");
        });
    }
    co_return true;
}

QCoro::Task<void> P2pAttempt::offerStep() {
    if (m_aborted) co_return;
    if (!co_await createPeer()) co_return;
    auto peer = m_peer;
    // The channel must exist before createOffer, or the offer would not describe a data channel.
    auto channel = co_await peer->createChannel();
    // Not attached yet, so finishAbort could not have found this channel to close it.
    if (m_aborted) {
        auto closing = closeQuietly(channel);
        co_await std::move(closing);
        co_return;
    }
    attachChannel(channel);
    const auto offer = co_await peer->createOffer();
    if (m_aborted) co_return;
    auto setLocal = peer->setLocalDescription(offer);
    co_await std::move(setLocal);
    if (m_aborted) co_return;
    // The description goes out before the candidates held back so far, so the other side learns of
    // the session first.
    sendSignal(encodeDescription(offer));
    startSetupTimer();
    flushLocalCandidates();
}

// Used on remote descriptions only; the attempt's own offer or answer is sent whole. With
// stripCandidates set, signalStep also ignores candidates that arrive as separate signals.
RtcDescription P2pAttempt::filtered(const RtcDescription& description) const {
    if (!m_context.options.stripCandidates) return description;
    return RtcDescription{description.type, withoutCandidates(description.sdp)};
}

// Handles one signal from the other side. Signals that do not parse, come twice or do not fit this
// side's role are ignored rather than treated as failures.
QCoro::Task<void> P2pAttempt::signalStep(Json object) {
    if (m_aborted || m_released) co_return;
    const auto parsed = parseSignal(object);
    if (!parsed) co_return;

    if (const auto* candidate = std::get_if<CandidateSignal>(&*parsed)) {
        if (candidate->candidate.candidate.isEmpty() || m_context.options.stripCandidates) co_return;
        // Candidates can arrive before the description they belong to; they wait in
        // m_pendingRemote, and those beyond kMaxPendingCandidates are dropped.
        if (m_remoteDescriptionSet) {
            auto adding = addRemoteCandidate(candidate->candidate);
            co_await std::move(adding);
        } else if (m_pendingRemote.size() < kMaxPendingCandidates)
            m_pendingRemote.push_back(candidate->candidate);
        co_return;
    }

    const RtcDescription description = std::get<DescriptionSignal>(*parsed).description;
    if (m_request.initiator) {
        // Only the answer to our offer, once.
        if (description.type != QLatin1String("answer") || m_remoteDescriptionSet || !m_peer) co_return;
        auto peer = m_peer;
        auto setRemote = peer->setRemoteDescription(filtered(description));
        co_await std::move(setRemote);
        m_remoteDescriptionSet = true;
        co_await flushRemoteCandidates();
        co_return;
    }

    // Responder: only the first offer.
    if (description.type != QLatin1String("offer") || m_peer) co_return;
    // The responder's setup time runs from the arrival of the offer, the initiator's from sending
    // it.
    startSetupTimer();
    if (!co_await createPeer()) co_return;
    auto peer = m_peer;
    auto setRemote = peer->setRemoteDescription(filtered(description));
    co_await std::move(setRemote);
    m_remoteDescriptionSet = true;
    co_await flushRemoteCandidates();
    const auto answer = co_await peer->createAnswer();
    if (m_aborted) co_return;
    auto setLocal = peer->setLocalDescription(answer);
    co_await std::move(setLocal);
    if (m_aborted) co_return;
    sendSignal(encodeDescription(answer));
    flushLocalCandidates();
}

// Errors stop here because one that reached runChain would abort the whole attempt over a single
// candidate.
QCoro::Task<void> P2pAttempt::addRemoteCandidate(RtcCandidate candidate) {
    if (!m_peer || m_released) co_return;
    auto peer = m_peer;
    try {
        auto adding = peer->addCandidate(std::move(candidate));
        co_await std::move(adding);
    } catch (...) {
        // A candidate the connection refuses is simply not used.
    }
}

QCoro::Task<void> P2pAttempt::flushRemoteCandidates() {
    // The list is emptied before the first await, so no candidate is added twice.
    auto pending = std::exchange(m_pendingRemote, {});
    for (auto& candidate : pending) {
        auto adding = addRemoteCandidate(std::move(candidate));
        co_await std::move(adding);
    }
}

// Holds candidates back until flushLocalCandidates has run, which happens right after the offer or
// answer is sent; later ones go out at once.
void P2pAttempt::localCandidate(const RtcCandidate& candidate) {
    if (m_aborted || m_released) return;
    if (m_trickling)
        sendSignal(encodeCandidate(candidate));
    else if (m_pendingLocal.size() < kMaxPendingCandidates)
        m_pendingLocal.push_back(candidate);
}

void P2pAttempt::flushLocalCandidates() {
    m_trickling = true;
    auto pending = std::exchange(m_pendingLocal, {});
    for (const auto& candidate : pending)
        sendSignal(encodeCandidate(candidate));
}

void P2pAttempt::sendSignal(const Json& signal) {
    // A signal that cannot be sent is dropped; the timers end an attempt that stalls because of it.
    try {
        if (m_request.sendSignal) m_request.sendSignal(signal);
    } catch (...) {
    }
}

void P2pAttempt::startSetupTimer() {
    // The limit is set once per attempt, so a further call cannot extend it.
    if (m_setupTimerStarted) return;
    m_setupTimerStarted = true;
    std::weak_ptr<P2pAttempt> weak = weak_from_this();
    m_timer = m_context.timers->start(m_context.options.setupTimeout, [weak] {
        if (auto s = weak.lock()) s->abort();
    });
}

void P2pAttempt::attachChannel(std::shared_ptr<RtcChannel> channel) {
    m_channel = channel;
    std::weak_ptr<P2pAttempt> weak = weak_from_this();
    channel->setOnState([weak](RtcChannelState state) {
        auto s = weak.lock();
        if (!s) return;
        if (state == RtcChannelState::open)
            s->opened();
        else if (state == RtcChannelState::closing || state == RtcChannelState::closed)
            s->abort();
    });
    // A channel that is already open may report no further change, so its state is checked once by
    // hand. If both paths fire, opened ignores the second.
    if (channel->state() == RtcChannelState::open) opened();
}

// Takes the first channel with the expected label while the attempt is still live; any other is
// closed.
void P2pAttempt::remoteChannel(const std::shared_ptr<RtcChannel>& channel) {
    if (!m_aborted && !m_released && !m_channel && channel->label() == kP2pChannelLabel) {
        attachChannel(channel);
        return;
    }
    spawn(closeQuietly(channel), "p2p channel close");
}

void P2pAttempt::opened() {
    if (m_aborted || m_result.isCompleted() || !m_channel) return;
    m_timer.cancel();
    auto self = shared_from_this();
    // The release function holds a strong reference to the attempt. That is why m_pipe is weak and
    // m_handover is emptied by run: a lasting strong reference back would keep both alive for
    // good.
    auto pipe = ChannelPipe::create(
        m_channel, [self]() { return self->release(); }, m_context.options.tuning, m_context.timers);
    m_pipe = pipe;
    m_handover = pipe;
    // Comes last because completing the result may resume run, which takes m_handover.
    m_result.complete(true);
}

void P2pAttempt::peerState(RtcPeerState state) {
    if (m_lastPeerState == state) return;
    m_lastPeerState = state;
    auto pipe = m_pipe.lock();
    switch (state) {
    case RtcPeerState::failed:
    case RtcPeerState::closed:
        if (pipe)
            pipe->fail(QStringLiteral("connection ") + toString(state));
        else
            abort();
        break;
    case RtcPeerState::disconnected:
        // A break in the connection may heal, so the pipe fails only if the grace time passes
        // without a return to connected. Repeated reports do not restart a running timer, and
        // before there is a pipe the attempt's own timer sets the limit.
        if (pipe && !m_disconnectTimer.active()) {
            std::weak_ptr<ChannelPipe> weakPipe = pipe;
            const auto grace = m_context.options.disconnectGrace;
            m_disconnectTimer = m_context.timers->start(grace, [weakPipe, grace] {
                // A grace whose count is 2500 reads "disconnected for 2.5 s".
                if (auto p = weakPipe.lock())
                    p->fail(QStringLiteral("disconnected for %1 s").arg(grace.count() / 1000.0));
            });
        }
        break;
    case RtcPeerState::connected:
        m_disconnectTimer.cancel();
        break;
    case RtcPeerState::connecting:
        break;
    }
}

// After success, cancelling closes the pipe if it still exists; before that it aborts the attempt.
void P2pAttempt::cancelStep() {
    if (m_result.isCompleted()) {
        if (auto pipe = m_pipe.lock()) spawn(pipe->close(), "p2p pipe close");
        return;
    }
    abort();
}

void P2pAttempt::abort() {
    if (m_result.isCompleted()) return;
    m_aborted = true;
    m_timer.cancel();
    // The caller gets its null without waiting for the channel and peer to close, which goes on in
    // the spawned task.
    m_result.complete(false);
    spawn(finishAbort(shared_from_this()), "p2p abort");
}

QCoro::Task<void> P2pAttempt::finishAbort(std::shared_ptr<P2pAttempt> self) {
    if (self->m_channel) {
        auto closing = closeQuietly(self->m_channel);
        co_await std::move(closing);
    }
    co_await self->release();
}

QCoro::Task<void> P2pAttempt::release() {
    if (m_released) co_return;
    // Set before the await below, so a second call during the close returns at once.
    m_released = true;
    m_timer.cancel();
    m_disconnectTimer.cancel();
    m_signalSubscription.cancel();
    if (m_channel && m_pipe.expired()) m_channel->clearCallbacks(); // a channel no pipe took over
    if (m_peer) {
        // Cleared first, so the close is not reported back to peerState as a lost connection.
        m_peer->clearCallbacks();
        auto closing = closeQuietly(m_peer);
        co_await std::move(closing);
    }
}

} // namespace zuvo
