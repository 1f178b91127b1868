/*
 * Carries a transfer's messages over the node's relay socket by forwarding to NodeCore. The node
 * is held through a QPointer, so after its destruction the route reads as closed and sends return
 * false.
 */
#include "zuvo_core/src/transfer_route.h"

#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/node_core.h"

namespace zuvo {

// The peer is kept in two forms: hex text for the online list and control messages, decoded bytes
// as the recipient of binary frames.
RelayRoute::RelayRoute(NodeCore& node, const QString& peerId)
    : m_node(&node), m_peerId(peerId), m_peer(hexDecode(peerId)) {}

bool RelayRoute::isOpen() const {
    NodeCore* n = m_node.data();
    return n && n->relayOnline() && n->onlineDevices().contains(m_peerId);
}

bool RelayRoute::canSend() const {
    NodeCore* n = m_node.data();
    return n && n->relayOnline();
}

bool RelayRoute::sendControl(const Json& message) {
    NodeCore* n = m_node.data();
    return n && n->sendControl(m_peerId, message);
}

bool RelayRoute::sendData(const QByteArray& frame) {
    NodeCore* n = m_node.data();
    return n && n->sendBinary(m_peer, frame);
}

std::optional<ws::Envelope> RelayRoute::dataEnvelope(qsizetype size) {
    NodeCore* n = m_node.data();
    return n ? n->binaryEnvelope(m_peer, size) : std::nullopt;
}

bool RelayRoute::sendClosed(const QByteArray& wire) {
    // No peer is passed here, because the recipient was already given when dataEnvelope asked for
    // the envelope.
    NodeCore* n = m_node.data();
    return n && n->sendFrame(wire);
}

} // namespace zuvo
