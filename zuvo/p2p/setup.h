#pragma once

// Which direct links a run allows, from the launch mode, and the peer-to-peer provider it hands to the
// node's configuration.

#include <memory>

#include <QString>

#include "zuvo/p2p/p2p.h"
#include "zuvo/p2p/rtc.h"
#include "zuvo_core/src/config.h"

namespace zuvo {

// The launch mode of direct links: everything, nothing, local network only, peer-to-peer only.
enum class DirectMode { all, off, lan, p2p };

// "all", "off", "lan", "p2p".
QString directModeWord(DirectMode mode);

// Fixed at start for the life of the process.
struct DirectSetup {
    // Direct links allowed at all.
    bool directLinks = true;
    // Local-network links allowed.
    bool lan = true;
    // The peer-to-peer provider, or none.
    std::shared_ptr<DirectLinkProvider> provider;

    // The setup of `mode`; `provider` is kept only for the modes that use peer-to-peer links.
    static DirectSetup forMode(DirectMode mode, std::shared_ptr<DirectLinkProvider> provider);
};

// Trimmed and compared in lower case; empty gives `all`. Anything else throws FormatError
// "ZUVO_DIRECT must be all, off, lan, or p2p" whose source is `text` as given.
DirectMode parseDirectMode(const QString& text);

// The WebRTC implementation this program carries: the GStreamer binding with its default options.
std::shared_ptr<RtcFactory> platformRtcFactory();

// The setup a run uses for `mode`: for `all` and `p2p`, a peer-to-peer provider over `factory` with
// `options`, but only when there is a factory, so that a node never offers peer-to-peer links it cannot
// make; local-network links follow the mode.
DirectSetup directSetupFor(DirectMode mode, std::shared_ptr<RtcFactory> factory, P2pOptions options = {});
// The same over `platformRtcFactory()`.
DirectSetup directSetupFor(DirectMode mode);

} // namespace zuvo
