#pragma once

// Group deletions the relay has not confirmed yet.
//
// "Delete group on all devices" forgets the group here at once, even when the relay could not be reached.
// The other devices unpair only once the relay has deleted the group, so what "group.delete" needs (the
// group's identifier, this device's identifier and the relay token, never the group's keys) is kept in
// storage and sent whenever the relay may be reachable: at start, on every connect and after every failed
// try with the connection loop's backoff, until the relay confirms or answers that the group is already
// gone. It runs on a socket of its own, so the node may meanwhile pair into a new group.

#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "zuvo_core/src/events.h"
#include "zuvo_core/src/model.h"

namespace zuvo {

class NodeCore;
class RelayConnection;

// Where the pending deletions are stored: a JSON list of PendingDeletion objects, as text.
inline const QString kGroupDeletionsKey = QStringLiteral("zuvo.groupDeletions");

struct PendingDeletion {
    QString group;  // 32 lower-case hex
    QString device; // 32 lower-case hex
    QString token;  // the group's relay token, 43 characters of unpadded base64url

    Json toJson() const;
    // None unless every member has its form (the token goes into a request header as it is).
    static std::optional<PendingDeletion> parse(const Json& value);
    bool operator==(const PendingDeletion&) const = default;
};

class GroupDeletions {
public:
    explicit GroupDeletions(NodeCore& node) : m_node(&node) {}
    // Ends the sending task at its next step.
    ~GroupDeletions();
    GroupDeletions(const GroupDeletions&) = delete;
    GroupDeletions& operator=(const GroupDeletions&) = delete;

    // Reads the stored deletions (a stored value that does not decode is reported as damaged and
    // dropped) and starts sending them.
    QCoro::Task<void> load();
    // Keeps one more deletion (stored before this completes) and starts sending it.
    QCoro::Task<void> add(PendingDeletion deletion);
    // The relay may be reachable again: a try waiting for its backoff starts now.
    void wake();
    const std::vector<PendingDeletion>& pending() const { return m_pending; }

private:
    void start();
    QCoro::Task<void> run();
    // True when the relay confirmed the deletion or answered that the group is gone.
    QCoro::Task<bool> send(PendingDeletion deletion);
    QCoro::Task<void> store();

    QPointer<NodeCore> m_node;
    std::vector<PendingDeletion> m_pending;
    bool m_running = false;
    std::shared_ptr<Waker> m_waker;
    std::shared_ptr<RelayConnection> m_connection;
    // Cleared by the destructor: the task then touches nothing of this object again.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace zuvo
