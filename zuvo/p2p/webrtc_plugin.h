#pragma once

// The WebRTC implementation behind peer-to-peer links: GStreamer's webrtcbin with libnice, driven only
// through GObject signals and properties. GStreamer reports from its own threads; every report is handed
// to the event loop, in order, through a queue per object, so the peers and channels below are used and
// report only on the event loop like everything else.

#include <functional>
#include <memory>

#include <QStringList>

#include "zuvo/p2p/rtc.h"

namespace zuvo {

struct PlatformRtcOptions {
    // The element that implements a peer connection. When it cannot be made, WebRTC is unavailable.
    QString element = QStringLiteral("webrtcbin");
    // The addresses ICE gathers host candidates on; empty: every address of the machine except
    // loopback (the ICE agent's own choice). Loopback-only setups name 127.0.0.1 here.
    QStringList localAddresses;
    // A channel reports its buffered amount when it falls to this level, so a paused sender resumes
    // without waiting for its next poll.
    qint64 bufferedAmountLowThreshold = 524'288;
    // The one-time initialisation of the implementation, which throws when it fails; empty:
    // `initialiseGStreamer`.
    std::function<void()> initialise;
};

class PlatformRtcFactory : public RtcFactory {
public:
    explicit PlatformRtcFactory(PlatformRtcOptions options = {});

    // Initialises the implementation on the first call (a failed initialisation is forgotten, so the next
    // call tries again) and makes one peer connection. Throws RtcUnavailableException when the element
    // is missing or cannot start for want of its parts; other failures go on unchanged.
    QCoro::Task<std::shared_ptr<RtcPeer>> createPeer(RtcPeerConfig config) override;

    const PlatformRtcOptions& options() const { return m_options; }

private:
    PlatformRtcOptions m_options;
    bool m_initialised = false;
};

// Maps the implementation's state words (GObject enumeration nicks) onto the interface's states; none for
// a state that is not reported ("new" and anything unknown).
std::optional<RtcPeerState> peerStateFromIce(const QString& word);
std::optional<RtcPeerState> peerStateFromConnection(const QString& word);
std::optional<RtcChannelState> channelStateFromWord(const QString& word);

// Starts GStreamer (once; later calls do nothing); throws StateError with its message when it cannot.
void initialiseGStreamer();

// Peer connections made by the binding and not yet closed or destroyed.
int livePlatformPeers();

} // namespace zuvo
