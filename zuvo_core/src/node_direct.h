#pragma once

// What arrives on a transfer's direct link: the receive path that the sending and the receiving side of
// a transfer share.

#include <functional>

#include <QByteArray>
#include <QString>

#include "zuvo_core/src/crypto.h"

namespace zuvo {

class Link;
class NodeCore;

struct LinkMessages {
    using ControlHandler = std::function<void(const Json& message)>;
    using ChunkHandler = std::function<void(const DataHeader& header, const QByteArray& frame)>;

    // One payload from `link` for the transfer `transferId`. A control frame (first byte 1) is opened as
    // sent by the link's peer to this node and handed on only when it names this transfer; a data frame
    // (first byte 2) only when there is a chunk handler and its header names this transfer. Nothing
    // happens before the link knows its peer, without group keys, or for anything else.
    static void onLinkMessage(NodeCore& node, const QString& transferId, Link& link,
                              const QByteArray& payload, const ControlHandler& onControl,
                              const ChunkHandler& onChunk = {});
};

} // namespace zuvo
