#pragma once

// Peer-to-peer links: the provider the node asks for a pipe, and the attempt that sets up one WebRTC
// peer connection with a single ordered data channel for one transfer.
//
// The two sides exchange signals (descriptions and ICE candidates) through the relay. The initiator (the
// transfer's sender) creates the channel and the offer; the responder (the receiver) answers the first
// offer and takes the channel the initiator opened. Signals are handled strictly one after another, so a
// description and the candidates behind it apply in arrival order although every WebRTC operation is
// asynchronous. The attempt yields a `ChannelPipe` once the channel opens, or none. After a success it
// lives on behind its pipe: it adds late candidates, watches the connection, closes the pipe when the
// request is cancelled, and releases the peer connection when the pipe has torn down.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include <QStringList>

#include "zuvo/p2p/pipe.h"
#include "zuvo/p2p/rtc.h"
#include "zuvo/p2p/signals.h"
#include "zuvo_core/src/link.h"
#include "zuvo_core/src/timers.h"

namespace zuvo {

// The label the initiator gives its data channel; the responder takes no other.
inline const QString kP2pChannelLabel = QStringLiteral("zuvo");
inline constexpr std::size_t kMaxPendingCandidates = 64;

struct P2pOptions {
    // The only ICE server: a public STUN server.
    QStringList iceServers = {QStringLiteral("stun:stun.cloudflare.com:3478")};
    std::chrono::milliseconds setupTimeout =
        std::chrono::seconds(10); // from the first description to an open channel
    std::chrono::milliseconds offerTimeout =
        std::chrono::seconds(30); // from the start to the first description
    std::chrono::milliseconds disconnectGrace =
        std::chrono::seconds(5); // a disconnected connection after success
    // Ignore every remote candidate, trickled or written into the remote description.
    bool stripCandidates = false;
    PipeTuning tuning;
};

class P2pProvider : public DirectLinkProvider {
public:
    // `timers` drives the attempts' timers and their pipes' timers.
    explicit P2pProvider(std::shared_ptr<RtcFactory> factory, P2pOptions options = {},
                         std::shared_ptr<TimerSource> timers = qtTimers());

    // None at once once WebRTC turned out to be unavailable; otherwise the result of one attempt.
    QCoro::Task<std::shared_ptr<DirectPipe>> connect(DirectLinkRequest request) override;

    // Set when the factory threw RtcUnavailableException; it stays set for the provider's life.
    bool isUnavailable() const { return *m_unavailable; }
    const P2pOptions& options() const { return m_options; }

private:
    std::shared_ptr<RtcFactory> m_factory;
    P2pOptions m_options;
    std::shared_ptr<TimerSource> m_timers;
    // Shared with the attempts, which may outlive a call to `connect`.
    std::shared_ptr<bool> m_unavailable = std::make_shared<bool>(false);
};

class P2pAttempt : public std::enable_shared_from_this<P2pAttempt> {
public:
    struct Context {
        std::shared_ptr<RtcFactory> factory;
        P2pOptions options;
        std::shared_ptr<TimerSource> timers;
        std::shared_ptr<bool> unavailable; // the provider's flag
    };

    static std::shared_ptr<P2pAttempt> create(Context context, DirectLinkRequest request);
    ~P2pAttempt();

    // The open pipe, or none. Call once.
    QCoro::Task<std::shared_ptr<DirectPipe>> run();

private:
    P2pAttempt(Context context, DirectLinkRequest request);

    struct Step {
        bool offer = false; // the initiator's offer step; otherwise one received signal
        Json signal;
    };
    void enqueue(Step step);
    static QCoro::Task<void> runChain(std::shared_ptr<P2pAttempt> self);
    QCoro::Task<bool> createPeer();
    QCoro::Task<void> offerStep();
    QCoro::Task<void> signalStep(Json object);
    QCoro::Task<void> addRemoteCandidate(RtcCandidate candidate);
    QCoro::Task<void> flushRemoteCandidates();
    RtcDescription filtered(const RtcDescription& description) const;
    void localCandidate(const RtcCandidate& candidate);
    void flushLocalCandidates();
    void sendSignal(const Json& signal);
    void startSetupTimer();
    void attachChannel(std::shared_ptr<RtcChannel> channel);
    void remoteChannel(const std::shared_ptr<RtcChannel>& channel);
    void opened();
    void peerState(RtcPeerState state);
    void cancelStep();
    void abort();
    static QCoro::Task<void> finishAbort(std::shared_ptr<P2pAttempt> self);
    QCoro::Task<void> release();

    Context m_context;
    DirectLinkRequest m_request;
    // Decided once: true with a pipe, false with none.
    Completion<bool> m_result;
    // The pipe from the moment the channel opens until `run` hands it over; afterwards only watched,
    // because the pipe owns the attempt (through its closed action), not the other way round.
    std::shared_ptr<ChannelPipe> m_handover;
    std::weak_ptr<ChannelPipe> m_pipe;
    std::deque<RtcCandidate> m_pendingLocal;
    std::deque<RtcCandidate> m_pendingRemote;
    Subscription m_signalSubscription;
    std::deque<Step> m_chain;
    bool m_chainRunning = false;
    std::shared_ptr<RtcPeer> m_peer;
    std::shared_ptr<RtcChannel> m_channel;
    Subscription m_timer; // first the offer timer, then the setup timer
    Subscription m_disconnectTimer;
    std::optional<RtcPeerState> m_lastPeerState;
    bool m_setupTimerStarted = false;
    bool m_aborted = false;
    bool m_released = false;
    bool m_trickling = false; // local candidates go out as soon as they are found
    bool m_remoteDescriptionSet = false;
};

} // namespace zuvo
