/*
 * Keeps a stored queue of group deletions and works through it until the relay confirms each one.
 * Loading merges the stored entries into the queue, adding replaces an entry of the same group,
 * and both then start a single loop that sends the front entry over its own relay connection. A
 * confirmed entry leaves the queue and storage; a failed one stays at the front and is tried again
 * after a growing wait. Coroutines hold a shared alive flag or a weak node pointer, which they
 * check after waits before touching members again.
 */
#include "zuvo_core/src/node_deletions.h"

#include <QRandomGenerator>

#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/log.h"
#include "zuvo_core/src/node_core.h"
#include "zuvo_core/src/socket.h"

namespace zuvo {

namespace {

// Accepts exactly 43 characters of the URL-safe base64 alphabet, so a padded token ending in "="
// is rejected.
bool isRelayToken(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 43) return false;
    for (const char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_'))
            return false;
    return true;
}

} // namespace

Json PendingDeletion::toJson() const {
    return Json{{"group", ss(group)}, {"device", ss(device)}, {"token", ss(token)}};
}

// All or nothing: one missing or malformed member rejects the entry. A missing member reads as the
// null `none`, which fails the checks like a wrong type; looking it up directly in a const object
// would be undefined.
std::optional<PendingDeletion> PendingDeletion::parse(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const Json none;
    auto member = [&](const char* name) -> const Json& { return value.contains(name) ? value[name] : none; };
    if (!isHex32(member("group")) || !isHex32(member("device")) || !isRelayToken(member("token")))
        return std::nullopt;
    return PendingDeletion{qs(member("group").get<std::string>()), qs(member("device").get<std::string>()),
                           qs(member("token").get<std::string>())};
}

// The flag goes down first, so a coroutine resumed by the wake or the abort finds it false and
// returns without using this object.
GroupDeletions::~GroupDeletions() {
    *m_alive = false;
    if (m_waker) m_waker->wake();
    if (m_connection) m_connection->abort();
}

QCoro::Task<void> GroupDeletions::load() {
    NodeCore* n = m_node.data();
    if (!n) co_return;
    QPointer<NodeCore> guard(n);
    auto storage = n->storagePtr();
    const auto stored = co_await storage->read(kGroupDeletionsKey);
    if (!guard || !stored) co_return;
    std::vector<PendingDeletion> read;
    // Starts true so that text which is not JSON, or not a list, counts as damaged too. A bad
    // entry in a proper list is skipped and the others are kept.
    bool damaged = true;
    if (const auto list = parseJsonText(*stored); list && list->is_array()) {
        damaged = false;
        for (const Json& entry : *list) {
            auto deletion = PendingDeletion::parse(entry);
            if (!deletion) {
                damaged = true;
                continue;
            }
            if (std::find(read.begin(), read.end(), *deletion) == read.end()) read.push_back(*deletion);
        }
    }
    if (damaged) {
        auto reporting = guard->reportDamaged(kGroupDeletionsKey);
        co_await std::move(reporting);
        if (!guard) co_return;
    }
    // An entry added while storage was being read wins over the stored one of its group. Among
    // stored entries with the same group but different tokens, the first wins.
    for (auto& deletion : read)
        if (std::none_of(m_pending.begin(), m_pending.end(),
                         [&](const PendingDeletion& d) { return d.group == deletion.group; }))
            m_pending.push_back(std::move(deletion));
    // What stayed readable is kept (the damaged value was set aside without it).
    if (damaged && !m_pending.empty()) {
        auto storing = store();
        co_await std::move(storing);
        if (!guard) co_return;
    }
    start();
}

QCoro::Task<void> GroupDeletions::add(PendingDeletion deletion) {
    QPointer<NodeCore> guard(m_node);
    std::erase_if(m_pending, [&](const PendingDeletion& d) { return d.group == deletion.group; });
    m_pending.push_back(std::move(deletion));
    auto storing = store();
    co_await std::move(storing);
    if (guard) start();
}

// Cuts the current backoff short; without one it does nothing.
void GroupDeletions::wake() {
    if (m_waker) m_waker->wake();
}

void GroupDeletions::start() {
    // One loop at most: an entry added while it runs is picked up when the loop looks at the queue
    // again.
    if (m_running || m_pending.empty()) return;
    m_running = true;
    spawn(run(), "group deletion");
}

QCoro::Task<void> GroupDeletions::store() {
    NodeCore* n = m_node.data();
    if (!n) co_return;
    auto storage = n->storagePtr();
    // Stays none for an empty queue, so no empty list is written.
    std::optional<QString> text;
    if (!m_pending.empty()) {
        Json list = Json::array();
        for (const auto& d : m_pending)
            list.push_back(d.toJson());
        text = qs(list.dump());
    }
    co_await storage->write(kGroupDeletionsKey, std::move(text));
}

QCoro::Task<void> GroupDeletions::run() {
    const auto alive = m_alive;
    int failures = 0;
    while (!m_pending.empty()) {
        // A copy, because add() may rearrange the queue while the send is awaited; for the same
        // reason the entry is later erased by value, not by position.
        const PendingDeletion next = m_pending.front();
        auto sending = send(next);
        const bool deleted = co_await std::move(sending);
        if (!*alive) co_return;
        if (deleted) {
            std::erase(m_pending, next);
            failures = 0;
            try {
                auto storing = store();
                co_await std::move(storing);
            } catch (const std::exception& e) {
                // Not fatal: the entry has left the queue in memory, and if it is loaded again
                // later, the relay's answer for a deleted group confirms it once more.
                qCWarning(lcCore).noquote() << "the confirmed group deletion stays in storage:" << e.what();
            }
            if (!*alive) co_return;
            continue;
        }
        NodeCore* n = m_node.data();
        if (!n) break;
        auto waker = std::make_shared<Waker>();
        m_waker = waker;
        // The count goes in before it is raised, so the first failure passes 0 and the second 1; a
        // confirmed deletion resets it.
        const Millis wait = NodeCore::backoffFor(failures++, n->config().backoffUnit,
                                                 QRandomGenerator::global()->generateDouble());
        std::vector<Completion<bool>> wakers{waker->completion()};
        co_await waitAny(std::move(wakers), wait);
        if (!*alive) co_return;
        if (m_waker == waker) m_waker.reset();
    }
    m_running = false;
}

QCoro::Task<bool> GroupDeletions::send(PendingDeletion deletion) {
    const auto alive = m_alive;
    NodeCore* n = m_node.data();
    if (!n) co_return false;
    const auto config = n->configPtr();
    const RelayTimings timings{config->connectWait, config->pingInterval, config->silenceCheck,
                               config->silenceLimit};
    auto opening =
        RelayConnection::open(config->relay, deletion.group, deletion.token, deletion.device, timings);
    RelayConnection::Opened opened = co_await std::move(opening);
    if (!*alive) {
        if (opened.connection) opened.connection->abort();
        co_return false;
    }
    // A group that is already gone answers the upgrade with 410.
    if (!opened.connection) co_return opened.refusal == RelayOutcome::groupDeleted;
    const auto connection = opened.connection;
    // Held as a member only so that the destructor can abort the connection during the wait below.
    m_connection = connection;
    connection->start(RelayEvents{});
    // The relay confirms by ending every socket of the group, this one included, with "group_deleted".
    std::optional<RelayOutcome> outcome;
    if (connection->sendText(QStringLiteral("{\"t\":\"group.delete\"}"))) {
        auto ending = waitWithin(connection->ended(), config->connectWait);
        outcome = co_await std::move(ending);
        if (!*alive) co_return false;
    }
    m_connection.reset();
    if (!connection->isEnded()) connection->close(1000);
    // No outcome, after a failed send or a timeout, compares unequal and leads to a retry.
    if (outcome == RelayOutcome::groupDeleted) {
        qCInfo(lcCore).noquote() << "the relay deleted group" << deletion.group;
        co_return true;
    }
    co_return false;
}

} // namespace zuvo
