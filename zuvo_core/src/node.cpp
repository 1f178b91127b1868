/*
 * Keeps a device's identity, group keys and roster in memory, loads them from storage, and holds a
 * relay connection open with retries. init() fills that state; after it connectRelay() spawns a
 * loop that opens a connection, lets runSocket() serve it, and decides by the outcome whether to
 * wait and retry or to end. Messages from the relay pass through handlers that update the online
 * sets and the roster or go on to the outgoing and incoming transfer sides. A generation counter
 * ties the loop and its handlers to one connection attempt: raising it makes older ones stop
 * acting. The node can be destroyed while a coroutine waits, so the long-running ones hold a
 * QPointer and test it afterwards. ZuvoNode at the end passes its calls on to a NodeCore.
 */
#include "zuvo_core/src/node_core.h"

#include <cmath>

#include <QRandomGenerator>
#include <QUrlQuery>

#include "zuvo_core/src/control.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/log.h"
#include "zuvo_core/src/node.h"
#include "zuvo_core/src/node_deletions.h"
#include "zuvo_core/src/node_incoming.h"
#include "zuvo_core/src/node_outgoing.h"
#include "zuvo_core/src/transfer_route.h"

namespace zuvo {

namespace {

QString compact(const Json& j) {
    return qs(j.dump());
}
} // namespace

// Keeps the order of the list and copies accepted entries whole, with members this code does not
// know. Of two entries with one id the first wins: A, B, A gives A, B. An empty list is a valid
// result; none means the value was no array.
std::optional<Json> rosterDevices(const Json& devices) {
    if (!devices.is_array()) return std::nullopt;
    Json out = Json::array();
    std::set<std::string> ids;
    for (const auto& e : devices) {
        if (!e.is_object() || !e.contains("id") || !isHex32(e["id"])) continue;
        if (!e.contains("name") || !e["name"].is_string()) continue;
        // Comes after the name check, so an entry without a name does not use up its id and shut
        // out a later good entry.
        if (!ids.insert(e["id"].get<std::string>()).second) continue;
        out.push_back(e);
    }
    return out;
}

NodeCore::NodeCore(std::shared_ptr<ZuvoConfig> config, std::shared_ptr<ZuvoStorage> storage)
    : m_config(std::move(config)), m_storage(std::move(storage)),
      m_outSide(std::make_unique<OutgoingSide>(*this)), m_deletions(std::make_unique<GroupDeletions>(*this)) {
    m_inflightTimer.setSingleShot(true);
}

NodeCore::~NodeCore() {
    // Raised before the wake and the abort, so whatever they set off already finds its generation
    // outdated.
    m_generation++;
    // The connection loop ends at its next step: woken from its backoff, or its socket ended here.
    wakeBackoff();
    if (m_socket) m_socket->abort();
}

// init() sets m_self only after the identity was read or written, so an init() still waiting for
// that counts as not called.
void NodeCore::checkInit() const {
    if (!m_self) throw StateError("call init() first");
}

const DeviceInfo& NodeCore::self() const {
    checkInit();
    return *m_self;
}

std::optional<QString> NodeCore::groupId() const {
    if (!m_keys) return std::nullopt;
    return m_keys->groupId();
}

QCoro::Task<void> NodeCore::writeKey(const QString& key, std::optional<QString> value) {
    co_await m_storage->write(key, std::move(value));
}

// A failure of the storage is logged and goes no further, so loading carries on as if nothing had
// been stored.
QCoro::Task<void> NodeCore::reportDamaged(const QString& key) {
    qCWarning(lcCore).noquote() << "the value stored under" << key << "cannot be decoded";
    // The local copy keeps the storage alive during the wait, even if the node goes away
    // meanwhile.
    auto storage = m_storage;
    try {
        co_await storage->damaged(key);
    } catch (const std::exception& e) {
        qCWarning(lcCore).noquote() << "the damaged state could not be set aside:" << e.what();
    }
}

namespace {

// The decoders of the stored keys: each gives the value as the node takes it, or none when the stored
// text does not decode.

std::optional<DeviceInfo> decodeIdentity(const QString& stored) {
    const auto j = parseJsonText(stored);
    if (!j || !j->is_object()) return std::nullopt;
    const Json& o = *j;
    // A kind that is not recognised makes the whole identity unusable, and init() then replaces
    // it, id included.
    const auto kind = o.contains("kind") ? deviceKindTryParse(o["kind"]) : std::nullopt;
    if (!(o.contains("id") && isHex32(o["id"]) && o.contains("name") && o["name"].is_string() && kind))
        return std::nullopt;
    return DeviceInfo{qs(o["id"].get<std::string>()), qs(o["name"].get<std::string>()), *kind};
}

std::optional<NodeCore::Keys> decodeGroup(const QString& stored) {
    const auto secret = base64Decode(stored);
    if (!secret || secret->size() != 32) return std::nullopt;
    // An exception from the derivation becomes none, so a bad group is reported as damaged and
    // does not make init() fail.
    try {
        return std::make_shared<const GroupKeys>(GroupKeys::derive(*secret));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Roster> decodeRoster(const QString& stored) {
    const auto r = parseJsonText(stored);
    if (!r || !r->is_object()) return std::nullopt;
    const Json& o = *r;
    const auto devices = o.contains("devices") ? rosterDevices(o["devices"]) : std::nullopt;
    const auto ver = o.contains("ver") ? jsonInteger(o["ver"]) : std::nullopt;
    // An empty device list passes, because rosterDevices gives none only for a value that is no
    // array.
    if (!devices || !ver) return std::nullopt;
    return Roster{*ver, *devices};
}

// Every entry must be a time; one that is not makes the whole record unusable.
std::optional<std::map<QString, std::int64_t>> decodeSeen(const QString& stored) {
    const auto s = parseJsonText(stored);
    if (!s || !s->is_object()) return std::nullopt;
    std::map<QString, std::int64_t> seen;
    for (auto it = s->begin(); it != s->end(); ++it) {
        const auto when = jsonInteger(it.value());
        if (!when) return std::nullopt;
        seen[qs(it.key())] = *when;
    }
    return seen;
}

// Entries that are not device identifiers are left out; only a value that is no list is damaged.
std::optional<QSet<QString>> decodeAskFirst(const QString& stored) {
    const auto a = parseJsonText(stored);
    if (!a || !a->is_array()) return std::nullopt;
    QSet<QString> devices;
    for (const auto& e : *a)
        if (isHex32(e)) devices.insert(qs(e.get<std::string>()));
    return devices;
}

// Reads one stored key and decodes it; a value that is stored but does not decode is reported as
// damaged. None when nothing usable is stored.
template <typename T>
QCoro::Task<std::optional<T>> loadStored(NodeCore& node, const QString& key,
                                         std::optional<T> (*decode)(const QString&)) {
    auto storage = node.storagePtr();
    const auto stored = co_await storage->read(key);
    // A key that was never stored is no damage and is not reported.
    if (!stored) co_return std::nullopt;
    auto value = decode(*stored);
    // Awaited before returning, so the storage has dealt with the damaged value before init()
    // writes a new one under the same key.
    if (!value) co_await node.reportDamaged(key);
    co_return value;
}

} // namespace

// `kind` and `name` are used only when no usable identity is stored; otherwise the stored ones
// win.
QCoro::Task<void> NodeCore::init(DeviceKind kind, const QString& name) {
    // Identity: kept when valid, otherwise replaced by a fresh one that is stored at once.
    auto identity = co_await loadStored(*this, kIdentityKey, decodeIdentity);
    if (!identity) {
        identity = DeviceInfo{hexEncode(randomBytes(16)), name, kind};
        co_await m_storage->write(kIdentityKey, compact(identity->toJson()));
    }
    // Set after the write: if storing a fresh identity throws, the node stays uninitialised and
    // does not run under an id that would be lost.
    m_self = identity;
    // The id in bytes, the form in which sealControl and openControl take this device's address.
    m_ownId = hexDecode(identity->id);

    // A group that does not decode leaves the device without one; the roster is read only with a group.
    auto keys = co_await loadStored(*this, kGroupKey, decodeGroup);
    if (keys) m_keys = *keys;
    if (m_keys) {
        auto roster = co_await loadStored(*this, kRosterKey, decodeRoster);
        if (roster) m_roster = std::move(*roster);
    }
    auto seen = co_await loadStored(*this, kSeenKey, decodeSeen);
    if (seen) incomingSide().setSeen(std::move(*seen));
    auto askFirst = co_await loadStored(*this, kAskFirstKey, decodeAskFirst);
    if (askFirst) m_askFirst = std::move(*askFirst);
    // Runs after setSeen, so the stored times are already in place.
    incomingSide().prune();
    // A deletion of an earlier group that the relay never confirmed is sent again from now on.
    co_await m_deletions->load();
    emitChange();
}

// Throws StateError before init(), through self(). Outgoing transfers are listed first, then
// incoming ones.
ZuvoSnapshot NodeCore::snapshot() const {
    auto transfers = m_outSide->transfers();
    // The incoming side is made on first use; without one there is nothing to list.
    if (m_inSide)
        for (auto& t : m_inSide->transferList())
            transfers.push_back(t);
    return ZuvoSnapshot{self(), paired(), m_status, peers(), std::move(transfers)};
}

// ---- Change announcements and waiting ----

void NodeCore::emitChange() {
    if (m_disposed) return;
    // Each change goes to m_changes, where waitUntil listens, while snapshots are gathered: three
    // changes before the loop gets its turn give three additions here but one snapshot.
    m_changes.add(true);
    if (m_snapshotScheduled || !m_self) return;
    m_snapshotScheduled = true;
    QPointer<NodeCore> guard(this);
    postToLoop([guard] {
        if (!guard) return;
        // Cleared before the snapshot goes out, so a change made by one of its listeners schedules
        // another.
        guard->m_snapshotScheduled = false;
        // Tested again because the node may have been disposed between posting and running. The
        // snapshot is built only when somebody listens.
        if (!guard->m_disposed && guard->m_snapshots.hasListener()) guard->m_snapshots.add(guard->snapshot());
    });
}

void NodeCore::setStatus(ConnectionStatus status) {
    if (status == m_status) return;
    m_status = status;
    emitChange();
}

QCoro::Task<bool> NodeCore::waitUntil(std::function<bool()> condition, Millis limit,
                                      std::function<bool()> abort) {
    // Asked before the disposed check, so a condition that already holds gives true even on a
    // disposed node.
    if (condition()) co_return true;
    if (m_disposed) co_return false;
    Completion<bool> result;
    // The first handler refers to this coroutine's own variables, so the subscription is cancelled
    // before the coroutine returns. The time limit and the closing of m_changes both end the wait
    // with false.
    auto sub = m_changes.listen(
        [&](const bool&) {
            // The condition comes before the abort test, so a change that fulfils both gives true.
            if (condition())
                result.complete(true);
            else if (abort && abort())
                result.complete(false);
        },
        [result]() mutable { result.complete(false); });
    auto timer = singleShot(limit, [result]() mutable { result.complete(false); });
    const bool ok = co_await result;
    timer->stop();
    sub.cancel();
    co_return ok;
}

// Gives false at once without a group or in a terminal status. The wait also ends early when the
// status turns terminal or disconnectRelay() clears m_wantsConnection.
QCoro::Task<bool> NodeCore::ensureOnline(Millis limit) {
    if (!m_keys || isTerminal(m_status)) co_return false;
    // A loop that already runs keeps its own pace; connectRelay() would cut its backoff short.
    if (!(m_wantsConnection && m_loopRunning)) connectRelay();
    // The task is made first and awaited after: g++ 12 destroys lambda arguments twice when they are
    // built inside a co_await expression.
    auto online = waitUntil([this] { return m_status == ConnectionStatus::online; }, limit,
                            [this] { return isTerminal(m_status) || !m_wantsConnection; });
    co_return co_await std::move(online);
}

// ---- Connection loop ----

void NodeCore::connectRelay() {
    checkInit();
    // Comes before the key check, because a deletion may concern an earlier group while this
    // device has none now.
    m_deletions->wake();
    if (!m_keys) {
        m_wantsConnection = true;
        setStatus(ConnectionStatus::noGroup);
        return;
    }
    // A running loop is only woken from its backoff, and no second one is spawned. The failure
    // count stays as it is.
    if (m_wantsConnection && m_loopRunning) {
        wakeBackoff();
        return;
    }
    m_wantsConnection = true;
    // Outdates a loop of an earlier attempt that may still be suspended; when it resumes, it sees
    // the new number and returns.
    m_generation++;
    m_failedConnects = 0;
    spawn(connectionLoop(m_generation), "connection loop");
}

void NodeCore::wakeBackoff() {
    // Has no effect while the loop is not in a backoff, since no waker is set then.
    if (m_backoffWaker) m_backoffWaker->wake();
}

QString NodeCore::basePath() const {
    return relayBasePath(m_config->relay);
}

// The wait doubles with each failure, is capped at ten units, and grows by up to a fifth depending
// on `r`. With a unit of 1000 ms, n = 3 gives 8000 ms; n = 4 would give 16000 and is capped to
// 10000, to which r = 0.5 adds 1000, so 11000 ms.
Millis NodeCore::backoffFor(int n, Millis unit, double r) {
    const double u = double(unit.count());
    // Limiting n to 0..20 keeps the power small however long the relay stays away; from n = 4 on
    // the cap decides anyway.
    const double base = std::min(std::pow(2.0, std::min(std::max(n, 0), 20)) * u, 10.0 * u);
    return Millis(std::int64_t(base) + std::llround(base * 0.2 * r));
}

Millis NodeCore::backoff(int n) const {
    // generateDouble() lies in [0, 1), so devices that lost the relay together spread their next
    // tries.
    return backoffFor(n, m_config->backoffUnit, QRandomGenerator::global()->generateDouble());
}

QCoro::Task<void> NodeCore::connectionLoop(std::uint64_t g) {
    QPointer<NodeCore> guard(this);
    m_loopRunning = true;
    // The guard is tested first, because m_generation is read through `this`, which may be gone
    // after a wait.
    auto stillOurs = [&] { return guard && m_generation == g; };
    auto endLoop = [&] {
        // An outdated loop must leave the flag alone: it may already stand for a newer loop.
        if (guard && m_generation == g) m_loopRunning = false;
    };
    while (true) {
        if (!stillOurs() || !m_wantsConnection || !m_keys) {
            endLoop();
            co_return;
        }
        setStatus(ConnectionStatus::connecting);
        // Kept to compare after each wait: a different pointer in m_keys means that the group
        // changed meanwhile.
        Keys keys = m_keys;
        RelayTimings timings{m_config->connectWait, m_config->pingInterval, m_config->silenceCheck,
                             m_config->silenceLimit};
        auto opening = RelayConnection::open(m_config->relay, keys, m_self->id, timings);
        RelayConnection::Opened opened = co_await std::move(opening);
        if (!guard) co_return;
        RelayOutcome outcome = opened.refusal;
        if (opened.connection) {
            // The node may have been disconnected or have changed its group while the connection
            // was opening, so the new connection is closed unused with 1000, the normal WebSocket
            // closure.
            if (!stillOurs() || m_keys != keys) {
                opened.connection->close(1000);
                endLoop();
                co_return;
            }
            auto running = runSocket(g, keys, opened.connection);
            outcome = co_await std::move(running);
        }
        if (!stillOurs()) co_return;
        // Only `lost` and `silent` lead to another try. The other outcomes end this loop, since
        // repeating the same connection would not change the relay's answer by itself.
        switch (outcome) {
        case RelayOutcome::unauthorized:
            setStatus(ConnectionStatus::unauthorized);
            endLoop();
            co_return;
        case RelayOutcome::enrollmentClosed:
            setStatus(ConnectionStatus::enrollmentClosed);
            endLoop();
            co_return;
        case RelayOutcome::replaced:
            setStatus(ConnectionStatus::replaced);
            endLoop();
            co_return;
        case RelayOutcome::tooManyDevices:
            setStatus(ConnectionStatus::tooManyDevices);
            endLoop();
            co_return;
        case RelayOutcome::groupDeleted:
            co_await groupDeleted(keys);
            endLoop();
            co_return;
        case RelayOutcome::lost:
        case RelayOutcome::silent:
            break;
        }
        // Checked again before the status changes, so a loop that is no longer wanted does not
        // announce a retry.
        if (!stillOurs() || !m_wantsConnection || m_keys != keys) {
            endLoop();
            co_return;
        }
        setStatus(ConnectionStatus::waitingToRetry);
        auto waker = std::make_shared<Waker>();
        m_backoffWaker = waker;
        // The count is read before it is raised, so the first failure waits about one unit. Only a
        // hello sets it back to 0 during the loop; a connection that opens but ends without one
        // still lengthens the next wait.
        const Millis wait = backoff(m_failedConnects);
        m_failedConnects++;
        std::vector<Completion<bool>> wakers;
        wakers.push_back(waker->completion());
        // Ends by the time limit or by wakeBackoff(); either way the checks at the top of the loop
        // decide whether to go on.
        co_await waitAny(std::move(wakers), wait);
        if (!guard) co_return;
        // A newer loop may have put its own waker here during the wait, and that one must stay.
        if (m_backoffWaker == waker) m_backoffWaker.reset();
    }
}

QCoro::Task<RelayOutcome> NodeCore::runSocket(std::uint64_t g, Keys keys,
                                              std::shared_ptr<RelayConnection> connection) {
    QPointer<NodeCore> guard(this);
    // Set before start(), because the handlers send through m_socket, for example in answer to the
    // hello.
    m_socket = connection;
    // Every handler first checks that the connection is still this node's current one.
    auto current = [this, g] { return m_generation == g; };
    RelayEvents events;
    events.hello = [this, current, keys](const Json& msg) {
        if (current()) handleHello(msg, keys);
    };
    events.presence = [this, current](const Json& online, const Json& push) {
        if (!current()) return;
        setSets(online, push);
        emitChange();
    };
    events.roster = [this, current, keys](const Json& ver, const Json& blob) {
        if (current()) handleRoster(ver, blob, keys);
    };
    events.error = [this, current, keys](const QString& code, const Json& msg) {
        if (current()) handleRelayError(code, msg, keys);
    };
    events.binary = [this, current, keys](const QByteArray& sender, const QByteArray& payload) {
        if (current()) handleBinary(sender, payload, keys);
    };
    connection->start(std::move(events));

    const RelayOutcome outcome = co_await connection->ended();
    if (!guard) co_return outcome;
    // disconnectRelay() takes m_socket away and calls socketGone(true) itself; this test keeps the
    // same loss from being handled twice.
    if (m_socket == connection) {
        m_socket.reset();
        socketGone(false);
    }
    co_return outcome;
}

// `finalize` is true when the node disconnects on purpose, and pending offers are then withdrawn.
// After a mere loss it is false, since the loop may reconnect. m_pushable is left as it was.
void NodeCore::socketGone(bool finalize) {
    m_online.clear();
    clearInflight();
    if (finalize) incomingSide().withdrawAll();
    m_outSide->socketGone(finalize);
    if (m_inSide) m_inSide->socketGone(finalize);
    emitChange();
}

// ---- Relay messages ----

void NodeCore::setSets(const Json& online, const Json& push) {
    // Anything that is not a list gives an empty set, so a hello without these members clears both
    // sets.
    auto toSet = [](const Json& list) {
        QSet<QString> out;
        if (!list.is_array()) return out;
        for (const auto& e : list)
            if (isHex32(e)) out.insert(qs(e.get<std::string>()));
        return out;
    };
    m_online = toSet(online);
    m_pushable = toSet(push);
}

void NodeCore::handleRoster(const Json& ver, const Json& blob, const Keys& keys) {
    // The values are passed as parameters, not captured: the lambda object is gone after this
    // statement, while parameters live in the coroutine's own frame. They are copies because the
    // message may not outlast the handler.
    spawn(
        [](QPointer<NodeCore> guard, Json version, Json sealed, Keys current) -> QCoro::Task<void> {
            // A QCoro task runs at once up to its first suspension, so the guard is still set
            // here; after the wait it has to be tested.
            co_await guard->acceptRoster(version, sealed, current);
            if (guard) guard->pump();
        }(QPointer<NodeCore>(this), ver, blob, keys),
        "roster");
}

void NodeCore::handleRelayError(const QString& code, const Json& msg, const Keys& keys) {
    const Json none;
    // A missing member yields a reference to `none`, because operator[] on a const Json must not
    // be asked for a key that is absent.
    auto member = [&](const char* name) -> const Json& { return msg.contains(name) ? msg[name] : none; };
    if (code == QLatin1String("offline")) {
        if (isHex32(member("to"))) {
            const QString peer = qs(member("to").get<std::string>());
            peerOffline(peer);
        }
    } else if (code == QLatin1String("roster_conflict")) {
        spawn(
            [](QPointer<NodeCore> guard, Json ver, Json blob, Keys current,
               std::int64_t before) -> QCoro::Task<void> {
                co_await guard->acceptRoster(ver, blob, current);
                if (!guard) co_return;
                // Work resumes only if the roster moved past the version held when the conflict
                // arrived: 4 held and 5 accepted goes on, 4 again does not. Without a roster the
                // start is -1, so version 0 already counts as newer.
                if (guard->m_roster && guard->m_roster->ver > before) {
                    guard->clearInflight();
                    guard->pump();
                }
            }(QPointer<NodeCore>(this), member("ver"), member("blob"), keys, m_roster ? m_roster->ver : -1),
            "roster conflict");
    } else if (code == QLatin1String("too_large")) {
        clearInflight();
    }
}

void NodeCore::handleHello(const Json& msg, const Keys& keys) {
    const Json none;
    setSets(msg.contains("online") ? msg["online"] : none, msg.contains("push") ? msg["push"] : none);
    m_failedConnects = 0;
    // Set early, because sendBinary() refuses everything until the status is online.
    setStatus(ConnectionStatus::online);
    // The relay is reachable: a deletion waiting for its next try goes now.
    m_deletions->wake();
    std::optional<std::pair<Json, Json>> roster;
    if (msg.contains("roster") && msg["roster"].is_object()) {
        const Json& r = msg["roster"];
        roster = std::make_pair(r.contains("ver") ? r["ver"] : none, r.contains("blob") ? r["blob"] : none);
    }
    sendPushState();
    spawn(
        [](QPointer<NodeCore> guard, std::optional<std::pair<Json, Json>> stored,
           Keys current) -> QCoro::Task<void> {
            // The relay's roster is taken in first, so the check for this device's own entry looks
            // at the newest list.
            if (stored) co_await guard->acceptRoster(stored->first, stored->second, current);
            // The group may have changed during the wait; this device must not be entered in
            // another group's roster on the strength of an old hello.
            if (!guard || guard->m_keys != current) co_return;
            guard->pump();
            if (!guard->rosterHasSelf()) {
                QPointer<NodeCore> g2 = guard;
                // The function holds its own guard, in case it runs after the node is gone; it
                // then returns the devices unchanged.
                guard->mutate([g2](const Json& devices) { return g2 ? g2->ensureSelf(devices) : devices; });
            }
        }(QPointer<NodeCore>(this), roster, keys),
        "hello");
    emitChange();
}

void NodeCore::handleBinary(const QByteArray& sender, const QByteArray& payload, const Keys& keys) {
    const QString senderHex = hexEncode(sender);
    const auto type = static_cast<unsigned char>(payload[0]);
    if (type == 1) {
        // A control message that arrived on a connection of an earlier group is dropped.
        if (m_keys != keys) return;
        auto obj = openControl(keys->controlKey(), sender, m_ownId, payload);
        if (!obj) return;
        controlDispatch(senderHex, *obj);
    } else if (type == 2) {
        // Data frames are not opened here; the incoming side gets the parsed header together with
        // the whole frame.
        auto header = parseDataHeader(payload);
        if (!header) return;
        dataFrame(senderHex, *header, payload);
    }
}

void NodeCore::peerOffline(const QString& peerId) {
    m_outSide->peerOffline(peerId);
    if (m_inSide) m_inSide->peerOffline(peerId);
}

void NodeCore::dataFrame(const QString& sender, const DataHeader& header, const QByteArray& frame) {
    // Without an incoming side no transfer can be waiting for data, so the frame is dropped.
    if (m_inSide) m_inSide->dataFrame(sender, header, frame);
}

void NodeCore::controlDispatch(const QString& sender, const Json& object) {
    const Json none;
    const Json& t = object.contains("t") ? object["t"] : none;
    // An offer starts something new and is taken first; every other message must name an id. It
    // goes to the outgoing side, then to the incoming side, and the first that claims it ends the
    // search.
    if (t == "offer") {
        spawn(incomingSide().handleOffer(sender, object), "offer intake");
        return;
    }
    if (!object.contains("id") || !isHex32(object["id"])) return;
    const QString id = qs(object["id"].get<std::string>());
    if (m_outSide->dispatch(sender, object)) return;
    if (incomingSide().dispatch(sender, object)) return;
    // No transfer claimed the cancel, so it can only concern an offer that is still pending.
    if (t == "cancel") {
        incomingSide().withdrawPending(id, sender);
        return;
    }
    if (t == "done") incomingSide().answerLateDone(sender, id);
}

IncomingSide& NodeCore::incomingSide() {
    if (!m_inSide) m_inSide = std::make_shared<IncomingSide>(*this);
    return *m_inSide;
}

std::shared_ptr<TransferRoute> NodeCore::routeTo(const QString& peerId) {
    // A factory, when set, replaces the relay route for every peer.
    if (m_routeFactory) return m_routeFactory(peerId);
    return std::make_shared<RelayRoute>(*this, peerId);
}

// ---- Sending ----

bool NodeCore::sendText(const QString& text) {
    // Needs no online status, unlike the binary calls below.
    return m_socket && m_socket->sendText(text);
}

bool NodeCore::sendBinary(const QByteArray& recipient, const QByteArray& payload) {
    if (!m_socket || m_status != ConnectionStatus::online) return false;
    return m_socket->sendBinary(recipient, payload);
}

std::optional<ws::Envelope> NodeCore::binaryEnvelope(const QByteArray& recipient, qsizetype size) {
    if (!m_socket || m_status != ConnectionStatus::online) return std::nullopt;
    return m_socket->binaryEnvelope(recipient, size);
}

bool NodeCore::sendFrame(const QByteArray& frame) {
    if (!m_socket || m_status != ConnectionStatus::online) return false;
    return m_socket->sendFrame(frame);
}

// False covers every failure alike: no group, a malformed recipient, an exception while sealing,
// or no online connection.
bool NodeCore::sendControl(const QString& recipient, const Json& message) {
    if (!m_keys || !isHex32(recipient)) return false;
    try {
        const QByteArray to = hexDecode(recipient);
        return sendBinary(to, sealControl(m_keys->controlKey(), m_ownId, to, message));
    } catch (...) {
        return false;
    }
}

// ---- Drain, disconnect, dispose ----

QCoro::Task<void> NodeCore::drain(Millis limit) {
    if (!m_socket || m_status != ConnectionStatus::online) co_return;
    // The copy keeps the connection alive during the wait, even if m_socket is reset meanwhile.
    auto socket = m_socket;
    co_await socket->drain(limit);
}

QCoro::Task<void> NodeCore::disconnectRelay() {
    QPointer<NodeCore> guard(this);
    // An offer that waits for the user cannot be answered once this device is offline: its sender hears
    // so now, while the connection still drains, instead of waiting for an answer that cannot come.
    incomingSide().withdrawAllTellingSenders();
    // Drains while the loop and the socket are still in place, so that what was queued, the
    // messages to the senders included, can leave.
    co_await drain(m_config->drainLimit);
    if (!guard) co_return;
    // Both are changed before the wake, so the loop finds itself outdated and ends instead of
    // connecting again.
    m_wantsConnection = false;
    m_generation++;
    wakeBackoff();
    // Moved out before closing, so runSocket() no longer recognises the connection as current and
    // leaves the cleanup to this method.
    auto socket = std::move(m_socket);
    m_socket.reset();
    if (socket) socket->close(1000);
    socketGone(true);
    // A terminal status stays, so the reason the relay gave remains visible.
    if (!isTerminal(m_status)) setStatus(ConnectionStatus::offline);
    if (socket) co_await socket->waitClosed(m_config->drainLimit);
    // The incoming transfers ended above; what they handed to the workers reaches their files before
    // the caller (a quitting program) goes on.
    if (guard && m_inSide) {
        auto side = m_inSide;
        co_await side->settledWithin(m_config->writeWait);
    }
}

// Disconnects first, while the streams are open, so listeners still hear of the last changes.
QCoro::Task<void> NodeCore::dispose() {
    QPointer<NodeCore> guard(this);
    co_await disconnectRelay();
    if (!guard) co_return;
    m_disposed = true;
    m_snapshots.close();
    m_incoming.close();
    m_offers.close();
    // Ends each waitUntil() still in progress with false.
    m_changes.close();
    co_await sleepFor(Millis(0));
}

// ---- ZuvoNode: the node as the application sees it ----

NodeCore& nodeCore(ZuvoNode& node) {
    // The reference is valid only as long as `node` lives.
    return *node.d;
}

ZuvoNode::ZuvoNode(std::shared_ptr<ZuvoConfig> config, std::shared_ptr<ZuvoStorage> storage)
    : d(std::make_unique<NodeCore>(std::move(config), std::move(storage))) {}
// Defaulted here, where NodeCore is a complete type, as the unique_ptr needs in order to delete
// it.
ZuvoNode::~ZuvoNode() = default;

// Hands on the core's task without being a coroutine itself, as do the other methods here that
// return a task.
QCoro::Task<void> ZuvoNode::init(DeviceKind kind, const QString& name) {
    return d->init(kind, name);
}
const DeviceInfo& ZuvoNode::self() const {
    return d->self();
}
std::optional<QString> ZuvoNode::groupId() const {
    return d->groupId();
}
bool ZuvoNode::paired() const {
    return d->paired();
}
ConnectionStatus ZuvoNode::status() const {
    return d->status();
}
ZuvoSnapshot ZuvoNode::snapshot() const {
    return d->snapshot();
}
const ZuvoConfig& ZuvoNode::config() const {
    return d->config();
}
std::shared_ptr<UpdateClient> ZuvoNode::updates() const {
    return d->updates();
}
std::shared_ptr<ShareClient> ZuvoNode::shares() const {
    return d->shares();
}
// The streams belong to the core, so this reference and those below must not outlive the node.
AsyncStream<ZuvoSnapshot>& ZuvoNode::snapshots() {
    return d->snapshots();
}
AsyncStream<TransferPtr>& ZuvoNode::incoming() {
    return d->incoming();
}
AsyncStream<std::shared_ptr<IncomingOffer>>& ZuvoNode::offers() {
    return d->offers();
}
SyncStream<bool>& ZuvoNode::changes() {
    return d->changes();
}
void ZuvoNode::connect() {
    d->connectRelay();
}
QCoro::Task<void> ZuvoNode::disconnect() {
    return d->disconnectRelay();
}
int ZuvoNode::failedConnects() const {
    return d->failedConnects();
}
QCoro::Task<void> ZuvoNode::dispose() {
    return d->dispose();
}
bool ZuvoNode::isDisposed() const {
    return d->isDisposed();
}
std::vector<Peer> ZuvoNode::peers() const {
    return d->peers();
}
QString ZuvoNode::nameOf(const QString& deviceId) const {
    return d->nameOf(deviceId);
}
QCoro::Task<void> ZuvoNode::rename(const QString& name) {
    return d->rename(name);
}
QCoro::Task<void> ZuvoNode::resetGroup() {
    return d->resetGroup();
}
QCoro::Task<bool> ZuvoNode::deleteGroupEverywhere() {
    return d->deleteGroupEverywhere();
}
QCoro::Task<void> ZuvoNode::setAskFirst(const QSet<QString>& devices) {
    return d->setAskFirst(devices);
}
const QSet<QString>& ZuvoNode::askFirst() const {
    return d->askFirst();
}
void ZuvoNode::setPushToken(std::optional<QString> token) {
    d->setPushToken(std::move(token));
}
const QSet<QString>& ZuvoNode::onlineDevices() const {
    return d->onlineDevices();
}
const QSet<QString>& ZuvoNode::pushableDevices() const {
    return d->pushableDevices();
}
JoinSession ZuvoNode::beginJoinDisplay() {
    return d->beginJoinDisplay();
}
QCoro::Task<JoinResult> ZuvoNode::joinFromScan(QString text) {
    return d->joinFromScan(std::move(text));
}
TransferPtr ZuvoNode::send(const QString& peerId, std::vector<OutgoingFile> files,
                           std::optional<QString> resumeOf, HeldPosition held) {
    return d->send(peerId, std::move(files), std::move(resumeOf), held);
}

} // namespace zuvo
