#pragma once

// The sending side of a node: its sends in start order, the running attempt of each by attempt
// identifier, and the pool of data-frame buffers they share.

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QString>

#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/outgoing_file.h"

namespace zuvo {

class NodeCore;
class OutAttempt;
class Send;

class OutgoingSide {
public:
    explicit OutgoingSide(NodeCore& node);
    ~OutgoingSide();

    // Starts a send (see ZuvoNode::send).
    TransferPtr send(const QString& peerId, std::vector<OutgoingFile> files, std::optional<QString> resumeOf,
                     HeldPosition held);
    // The relay socket is gone: attempts without a direct link fail as disconnected; `finalize` (a
    // disconnect or a lost group) also ends every send.
    void socketGone(bool finalize);
    // The relay reports the peer gone: its attempts without a direct link fail as offline.
    void peerOffline(const QString& peerId);
    // A control message for a running attempt; true when an attempt of `sender` took it.
    bool dispatch(const QString& sender, const Json& message);
    std::vector<TransferPtr> transfers() const;

    // An attempt under this identifier is running (an offer with it would be a replay).
    bool hasAttempt(const QString& attemptId) const { return m_attempts.count(attemptId) > 0; }
    void addAttempt(const std::shared_ptr<OutAttempt>& attempt);
    void removeAttempt(const std::shared_ptr<OutAttempt>& attempt);
    // Buffers of the data frames that attempts keep until they are acknowledged.
    FramePool& framePool() { return m_framePool; }

private:
    QPointer<NodeCore> m_node;
    std::map<QString, std::shared_ptr<OutAttempt>> m_attempts;
    std::vector<std::shared_ptr<Send>> m_sends;
    FramePool m_framePool;
};

} // namespace zuvo
