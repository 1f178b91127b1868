/*
 * Turns the launch word for direct links into a DirectMode, and a mode into the DirectSetup handed
 * to the node. parseDirectMode reads the word, directSetupFor builds a provider where the mode
 * calls for one, and DirectSetup::forMode sets the flags and decides whether that provider is
 * kept. Nothing here opens a connection or starts GStreamer.
 */
#include "zuvo/p2p/setup.h"

#include <array>

#include "zuvo/p2p/p2p.h"
#include "zuvo/p2p/webrtc_plugin.h"
#include "zuvo_core/src/errors.h"

namespace zuvo {

namespace {

// The modes parseDirectMode can recognise. A new mode needs an entry here and a case in
// directModeWord, or its word is refused.
constexpr std::array kModes = {DirectMode::all, DirectMode::off, DirectMode::lan, DirectMode::p2p};

} // namespace

QString directModeWord(DirectMode mode) {
    switch (mode) {
    case DirectMode::all:
        return QStringLiteral("all");
    case DirectMode::off:
        return QStringLiteral("off");
    case DirectMode::lan:
        return QStringLiteral("lan");
    case DirectMode::p2p:
        return QStringLiteral("p2p");
    }
    return {};
}

DirectSetup DirectSetup::forMode(DirectMode mode, std::shared_ptr<DirectLinkProvider> provider) {
    switch (mode) {
    case DirectMode::all:
        return {true, true, std::move(provider)};
    case DirectMode::off:
        return {false, false, nullptr};
    case DirectMode::lan:
        // A provider passed in for this mode is released here.
        return {true, true, nullptr};
    case DirectMode::p2p:
        return {true, false, std::move(provider)};
    }
    return {false, false, nullptr};
}

DirectMode parseDirectMode(const QString& text) {
    // " LAN " becomes "lan" and matches; the error below still carries the untouched text.
    const QString word = text.trimmed().toLower();
    if (word.isEmpty()) return DirectMode::all;
    for (const auto mode : kModes)
        if (directModeWord(mode) == word) return mode;
    throw FormatError(QStringLiteral("ZUVO_DIRECT must be all, off, lan, or p2p"), text);
}

std::shared_ptr<RtcFactory> platformRtcFactory() {
    return std::make_shared<PlatformRtcFactory>();
}

DirectSetup directSetupFor(DirectMode mode, std::shared_ptr<RtcFactory> factory, P2pOptions options) {
    std::shared_ptr<DirectLinkProvider> provider;
    // Without a factory, `p2p` ends as {true, false, null}: direct links are allowed, but there is
    // neither a local network link nor a provider to make one.
    if (factory && (mode == DirectMode::all || mode == DirectMode::p2p))
        provider = std::make_shared<P2pProvider>(std::move(factory), std::move(options));
    return DirectSetup::forMode(mode, std::move(provider));
}

DirectSetup directSetupFor(DirectMode mode) {
    // The factory is made even for `off` and then dropped. That costs little, as GStreamer starts
    // at the first createPeer.
    return directSetupFor(mode, platformRtcFactory());
}

} // namespace zuvo
