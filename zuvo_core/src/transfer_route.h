#pragma once

// The way one transfer's messages travel between this device and its peer. An outgoing attempt and an
// incoming transfer send everything through their route and never ask which way it goes; the relay
// route is the one every transfer starts on.

#include <memory>
#include <optional>

#include <QByteArray>
#include <QPointer>
#include <QString>

#include "zuvo_core/src/model.h"
#include "zuvo_core/src/ws_frame.h"

namespace zuvo {

class NodeCore;

class TransferRoute {
public:
    virtual ~TransferRoute() = default;

    // How the frames travel (reported in the transfer's progress).
    virtual TransferPath path() const = 0;
    // True while a message sent now can reach the peer.
    virtual bool isOpen() const = 0;
    // True while the route takes messages at all, whether or not the peer is there to get them (the
    // relay then answers that the peer is offline).
    virtual bool canSend() const { return isOpen(); }
    // Seals `message` with the group's control key and sends it to the peer; false when it could not be
    // handed on.
    virtual bool sendControl(const Json& message) = 0;
    // Sends one sealed data frame; false when it could not be handed on.
    virtual bool sendData(const QByteArray& frame) = 0;
    // A route whose socket frames messages may have a data frame of `size` bytes sealed straight into
    // the buffer it sends: the envelope to close the frame in (see ws::Envelope), or none when the route
    // takes plain frames only (or not now).
    virtual std::optional<ws::Envelope> dataEnvelope(qsizetype size) { return std::nullopt; }
    // Sends a data frame closed in an envelope this route gave; false when it could not be handed on.
    virtual bool sendClosed(const QByteArray& wire) { return false; }
};

// Through the node's relay socket: open while the node is online and the relay lists the peer.
class RelayRoute : public TransferRoute {
public:
    RelayRoute(NodeCore& node, const QString& peerId);

    TransferPath path() const override { return TransferPath::relay; }
    bool isOpen() const override;
    bool canSend() const override;
    bool sendControl(const Json& message) override;
    bool sendData(const QByteArray& frame) override;
    std::optional<ws::Envelope> dataEnvelope(qsizetype size) override;
    bool sendClosed(const QByteArray& wire) override;

private:
    QPointer<NodeCore> m_node;
    QString m_peerId;
    QByteArray m_peer;
};

} // namespace zuvo
