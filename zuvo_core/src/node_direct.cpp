/*
 * Sorts each direct-link payload by its first byte, drops what does not belong to the transfer,
 * and calls the matching handler before returning.
 */
#include "zuvo_core/src/node_direct.h"

#include "zuvo_core/src/control.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/link.h"
#include "zuvo_core/src/node_core.h"

namespace zuvo {

void LinkMessages::onLinkMessage(NodeCore& node, const QString& transferId, Link& link,
                                 const QByteArray& payload, const ControlHandler& onControl,
                                 const ChunkHandler& onChunk) {
    const NodeCore::Keys keys = node.keys();
    if (!keys || !link.peer() || payload.isEmpty()) return;
    const auto type = static_cast<unsigned char>(payload[0]);
    if (type == 1) {
        const auto message = openControl(keys->controlKey(), *link.peer(), node.ownId(), payload);
        // A message without an identifier compares unequal too, and one opened under keys the node
        // no longer holds is dropped.
        if (!message || messageId(*message) != transferId || node.keys() != keys) return;
        if (onControl) onControl(*message);
    } else if (type == 2 && onChunk) {
        // Only the header is read here; the frame goes on still sealed, so the handler has to open
        // it.
        const auto header = parseDataHeader(payload);
        if (!header || header->id() != transferId) return;
        onChunk(*header, payload);
    }
}

} // namespace zuvo
