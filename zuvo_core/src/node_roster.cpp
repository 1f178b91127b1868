// Roster and group membership: the node's copy of the device list, the queue of changes put to the
// relay one version at a time, and the operations that join, leave, rename and delete.

#include "zuvo_core/src/control.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/log.h"
#include "zuvo_core/src/node_core.h"
#include "zuvo_core/src/node_deletions.h"

namespace zuvo {

namespace {
// The largest roster version, 2^32 - 1: `acceptRoster` ignores anything above it, and `pump` sends
// no change that would need a higher one.
constexpr std::int64_t kMaxVersion = 4294967295LL;

Json deviceEntry(const DeviceInfo& d, std::int64_t added) {
    Json e = d.toJson();
    e["added"] = added;
    return e;
}
} // namespace

// Takes a roster only if it opens under `keys`, is well formed and is strictly newer than the one
// held; otherwise it returns without a word. Holding version 7, the node drops 6 and 7 and takes
// 8.
QCoro::Task<void> NodeCore::acceptRoster(const Json& verJson, const Json& blobJson, Keys keys) {
    const auto verRead = jsonInteger(verJson);
    if (!verRead || !blobJson.is_string() || !keys) co_return;
    const std::int64_t ver = *verRead;
    if (ver < 0 || ver > kMaxVersion) co_return;
    if (m_roster && m_roster->ver >= ver) co_return;
    auto blob = base64Decode(qs(blobJson.get<std::string>()));
    if (!blob) co_return;
    auto doc = openRoster(keys->rosterKey(), ver, *blob);
    // The document's version is read as strictly as any integer of a control message: 1.0 is not 1.
    if (!doc || !doc->is_object() || !doc->contains("v") || jsonInteger((*doc)["v"]) != 1 ||
        !doc->contains("devices"))
        co_return;
    auto devices = rosterDevices((*doc)["devices"]);
    if (!devices) co_return;
    // A roster opened with keys the node no longer holds must not become the list of the group it
    // is in now.
    if (m_keys != keys || (m_roster && m_roster->ver >= ver)) co_return;
    m_roster = Roster{ver, *devices};
    Json stored = Json::object();
    stored["ver"] = ver;
    stored["devices"] = *devices;
    // Any roster at or past the version in flight settles that put, whichever device wrote it.
    // With 8 in flight, the arrival of 8 or 9 frees `pump` to compare the queue with the new list;
    // otherwise it would stay blocked until the retry timer fired.
    if (m_inflightVersion && *m_inflightVersion <= ver) clearInflight();
    emitChange();
    // The roster is taken even when it cannot be stored: the relay hands it over again on the next
    // connection, and the caller goes on with the mutation queue either way.
    try {
        co_await m_storage->write(kRosterKey, qs(stored.dump()));
    } catch (const std::exception& e) {
        qCWarning(lcCore).noquote() << "roster not stored:" << e.what();
    }
}

// Queues a change as a function of the device list, not as a finished list, so it can be applied
// again to whatever roster is current. The completion gives true once the change no longer alters
// the roster held, and false when the queue is dropped.
Completion<bool> NodeCore::mutate(Change change) {
    PendingMutation m{std::move(change), Completion<bool>()};
    m_mutations.push_back(m);
    if (m_status != ConnectionStatus::online) {
        // A failure to start connecting is swallowed because the change stays queued, ready for a
        // later `pump` once the node is online.
        try {
            connectRelay();
        } catch (...) {
        }
    }
    pump();
    return m.completion;
}

// Settles the queued changes the roster already contains, then puts all the others to the relay as
// one new version. Only one put is in flight at a time. Sent changes stay queued until an accepted
// roster shows them, so losing to another device's version only means they are applied again on
// top of it.
void NodeCore::pump() {
    if (!m_keys || m_inflightVersion || m_status != ConnectionStatus::online) return;
    const Roster base = m_roster ? *m_roster : Roster{};
    const std::string canon = base.canonical();
    for (auto it = m_mutations.begin(); it != m_mutations.end();) {
        // Each change is tried alone on the held roster. If the result equals the canonical text,
        // the change is already in: a rename, for example, is done once the list carries the new
        // name.
        if (it->change(base.devices).dump() == canon) {
            // Copied out first, since erasing the entry destroys the completion stored in it.
            auto c = it->completion;
            it = m_mutations.erase(it);
            c.complete(true);
        } else {
            ++it;
        }
    }
    if (m_mutations.empty()) return;
    // The remaining changes are chained in queue order, each working on the result of the one
    // before, so a later change to the same device wins.
    Json result = base.devices;
    for (const auto& m : m_mutations)
        result = m.change(result);
    const std::int64_t version = base.ver + 1;
    if (version > kMaxVersion) return;
    m_inflightVersion = version;
    // Removes the handler of the previous put; otherwise handlers would pile up, one for each
    // version tried.
    m_inflightTimer.disconnect();
    QObject::connect(&m_inflightTimer, &QTimer::timeout, this, [this, version] {
        // The handler acts only for its own version. Clearing the mark lets `pump` build a fresh
        // put from the roster held at that time.
        if (m_inflightVersion == version) {
            m_inflightVersion.reset();
            pump();
        }
    });
    m_inflightTimer.start(m_config->rosterRetry);
    Json doc = Json::object();
    doc["v"] = 1;
    doc["devices"] = result;
    const QByteArray sealed = sealRoster(m_keys->rosterKey(), version, doc);
    Json put = Json::object();
    put["t"] = "roster.put";
    put["ver"] = version;
    put["blob"] = ss(base64Encode(sealed));
    // Nothing went out, so nothing is awaited: leaving the version marked would block `pump` until
    // the timer fired.
    if (!sendText(qs(put.dump()))) clearInflight();
}

void NodeCore::clearInflight() {
    m_inflightVersion.reset();
    m_inflightTimer.stop();
}

void NodeCore::dropMutations() {
    // The queue is moved out before any completion runs, so a waiter that queues a new change in
    // response neither disturbs this loop nor has that change failed with the old ones.
    auto queue = std::move(m_mutations);
    m_mutations.clear();
    for (auto& m : queue)
        m.completion.complete(false);
}

// Returns the list with this device's current name and kind. An existing entry keeps its other
// fields, such as `added`; a missing one is appended with the present time.
Json NodeCore::ensureSelf(const Json& devices) const {
    Json out = devices;
    bool found = false;
    for (auto& e : out) {
        if (e.is_object() && e.contains("id") && e["id"] == ss(m_self->id)) {
            e["name"] = ss(m_self->name);
            e["kind"] = ss(deviceKindWord(m_self->kind));
            found = true;
        }
    }
    if (!found) out.push_back(deviceEntry(*m_self, m_config->now()));
    return out;
}

// True only if identifier, name and kind all match, so an entry with an outdated name counts as
// missing.
bool NodeCore::rosterHasSelf() const {
    if (!m_roster || !m_self) return false;
    for (const auto& e : m_roster->devices) {
        if (e["id"] == ss(m_self->id) && e["name"] == ss(m_self->name) && e.contains("kind") &&
            e["kind"] == ss(deviceKindWord(m_self->kind)))
            return true;
    }
    return false;
}

Completion<bool> NodeCore::addDevice(const DeviceInfo& device) {
    // Read once, outside the change, because `pump` may run the change several times and each run
    // should give the same entry.
    const std::int64_t now = m_config->now();
    return mutate([device, now](const Json& devices) {
        Json out = devices;
        for (auto& e : out) {
            if (e.is_object() && e.contains("id") && e["id"] == ss(device.id)) {
                e["name"] = ss(device.name);
                e["kind"] = ss(deviceKindWord(device.kind));
                // A device already listed is updated in place and keeps its `added` time.
                return out;
            }
        }
        out.push_back(deviceEntry(device, now));
        return out;
    });
}

// Storage is written before memory changes, so if a write throws, the node goes on with the keys
// it had. The stored roster is erased because it belongs to the previous group.
QCoro::Task<void> NodeCore::adoptGroup(const QByteArray& secret) {
    auto keys = std::make_shared<const GroupKeys>(GroupKeys::derive(secret));
    QPointer<NodeCore> guard(this);
    auto storage = m_storage;
    co_await storage->write(kGroupKey, base64Encode(secret));
    co_await storage->write(kRosterKey, std::nullopt);
    if (!guard) co_return;
    m_keys = keys;
    m_roster.reset();
    // What ended the old group's connection (its deletion, above all) says nothing about the new one.
    if (isTerminal(m_status)) m_status = ConnectionStatus::offline;
    emitChange();
}

QCoro::Task<void> NodeCore::forgetGroup() {
    // Memory is cleared before the first wait, so nothing that runs during the writes still finds
    // the group, and callers waiting on queued changes get false.
    m_keys.reset();
    m_roster.reset();
    m_online.clear();
    m_pushable.clear();
    dropMutations();
    clearInflight();
    // The storage is held here: the node may be gone by the time the first write ends.
    auto storage = m_storage;
    co_await storage->write(kGroupKey, std::nullopt);
    co_await storage->write(kRosterKey, std::nullopt);
}

QCoro::Task<void> NodeCore::groupDeleted(Keys keys) {
    // A notice for keys the node no longer holds is ignored, so a late or repeated one cannot
    // delete a group joined since.
    if (!keys || m_keys != keys) co_return;
    QPointer<NodeCore> guard(this);
    // The socket is moved out of the node at once but closed only after the group has been
    // forgotten.
    auto socket = std::move(m_socket);
    m_socket.reset();
    socketGone(true);
    // The group is forgotten first, so whoever hears of the deletion finds no group left. It is gone
    // from memory even when storage fails; the deletion is still shown.
    try {
        co_await forgetGroup();
    } catch (const std::exception& e) {
        qCWarning(lcCore).noquote() << "deleted group not removed from storage:" << e.what();
    }
    if (socket) socket->close(1000);
    if (!guard) co_return;
    m_wantsConnection = false;
    m_status = ConnectionStatus::groupDeleted;
    emitChange();
}

// Lists this device first, even without a roster, then the others by name. Its own entry comes
// from `m_self`, not from the roster, and counts as online exactly when the node is.
std::vector<Peer> NodeCore::peers() const {
    checkInit();
    std::vector<Peer> out;
    bool selfSeen = false;
    const bool online = m_status == ConnectionStatus::online;
    if (m_roster) {
        for (const auto& e : m_roster->devices) {
            auto kind = e.contains("kind") ? deviceKindTryParse(e["kind"]) : std::nullopt;
            // An entry whose kind is missing or unknown is left out instead of being shown with a
            // guessed one.
            if (!kind) continue;
            const QString id = qs(e["id"].get<std::string>());
            if (id == m_self->id) {
                // A second roster entry with this device's identifier is skipped, so the device
                // appears once.
                if (selfSeen) continue;
                selfSeen = true;
                out.push_back({*m_self, online, m_pushable.contains(id), true});
            } else {
                out.push_back({DeviceInfo{id, qs(e["name"].get<std::string>()), *kind}, m_online.contains(id),
                               m_pushable.contains(id), false});
            }
        }
    }
    if (!selfSeen) out.push_back({*m_self, online, m_pushable.contains(m_self->id), true});
    // Names are compared without regard to case, and the stable sort keeps roster order among
    // equals such as "Anna" and "anna".
    std::stable_sort(out.begin(), out.end(), [](const Peer& a, const Peer& b) {
        if (a.self != b.self) return a.self;
        return a.device.name.toLower() < b.device.name.toLower();
    });
    return out;
}

QString NodeCore::nameOf(const QString& deviceId) const {
    if (m_roster) {
        for (const auto& e : m_roster->devices)
            if (e["id"] == ss(deviceId)) return qs(e["name"].get<std::string>());
    }
    // A device not in the roster is shown by the first eight characters of its identifier.
    return deviceId.left(8);
}

// The new name is stored before the roster change is queued. That change reads `m_self` when it
// runs, so after two quick renames both queued changes carry the latest name.
QCoro::Task<void> NodeCore::rename(const QString& name) {
    checkInit();
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) throw ArgumentError("empty name");
    m_self = m_self->copyWith(trimmed);
    QPointer<NodeCore> guard(this);
    co_await m_storage->write(kIdentityKey, qs(m_self->toJson().dump()));
    if (!guard) co_return;
    emitChange();
    if (m_keys) {
        // The change is queued and reaches the roster whenever the device is next online; renaming does
        // not wait for that, so a device that cannot reach the relay still finishes renaming. A later
        // failure of the change (the group was reset) is only logged.
        auto done =
            mutate([guard](const Json& devices) { return guard ? guard->ensureSelf(devices) : devices; });
        done.then([](const bool& ok) {
            if (!ok) qCInfo(lcCore).noquote() << "rename not carried into the roster: group reset";
        });
    }
}

QCoro::Task<void> NodeCore::resetGroup() {
    checkInit();
    QPointer<NodeCore> guard(this);
    if (m_keys && m_status == ConnectionStatus::online) {
        // Older changes must go first: one that makes sure this device is listed would find it
        // missing after the removal and put it back.
        dropMutations();
        const QString own = m_self->id;
        auto done = mutate([own](const Json& devices) {
            Json out = Json::array();
            for (const auto& e : devices)
                if (!(e.is_object() && e.contains("id") && e["id"] == ss(own))) out.push_back(e);
            return out;
        });
        // The wait is bounded and its outcome ignored, so the device leaves locally even if the
        // relay never confirms. It comes before the disconnect because the put needs the
        // connection.
        co_await waitWithin(done, m_config->leaveWait);
        if (!guard) co_return;
    }
    co_await disconnectRelay();
    if (!guard) co_return;
    co_await forgetGroup();
    if (!guard) co_return;
    m_status = ConnectionStatus::offline;
    emitChange();
}

// Returns true if the relay's deletion took effect here, or if there was no group at all. False
// means the group is gone from this device only, and the deletion is handed to `m_deletions` for
// later.
QCoro::Task<bool> NodeCore::deleteGroupEverywhere() {
    checkInit();
    if (!m_keys) co_return true;
    QPointer<NodeCore> guard(this);
    Keys k = m_keys;
    bool confirmed = false;
    if (co_await ensureOnline(m_config->connectWait)) {
        if (guard && sendText(QStringLiteral("{\"t\":\"group.delete\"}"))) {
            // The confirmation is seen indirectly: `groupDeleted` forgets the group, which makes
            // `m_keys` differ from the `k` taken at the start.
            auto gone = waitUntil([this, k] { return m_keys != k; }, m_config->connectWait);
            confirmed = co_await std::move(gone);
        }
    }
    if (!guard) co_return confirmed;
    if (!confirmed && m_keys == k) {
        // The other devices unpair only once the relay has deleted the group: it is told as soon as it
        // can be reached, also after this device has paired anew.
        try {
            auto keeping = m_deletions->add(PendingDeletion{k->groupId(), m_self->id, k->relayTokenText()});
            co_await std::move(keeping);
        } catch (const std::exception& e) {
            qCWarning(lcCore).noquote() << "the group deletion could not be kept for later:" << e.what();
        }
        if (!guard) co_return confirmed;
    }
    // Checked again because the keys may have changed during the waits above; a group adopted
    // meanwhile must not be forgotten in place of the old one.
    if (m_keys == k) {
        co_await disconnectRelay();
        if (!guard) co_return confirmed;
        co_await forgetGroup();
        if (!guard) co_return confirmed;
        m_status = ConnectionStatus::groupDeleted;
        emitChange();
    }
    co_return confirmed;
}

QCoro::Task<void> NodeCore::setAskFirst(const QSet<QString>& devices) {
    checkInit();
    QSet<QString> kept;
    // Identifiers of the wrong form are dropped silently, so a set holding only such entries is
    // treated as empty and the stored list is removed.
    for (const auto& d : devices)
        if (isHex32(d)) kept.insert(d);
    m_askFirst = kept;
    emitChange();
    if (kept.isEmpty()) {
        co_await m_storage->write(kAskFirstKey, std::nullopt);
        co_return;
    }
    QStringList sorted(kept.begin(), kept.end());
    // A `QSet` has no fixed order; sorting makes equal sets produce the same stored text.
    sorted.sort();
    Json list = Json::array();
    for (const auto& d : sorted)
        list.push_back(ss(d));
    co_await m_storage->write(kAskFirstKey, qs(list.dump()));
}

// No token means the device is to be unregistered. Until the first call `m_pushEnabled` keeps
// `sendPushState` silent, so a node that was never told about push sends neither message.
void NodeCore::setPushToken(std::optional<QString> token) {
    m_pushToken = std::move(token);
    m_pushEnabled = true;
    sendPushState();
}

void NodeCore::sendPushState() {
    if (!m_pushEnabled || m_status != ConnectionStatus::online) return;
    Json msg = Json::object();
    if (!m_pushToken) {
        msg["t"] = "push.unregister";
    } else {
        msg["t"] = "push.register";
        msg["token"] = ss(*m_pushToken);
    }
    sendText(qs(msg.dump()));
}

} // namespace zuvo
