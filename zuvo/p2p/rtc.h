#pragma once

// The three small interfaces through which peer-to-peer links reach a WebRTC implementation: a factory of
// peer connections, one peer connection, and one data channel, with their records and states. The
// platform binding implements them; tests script them.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace zuvo {

struct RtcPeerConfig {
    QStringList iceServers; // ICE server URLs
};

struct RtcDescription {
    QString type; // "offer" or "answer"
    QString sdp;
    bool operator==(const RtcDescription&) const = default;
};

struct RtcCandidate {
    QString candidate;                // the candidate line; may be empty
    std::optional<QString> sdpMid;    // media stream identification
    std::optional<int> sdpMLineIndex; // media line index
    bool operator==(const RtcCandidate&) const = default;
};

// WebRTC cannot be used on this device (the implementation is missing). Its text is
// "RtcUnavailableException: " followed by the message.
class RtcUnavailableException : public std::runtime_error {
public:
    explicit RtcUnavailableException(const QString& message);
    const QString& message() const { return m_message; }
    QString toString() const { return QString::fromUtf8(what()); }

private:
    QString m_message;
};

enum class RtcPeerState { connecting, connected, disconnected, failed, closed };
enum class RtcChannelState { connecting, open, closing, closed };

// "connecting", "connected", "disconnected", "failed", "closed".
QString toString(RtcPeerState state);
// "connecting", "open", "closing", "closed".
QString toString(RtcChannelState state);

// One data channel. Callbacks are set and cleared (with an empty function) by whoever uses the channel;
// the implementation reports through the `report...` calls, which do nothing while no callback is set.
class RtcChannel {
public:
    using BinaryHandler = std::function<void(const QByteArray& bytes)>;
    using TextHandler = std::function<void()>;
    using StateHandler = std::function<void(RtcChannelState state)>;
    using BufferedAmountHandler = std::function<void()>;

    virtual ~RtcChannel() = default;

    void setOnBinary(BinaryHandler h) {
        m_onBinary = std::move(h);
        binaryHandlerSet();
    }
    void setOnText(TextHandler h) { m_onText = std::move(h); }
    void setOnState(StateHandler h) { m_onState = std::move(h); }
    void setOnBufferedAmount(BufferedAmountHandler h) { m_onBufferedAmount = std::move(h); }
    void clearCallbacks();

    virtual QString label() const = 0;
    virtual RtcChannelState state() const = 0;
    // The number of bytes the implementation last reported as queued in the channel.
    virtual qint64 bufferedAmount() const = 0;
    // Asks the implementation for the current amount and updates `bufferedAmount`.
    virtual QCoro::Task<void> refreshBufferedAmount() = 0;
    // Sends one binary message; completes when the implementation has taken it, throws when the channel
    // cannot send.
    virtual QCoro::Task<void> send(QByteArray bytes) = 0;
    // Idempotent.
    virtual QCoro::Task<void> close() = 0;

protected:
    // Called after the binary callback was set or cleared; an implementation that keeps messages until
    // someone listens hands them over here.
    virtual void binaryHandlerSet() {}
    bool hasBinaryHandler() const { return bool(m_onBinary); }
    void reportBinary(const QByteArray& bytes);
    void reportText();
    void reportState(RtcChannelState state);
    void reportBufferedAmount();

private:
    BinaryHandler m_onBinary;
    TextHandler m_onText;
    StateHandler m_onState;
    BufferedAmountHandler m_onBufferedAmount;
};

// One peer connection.
class RtcPeer {
public:
    using CandidateHandler = std::function<void(const RtcCandidate& candidate)>;
    using StateHandler = std::function<void(RtcPeerState state)>;
    using ChannelHandler = std::function<void(const std::shared_ptr<RtcChannel>& channel)>;

    virtual ~RtcPeer() = default;

    void setOnLocalCandidate(CandidateHandler h) { m_onLocalCandidate = std::move(h); }
    void setOnState(StateHandler h) { m_onState = std::move(h); }
    // A data channel that the other side opened.
    void setOnRemoteChannel(ChannelHandler h) { m_onRemoteChannel = std::move(h); }
    bool hasRemoteChannelHandler() const { return bool(m_onRemoteChannel); }
    void clearCallbacks();

    // A data channel with the link's settings: label "zuvo", ordered and reliable, announced in band.
    virtual QCoro::Task<std::shared_ptr<RtcChannel>> createChannel() = 0;
    virtual QCoro::Task<RtcDescription> createOffer() = 0;
    virtual QCoro::Task<RtcDescription> createAnswer() = 0;
    virtual QCoro::Task<void> setLocalDescription(RtcDescription description) = 0;
    virtual QCoro::Task<void> setRemoteDescription(RtcDescription description) = 0;
    // Throws when the implementation refuses the candidate.
    virtual QCoro::Task<void> addCandidate(RtcCandidate candidate) = 0;
    // Idempotent.
    virtual QCoro::Task<void> close() = 0;

protected:
    void reportLocalCandidate(const RtcCandidate& candidate);
    void reportState(RtcPeerState state);
    void reportRemoteChannel(const std::shared_ptr<RtcChannel>& channel);

private:
    CandidateHandler m_onLocalCandidate;
    StateHandler m_onState;
    ChannelHandler m_onRemoteChannel;
};

class RtcFactory {
public:
    virtual ~RtcFactory() = default;
    // A new peer connection. Throws RtcUnavailableException when WebRTC cannot be used on this device.
    virtual QCoro::Task<std::shared_ptr<RtcPeer>> createPeer(RtcPeerConfig config) = 0;
};

} // namespace zuvo
