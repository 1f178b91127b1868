/*
 * Delivers channel and peer events to whichever handlers are set, and turns states into text. An
 * implementation calls the `report...` methods, which pass each event straight on and store
 * nothing, so a handler must be in place before its event arrives.
 */
#include "zuvo/p2p/rtc.h"

namespace zuvo {

// The base class needs a `std::string`; it is written as UTF-8, which `toString` reads back.
RtcUnavailableException::RtcUnavailableException(const QString& message)
    : std::runtime_error((QStringLiteral("RtcUnavailableException: ") + message).toStdString()),
      m_message(message) {}

QString toString(RtcPeerState state) {
    switch (state) {
    case RtcPeerState::connecting:
        return QStringLiteral("connecting");
    case RtcPeerState::connected:
        return QStringLiteral("connected");
    case RtcPeerState::disconnected:
        return QStringLiteral("disconnected");
    case RtcPeerState::failed:
        return QStringLiteral("failed");
    case RtcPeerState::closed:
        return QStringLiteral("closed");
    }
    // Reached only by a value outside the enumerators; the result is a null string.
    return {};
}

QString toString(RtcChannelState state) {
    switch (state) {
    case RtcChannelState::connecting:
        return QStringLiteral("connecting");
    case RtcChannelState::open:
        return QStringLiteral("open");
    case RtcChannelState::closing:
        return QStringLiteral("closing");
    case RtcChannelState::closed:
        return QStringLiteral("closed");
    }
    return {};
}

// Each report calls a copy of the handler: a handler may clear or replace itself while it runs.

void RtcChannel::clearCallbacks() {
    m_onBinary = nullptr;
    m_onText = nullptr;
    m_onState = nullptr;
    m_onBufferedAmount = nullptr;
}

// Without a handler the bytes are dropped here; an implementation can test `hasBinaryHandler`
// first and keep them.
void RtcChannel::reportBinary(const QByteArray& bytes) {
    if (auto h = m_onBinary) h(bytes);
}

// Carries no content: `ChannelPipe` fails on any text message, whatever it says.
void RtcChannel::reportText() {
    if (auto h = m_onText) h();
}

void RtcChannel::reportState(RtcChannelState state) {
    if (auto h = m_onState) h(state);
}

void RtcChannel::reportBufferedAmount() {
    if (auto h = m_onBufferedAmount) h();
}

void RtcPeer::clearCallbacks() {
    m_onLocalCandidate = nullptr;
    m_onState = nullptr;
    m_onRemoteChannel = nullptr;
}

void RtcPeer::reportLocalCandidate(const RtcCandidate& candidate) {
    if (auto h = m_onLocalCandidate) h(candidate);
}

void RtcPeer::reportState(RtcPeerState state) {
    if (auto h = m_onState) h(state);
}

// With no handler set, no reference to the channel is kept here.
void RtcPeer::reportRemoteChannel(const std::shared_ptr<RtcChannel>& channel) {
    if (auto h = m_onRemoteChannel) h(channel);
}

} // namespace zuvo
