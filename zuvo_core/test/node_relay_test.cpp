// Nodes against the in-process relay: connection loop, relay messages, roster and membership.

#include <QCryptographicHash>
#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/node.h"
#include "zuvo_core/src/node_core.h"
#include "zuvo_core/src/node_incoming.h"
#include "zuvo_core/src/spawned_tasks.h"
#include "zuvo_core/testsupport/scripted_peer.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace std::chrono_literals;
using relay::LogEntry;
using relay::RelayServer;

namespace {

// Grouped nodes, scripted peers and hand-sealed rosters all start from this one secret, so the
// group id, keys and relay token they derive agree. A test that used another value in one place
// would get two groups that cannot see each other.
const QByteArray kRelaySecret = QByteArray(32, '\x42');

// Owns one device under test together with its storage and its config. Both are shared with the
// node, so a test can change timings through `config` after construction, normally before connect,
// and can look into `storage->values` at what the node has kept.
struct TestNode {
    std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
    std::shared_ptr<ZuvoConfig> config;
    std::unique_ptr<ZuvoNode> node;

    TestNode(const QUrl& relay, const QString& name, bool grouped = true, DeviceKind kind = DeviceKind::mac,
             std::shared_ptr<MemoryStorage> store = nullptr) {
        // The passed store has to take over before the secret is written below, otherwise the
        // secret would land in a store that the node does not use.
        if (store) storage = std::move(store);
        config = std::make_shared<ZuvoConfig>(relay, QDir::tempPath() + "/zuvo-unused-incoming");
        // Retries wait 1, 2 and 4 units plus jitter, so with 20 ms three failures in a row cost
        // about 140 ms. Tests that must catch a node in its waiting state raise this to a minute
        // or more.
        config->backoffUnit = 20ms;
        config->connectWait = test::scaled(5s);
        // The secret is in storage before init runs; no test here joins a group in any other way.
        // With `grouped` false nothing is written, and the node starts on whatever a passed store
        // already holds.
        if (grouped) storage->values["zuvo.group"] = base64Encode(kRelaySecret);
        node = std::make_unique<ZuvoNode>(config, storage);
        test::run(node->init(kind, name));
    }
    // Disposes the node while the storage and config members still exist. Some tests reset `node`
    // themselves to destroy it without a dispose, so null has to be accepted here.
    ~TestNode() {
        if (node) test::run(node->dispose());
    }
    ZuvoNode* operator->() { return node.get(); }
    NodeCore& core() { return nodeCore(*node); }
    QString id() const { return node->self().id; }
    bool online() const { return node->status() == ConnectionStatus::online; }
    // Looks at the current status, not at a history: a status that was already reached counts, and
    // one that the node passes through between two looks can be missed.
    bool waitStatus(ConnectionStatus s) {
        return test::waitUntil([&] { return node->status() == s; });
    }
    // The id and the name have to match on the same peer. The node's own entry is part of peers(),
    // so this also works with a node's own id, as the conflict test does.
    bool seesName(const QString& id, const QString& name) {
        for (const auto& p : node->peers())
            if (p.device.id == id && p.device.name == name) return true;
        return false;
    }
};

QString groupOf() {
    return GroupKeys::derive(kRelaySecret).groupId();
}

// Goes through the whole log since the relay started or since the last clearLog. A test that
// expects an exact number has to clear the log at a known point or count from the start.
int count(const RelayServer& relay, std::function<bool(const LogEntry&)> pred) {
    int n = 0;
    for (const auto& e : relay.log())
        if (pred(e)) ++n;
    return n;
}

// Directions are those of the relay: In is what a device sent, Out is what the relay sent. The
// is_object test must stay in front, because value() throws on JSON that is not an object, and
// plain texts such as "ping" are in the log too.
bool isText(const LogEntry& e, const std::string& type, LogEntry::Dir dir = LogEntry::Dir::In) {
    return e.kind == LogEntry::Kind::Text && e.dir == dir && e.json.is_object() &&
           e.json.value("t", "") == type;
}

// Starts `task` without waiting for it; `*done` becomes true when it has ended.
void startTracked(QCoro::Task<void> task, bool* done) {
    // The lambda captures nothing and gets the task and the flag as parameters, which are copied
    // or moved into the coroutine frame. Captures would live in the lambda object, a temporary
    // that is gone once this statement ends, while the coroutine may still be suspended.
    spawn(
        [](QCoro::Task<void> t, bool* d) -> QCoro::Task<void> {
            // If the task throws, the line after this one is skipped and the flag stays false, so
            // a test that waits for the flag fails instead of taking the error for a normal end.
            co_await std::move(t);
            *d = true;
        }(std::move(task), done),
        "test task");
}

// Each test gets a fresh relay, so settings, forced responses and the log do not leak from one
// test to the next. The relay is a member of the fixture and so outlives the nodes, which are
// locals of the test body and still talk to it while they are disposed. A failed listen() skips
// the body.
struct RelayTest : ::testing::Test {
    RelayServer relay;
    void SetUp() override { ASSERT_TRUE(relay.listen()); }
};

} // namespace

TEST_F(RelayTest, TwoNodesConnectAndShareOneRoster) {
    TestNode a(relay.url(), "Alpha"), b(relay.url(), "Beta", true, DeviceKind::tv);
    a->connect();
    b->connect();
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::online));
    ASSERT_TRUE(b.waitStatus(ConnectionStatus::online));
    ASSERT_TRUE(test::waitUntil([&] { return a.seesName(b.id(), "Beta") && b.seesName(a.id(), "Alpha"); }));
    // Names come from the roster and the online flag from presence, which are separate messages,
    // so having seen the name does not yet mean that the peer is shown online.
    ASSERT_TRUE(test::waitUntil([&] { return a->peers().size() == 2 && a->peers()[1].online; }));
    EXPECT_EQ(a.core().roster()->canonical(), b.core().roster()->canonical());
    EXPECT_TRUE(a.storage->values["zuvo.roster"].contains(b.id()));

    // A rename on one shows on the other.
    test::run(b->rename("Den"));
    EXPECT_TRUE(test::waitUntil([&] { return a.seesName(b.id(), "Den"); }));
}

TEST_F(RelayTest, ConcurrentChangesResolveTheirConflict) {
    TestNode a(relay.url(), "Alpha"), b(relay.url(), "Beta");
    a->connect();
    b->connect();
    ASSERT_TRUE(test::waitUntil([&] { return a.seesName(b.id(), "Beta") && b.seesName(a.id(), "Alpha"); }));
    relay.clearLog();
    // Both put the same next version in one event: one wins, the other hears "roster_conflict" and puts
    // its change again on top of the newer roster.
    test::run(a->rename("A2"));
    test::run(b->rename("B2"));
    // Names alone are not enough. One node may already show both new names while the other is
    // still a version behind, so the versions must be equal too before the rosters are compared.
    ASSERT_TRUE(test::waitUntil([&] {
        return a.seesName(b.id(), "B2") && b.seesName(a.id(), "A2") && a.seesName(a.id(), "A2") &&
               b.seesName(b.id(), "B2") && a.core().roster()->ver == b.core().roster()->ver;
    }));
    // At least one, not exactly one: how often the two puts collide depends on the order in which
    // the messages cross.
    EXPECT_GE(count(relay,
                    [](const LogEntry& e) {
                        return e.kind == LogEntry::Kind::Text && e.dir == LogEntry::Dir::Out &&
                               e.json.is_object() && e.json.value("code", "") == "roster_conflict";
                    }),
              1);
    // A change that is put again must replace the device's entry, not append a second one.
    Json devices = a.core().roster()->devices;
    EXPECT_EQ(devices.size(), 2u);
}

TEST_F(RelayTest, TooLargePutIsForgottenAndNotRetried) {
    TestNode a(relay.url(), "Alpha");
    a->connect();
    // The node's first put of itself has to be finished before the limit is lowered. Otherwise
    // that put could be the one refused, and the counts below would mix it with the rename.
    ASSERT_TRUE(test::waitUntil([&] { return a.online() && a.core().rosterHasSelf(); }));
    // No sealed roster fits into a limit of 10, so the put caused by the rename is refused,
    // whatever the name is.
    relay.settings().rosterLimit = 10;
    relay.clearLog();
    test::run(a->rename("Much longer name"));
    ASSERT_TRUE(test::waitUntil([&] {
        return count(relay, [](const LogEntry& e) {
                   return e.dir == LogEntry::Dir::Out && e.json.is_object() &&
                          e.json.value("code", "") == "too_large";
               }) == 1;
    }));
    test::run(a.core().drain(5s)); // the relay has seen everything the node sent
    EXPECT_EQ(count(relay, [](const LogEntry& e) { return isText(e, "roster.put"); }), 1);
    // This was true before the rename. The refused change has not slipped into the roster the node
    // works with, and the node does not claim otherwise.
    EXPECT_FALSE(a.core().rosterHasSelf());
}

TEST_F(RelayTest, RefusedUpgradesEndTheLoop) {
    struct Case {
        int status;
        ConnectionStatus expected;
    } cases[] = {{401, ConnectionStatus::unauthorized}, {403, ConnectionStatus::enrollmentClosed}};
    for (const auto& c : cases) {
        TestNode a(relay.url(), "Alpha");
        relay.clearLog();
        // The last argument is how many upgrades get this answer. With 1, the first connect is
        // refused and the later one reaches the normal relay without further setup.
        relay.forceResponse("/g/", c.status, R"({"code":"x"})", 1);
        a->connect();
        ASSERT_TRUE(a.waitStatus(c.expected)) << c.status;
        // Five backoff units. A loop that wrongly went on would wait one unit plus jitter and then
        // show up as a second upgrade in the count below.
        test::spinFor(100ms);
        EXPECT_EQ(a->status(), c.expected);
        EXPECT_EQ(count(relay, [](const LogEntry& e) { return e.kind == LogEntry::Kind::Upgrade; }), 1);
        // The forced answer is used up, so a connect made here would succeed and give true. False
        // therefore shows that a terminal status is not left by ensureOnline, but only by an
        // explicit connect like the one below.
        EXPECT_FALSE(test::run(a.core().ensureOnline(1s)));
        // A later connect tries again.
        a->connect();
        EXPECT_TRUE(a.waitStatus(ConnectionStatus::online)) << c.status;
    }
}

TEST_F(RelayTest, GoneGroupIsForgotten) {
    TestNode a(relay.url(), "Alpha");
    // 410 differs from the other refusals: the group is gone for good, so the node must drop its
    // secret as well as stop trying.
    relay.forceResponse("/g/", 410, R"({"code":"group_deleted"})", 1);
    a->connect();
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::groupDeleted));
    EXPECT_FALSE(a->paired());
    EXPECT_EQ(a.storage->values.count("zuvo.group"), 0u);
    EXPECT_EQ(a.storage->values.count("zuvo.roster"), 0u);
}

TEST_F(RelayTest, ServerErrorsAreRetriedAndHelloResetsTheBackoff) {
    TestNode a(relay.url(), "Alpha");
    relay.forceResponse("/g/", 500, "oops", 3);
    std::vector<ConnectionStatus> seen;
    // A change event can repeat a status, so only a status that differs from the last one is
    // recorded. Three separate waits still count as three, because the node passes through another
    // status between them.
    auto sub = a->changes().listen([&](const bool&) {
        if (seen.empty() || seen.back() != a->status()) seen.push_back(a->status());
    });
    a->connect();
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::online));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), ConnectionStatus::waitingToRetry), 3);
    // Three refused upgrades and the one that was let in. Refused upgrades are in the log as well.
    EXPECT_EQ(count(relay, [](const LogEntry& e) { return e.kind == LogEntry::Kind::Upgrade; }), 4);
}

TEST_F(RelayTest, SilentRelayIsClosedWith4000AndTheNodeReconnects) {
    TestNode a(relay.url(), "Alpha");
    // Silence is real time: a wall clock that stands still does not keep a dead relay open.
    ManualClock frozen;
    a.config->clock = frozen.clock();
    // About six pings fit into the silence limit, so a relay that answers stays well clear of it.
    // Once the pongs stop, a check that runs every 20 ms notices soon after the 300 ms are over.
    a.config->pingInterval = 50ms;
    a.config->silenceCheck = 20ms;
    a.config->silenceLimit = 300ms;
    a->connect();
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::online));
    relay.setPongsPaused(true);
    ASSERT_TRUE(test::waitUntil([&] {
        return count(relay,
                     [](const LogEntry& e) { return e.kind == LogEntry::Kind::Close && e.code == 4000; }) > 0;
    }));
    // Pongs must flow again before the node has been on its new socket for long. Otherwise that
    // one would be closed for silence too, and the upgrade count would run past 2.
    relay.setPongsPaused(false);
    EXPECT_TRUE(test::waitUntil([&] {
        return a.online() &&
               count(relay, [](const LogEntry& e) { return e.kind == LogEntry::Kind::Upgrade; }) == 2;
    }));
}

TEST_F(RelayTest, AWallClockStepForwardLeavesALiveSocketOpen) {
    TestNode a(relay.url(), "Alpha");
    ManualClock clock;
    a.config->clock = clock.clock();
    // The production silence limit, checked often; pings often enough to watch the socket live on.
    ASSERT_EQ(a.config->silenceLimit, 60s);
    a.config->silenceCheck = 10ms;
    a.config->pingInterval = 100ms;
    a->connect();
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::online));
    // One second more than the limit. If silence were measured with the wall clock, the next
    // check, at most about 10 ms away, would see 61 s without a message and close the socket.
    clock.advance(61s);
    auto pings = [&] {
        return count(relay,
                     [](const LogEntry& e) { return e.kind == LogEntry::Kind::Text && e.text == "ping"; });
    };
    const int before = pings();
    // Three more pings take at least 200 ms: twenty silence checks have run meanwhile.
    ASSERT_TRUE(test::waitUntil([&] { return pings() >= before + 3; }));
    EXPECT_TRUE(a.online());
    // Being online is not proof enough, since a quick reconnect would look the same. No close and
    // a single upgrade show that it is still the first socket.
    EXPECT_EQ(count(relay, [](const LogEntry& e) { return e.kind == LogEntry::Kind::Close; }), 0);
    EXPECT_EQ(count(relay, [](const LogEntry& e) { return e.kind == LogEntry::Kind::Upgrade; }), 1);
}

TEST_F(RelayTest, ByeWords) {
    TestNode a(relay.url(), "Alpha");
    a->connect();
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::online));
    // A bye with a code that is not terminal must leave the node online.
    relay.sendTextTo(groupOf(), a.id(), R"({"t":"bye","code":"expired"})");
    // The drain sends a ping and waits for its pong. Messages on one socket keep their order, so
    // once the pong is here the node has also handled the bye sent before it. Other tests use this
    // to show that something did not happen without sleeping.
    test::run(a.core().drain(5s));
    EXPECT_EQ(a->status(), ConnectionStatus::online);
    relay.sendTextTo(groupOf(), a.id(), R"({"t":"bye","code":"replaced"})");
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::replaced));
    EXPECT_TRUE(test::waitUntil([&] {
        return count(relay, [](const LogEntry& e) {
                   return e.kind == LogEntry::Kind::Close && e.dir == LogEntry::Dir::In && e.code == 1000;
               }) == 1;
    }));
    // A terminal status survives disconnect.
    test::run(a->disconnect());
    EXPECT_EQ(a->status(), ConnectionStatus::replaced);
}

TEST_F(RelayTest, TooManyDevicesIsTerminalAndEnsureOnlineDoesNotConnect) {
    relay.settings().deviceLimit = 1;
    TestNode a(relay.url(), "Alpha"), b(relay.url(), "Beta");
    // The first node has to be online before the second connects, because it must be the one that
    // takes the only place the limit of 1 leaves.
    a->connect();
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::online));
    b->connect();
    ASSERT_TRUE(b.waitStatus(ConnectionStatus::tooManyDevices));
    // Taken after the refusal, so it already includes the refused upgrade. An unchanged count then
    // shows that ensureOnline did not even try, which its result alone would not tell.
    const int upgrades = count(relay, [](const LogEntry& e) { return e.kind == LogEntry::Kind::Upgrade; });
    EXPECT_FALSE(test::run(b.core().ensureOnline(2s)));
    EXPECT_EQ(count(relay, [](const LogEntry& e) { return e.kind == LogEntry::Kind::Upgrade; }), upgrades);
}

TEST_F(RelayTest, ControlFramesRouteOnlyFromTheirRealSender) {
    ManualClock clock;
    TestNode a(relay.url(), "Alpha"), b(relay.url(), "Beta");
    // The manual clock goes to the receiving node, since it is the one that decides whether a
    // finished transfer is still remembered.
    b.config->clock = clock.clock();
    a->connect();
    b->connect();
    ASSERT_TRUE(
        test::waitUntil([&] { return a.online() && b.online() && a->onlineDevices().contains(b.id()); }));
    const QString transfer = hexEncode(randomBytes(16));
    b.core().incomingSide().rememberCompleted(transfer, a.id(), {});
    // Counts the control frames that the relay got from B. The answer travels through the relay,
    // so its log shows whether B replied, whatever A makes of it.
    auto receivedFromB = [&] {
        return count(relay, [&](const LogEntry& e) {
            return e.kind == LogEntry::Kind::Binary && e.dir == LogEntry::Dir::In && e.device == b.id() &&
                   e.type == 1;
        });
    };
    Json done = Json::object();
    done["t"] = "done";
    done["id"] = ss(transfer);

    // A frame sealed by A but relabelled with another sender does not open at B.
    const QByteArray other = randomBytes(16);
    // The frame is sealed with the group's own key, which B holds too. What keeps it from opening
    // is that the sender's id goes into the seal and no longer matches the id put in front of the
    // frame.
    const QByteArray frame =
        sealControl(a.core().keys()->controlKey(), a.core().ownId(), b.core().ownId(), done);
    relay.sendBinaryTo(groupOf(), b.id(), other + frame);
    relay.sendBinaryTo(groupOf(), b.id(), QByteArray(16, '\x01')); // 16 bytes: ignored
    test::run(b.core().drain(5s));
    EXPECT_EQ(receivedFromB(), 0);

    // A late "done" within the window is answered with "received"; after it, not.
    clock.advance(100s);
    ASSERT_TRUE(a.core().sendControl(b.id(), done));
    ASSERT_TRUE(test::waitUntil([&] { return receivedFromB() == 1; }));
    clock.advance(21s);
    ASSERT_TRUE(a.core().sendControl(b.id(), done));
    // The order matters. A's drain makes sure that the relay has the frame and has passed it on;
    // B's drain then makes sure that B has handled it and that a reply, if there were one, is in
    // the log.
    test::run(a.core().drain(5s));
    test::run(b.core().drain(5s));
    EXPECT_EQ(receivedFromB(), 1);
}

TEST_F(RelayTest, PresenceAndPushSets) {
    TestNode a(relay.url(), "Alpha"), b(relay.url(), "Beta");
    a.config->backoffUnit = 60s; // stay waiting after the socket ends
    a->connect();
    b->connect();
    ASSERT_TRUE(
        test::waitUntil([&] { return a.online() && b.online() && a->onlineDevices().contains(b.id()); }));
    b->setPushToken(QStringLiteral("tok-1"));
    ASSERT_TRUE(test::waitUntil([&] { return a->pushableDevices().contains(b.id()); }));
    EXPECT_EQ(relay.pushToken(groupOf(), b.id()), QStringLiteral("tok-1"));

    // Entries that are not device ids, here a word and a number, are dropped one by one, and the
    // valid id beside them stays. A "push" that is no list counts as an empty one. B was pushable
    // before, so the emptied push set is the sign that the message has been handled.
    relay.sendTextTo(groupOf(), a.id(),
                     QString(R"({"t":"presence","online":["NOT-HEX",7,"%1"],"push":"x"})").arg(b.id()));
    ASSERT_TRUE(test::waitUntil([&] { return a->pushableDevices().isEmpty(); }));
    EXPECT_EQ(a->onlineDevices(), QSet<QString>{b.id()});
    relay.sendTextTo(groupOf(), a.id(), QString(R"({"t":"presence","online":[],"push":["%1"]})").arg(b.id()));
    ASSERT_TRUE(test::waitUntil([&] { return a->pushableDevices().contains(b.id()); }));

    // A plain end of the socket empties the online set and keeps the pushable one.
    relay.abortDevice(groupOf(), a.id());
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::waitingToRetry));
    EXPECT_TRUE(a->onlineDevices().isEmpty());
    EXPECT_TRUE(a->pushableDevices().contains(b.id()));

    // The push token goes out again after every hello; clearing it unregisters.
    relay.abortDevice(groupOf(), b.id());
    // One registration comes from setPushToken above and one from the hello after B's reconnect. B
    // keeps the short backoff unit, so unlike A it is back at once.
    ASSERT_TRUE(test::waitUntil([&] {
        return count(relay, [&](const LogEntry& e) {
                   return isText(e, "push.register") && e.device == b.id();
               }) == 2;
    }));
    b->setPushToken(std::nullopt);
    EXPECT_TRUE(test::waitUntil([&] { return !relay.pushToken(groupOf(), b.id()).has_value(); }));
}

TEST_F(RelayTest, DisconnectDrainsAndOldLoopsChangeNothing) {
    TestNode a(relay.url(), "Alpha");
    a->connect();
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::online));
    test::run(a->disconnect());
    EXPECT_EQ(a->status(), ConnectionStatus::offline);
    // The drain's ping was answered before the close.
    EXPECT_EQ(
        count(relay, [](const LogEntry& e) { return e.kind == LogEntry::Kind::Text && e.text == "pong"; }),
        1);
    test::spinFor(200ms);
    EXPECT_EQ(a->status(), ConnectionStatus::offline);
    // Disconnecting only leaves the relay. The node keeps its group, which is what lets the
    // connects below work.
    EXPECT_FALSE(a->snapshot().paired == false);

    // A disconnect during a retry wait ends that loop for good.
    relay.forceResponse("/g/", 500, "", 1);
    // Long enough that the loop is certainly still waiting when disconnect comes. With the usual
    // 20 ms it might already have connected again.
    a.config->backoffUnit = 60s;
    a->connect();
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::waitingToRetry));
    test::run(a->disconnect());
    test::spinFor(100ms);
    EXPECT_EQ(a->status(), ConnectionStatus::offline);
    // connect while a loop waits only wakes it: the wait of a minute ends at once.
    relay.forceResponse("/g/", 500, "", 1);
    a->connect();
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::waitingToRetry));
    // The single forced 500 was used up by the first attempt, so the attempt that this wake-up
    // starts is let in.
    a->connect();
    EXPECT_TRUE(a.waitStatus(ConnectionStatus::online));
}

TEST_F(RelayTest, DrainGivesUpAfterItsLimit) {
    TestNode a(relay.url(), "Alpha");
    a->connect();
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::online));
    relay.setPongsPaused(true);
    test::run(a.core().drain(100ms));
    // Running into the limit just ends the wait; it does not count as a lost connection.
    EXPECT_EQ(a->status(), ConnectionStatus::online);
    // The node's destructor disposes it, and that waits for a pong as well. With pongs still
    // paused, the test would end only after the drain limit.
    relay.setPongsPaused(false);
}

TEST_F(RelayTest, DeleteGroupEverywhere) {
    TestNode a(relay.url(), "Alpha"), b(relay.url(), "Beta");
    a->connect();
    b->connect();
    ASSERT_TRUE(test::waitUntil([&] { return a.online() && b.online(); }));
    // True means that the relay confirmed the deletion. Without that the call gives false, though
    // the local group is forgotten either way.
    EXPECT_TRUE(test::run(a->deleteGroupEverywhere()));
    ASSERT_TRUE(b.waitStatus(ConnectionStatus::groupDeleted));
    EXPECT_FALSE(b->paired());
    EXPECT_EQ(b.storage->values.count("zuvo.group"), 0u);
    EXPECT_EQ(a->status(), ConnectionStatus::groupDeleted);
    EXPECT_TRUE(relay.isDeleted(groupOf()));

    // A device that still holds the secret gets 410 and forgets it too.
    TestNode c(relay.url(), "Gamma");
    c->connect();
    EXPECT_TRUE(c.waitStatus(ConnectionStatus::groupDeleted));
    EXPECT_FALSE(c->paired());
}

TEST_F(RelayTest, ResetGroupLeavesTheRosterAndTheGroup) {
    TestNode a(relay.url(), "Alpha"), b(relay.url(), "Beta");
    a->connect();
    b->connect();
    ASSERT_TRUE(test::waitUntil([&] { return a.seesName(b.id(), "Beta") && b.seesName(a.id(), "Alpha"); }));
    test::run(a->resetGroup());
    // Offline rather than groupDeleted: this device left, and the group lives on for the others.
    // That B then shows a single peer, itself, proves that A took itself out of the roster before
    // forgetting the keys.
    EXPECT_EQ(a->status(), ConnectionStatus::offline);
    EXPECT_FALSE(a->paired());
    EXPECT_TRUE(test::waitUntil([&] { return b->peers().size() == 1; }));

    // From a terminal status too.
    relay.sendTextTo(groupOf(), b.id(), R"({"t":"bye","code":"replaced"})");
    ASSERT_TRUE(b.waitStatus(ConnectionStatus::replaced));
    test::run(b->resetGroup());
    EXPECT_EQ(b->status(), ConnectionStatus::offline);
    EXPECT_FALSE(b->paired());
}

TEST_F(RelayTest, RenameInATerminalStatusReachesTheRosterLater) {
    TestNode a(relay.url(), "Alpha"), b(relay.url(), "Beta");
    a->connect();
    b->connect();
    ASSERT_TRUE(test::waitUntil([&] { return a.seesName(b.id(), "Beta") && b.seesName(a.id(), "Alpha"); }));
    relay.sendTextTo(groupOf(), a.id(), R"({"t":"bye","code":"replaced"})");
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::replaced));
    test::run(a->rename("Renamed")); // completes although the node cannot put the change now
    EXPECT_EQ(a->self().name, "Renamed");
    a->connect();
    EXPECT_TRUE(test::waitUntil([&] { return b.seesName(a.id(), "Renamed"); }));
}

TEST_F(RelayTest, ScriptedPeerTalksToANode) {
    TestNode a(relay.url(), "Alpha");
    a->connect();
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::online));
    test::ScriptedPeer peer(relay.url(), kRelaySecret);
    ASSERT_TRUE(peer.connect());
    const QString transfer = hexEncode(randomBytes(16));
    // The node answers a "done" for a transfer that it remembers as completed from that sender, so
    // the peer's own id has to be stored here.
    a.core().incomingSide().rememberCompleted(transfer, peer.id(), {});
    Json done = Json::object();
    done["t"] = "done";
    done["id"] = ss(transfer);
    ASSERT_TRUE(peer.sendControl(a.id(), done));
    auto received = peer.waitControl("received");
    ASSERT_TRUE(received);
    EXPECT_EQ((*received)["id"], ss(transfer));
}

namespace {
// A "roster" message of version `ver` (written as `verOnWire` when given) whose document has "v" `docV`.
QString rosterText(std::int64_t ver, const Json& devices, const Json& docV = 1,
                   const std::optional<Json>& verOnWire = std::nullopt) {
    Json doc = Json::object();
    doc["v"] = docV;
    doc["devices"] = devices;
    Json msg = Json::object();
    msg["t"] = "roster";
    // The blob below is sealed for `ver` in any case. With `verOnWire` a test can write the same
    // number in another form, or a different one, and leave the sealed part correct.
    msg["ver"] = verOnWire.value_or(Json(ver));
    msg["blob"] = ss(base64Encode(sealRoster(GroupKeys::derive(kRelaySecret).rosterKey(), ver, doc)));
    return qs(msg.dump());
}
} // namespace

TEST_F(RelayTest, RosterEntriesStayWholeAndOldVersionsAreIgnored) {
    TestNode a(relay.url(), "Alpha");
    a->connect();
    ASSERT_TRUE(test::waitUntil([&] { return a.online() && a.core().rosterHasSelf(); }));
    const auto ver = a.core().roster()->ver;
    Json devices = a.core().roster()->devices;
    // An entry as a device with a newer vocabulary might write it: both the kind and the "color"
    // field are unknown to this node. It has to survive in the list although the node can make
    // nothing of it.
    Json fridge = Json::object();
    fridge["id"] = std::string(32, 'f');
    fridge["name"] = "Fridge";
    fridge["kind"] = "fridge";
    fridge["added"] = 5;
    fridge["color"] = "red";
    devices.push_back(fridge);

    // A roster of the version the node already has is ignored, whatever it holds.
    relay.sendTextTo(groupOf(), a.id(), rosterText(ver, devices));
    test::run(a.core().drain(5s));
    EXPECT_EQ(a.core().roster()->devices.size(), 1u);

    // A newer one, put by another device, is taken; the unknown kind gives no peer but stays in the list.
    test::ScriptedPeer other(relay.url(), kRelaySecret);
    ASSERT_TRUE(other.connect());
    QString put = rosterText(ver + 1, devices);
    // Works because "t" is inserted first and the JSON keeps insertion order, so the text begins
    // with exactly this. If rosterText set another field first, nothing would be replaced and the
    // relay would get a "roster" message.
    put.replace(R"({"t":"roster")", R"({"t":"roster.put")");
    other.sendText(put);
    ASSERT_TRUE(test::waitUntil([&] { return a.core().roster()->ver == ver + 1; }));
    EXPECT_EQ(a->peers().size(), 1u);

    // The node's next put carries the unknown entry unchanged; adding a known device keeps "added".
    relay.clearLog();
    auto added = a.core().addDevice(DeviceInfo{std::string(32, 'f').c_str(), "Cold", DeviceKind::tv});
    // No answer within 10 s counts as false here, so a change that hangs fails the test instead of
    // blocking it.
    ASSERT_TRUE(test::run(waitWithin(added, 10s)).value_or(false));
    Json entry;
    for (const auto& e : a.core().roster()->devices)
        if (e["id"] == std::string(32, 'f')) entry = e;
    // The whole entry is compared as text, so the order of the fields counts too. Name and kind
    // are the new ones; "added" stays 5 and "color" stays "red", taken over from the old entry.
    EXPECT_EQ(
        entry.dump(),
        R"({"id":"ffffffffffffffffffffffffffffffff","name":"Cold","kind":"tv","added":5,"color":"red"})");
}

TEST_F(RelayTest, RosterVersionsAreReadAsStrictIntegers) {
    TestNode a(relay.url(), "Alpha");
    a->connect();
    ASSERT_TRUE(test::waitUntil([&] { return a.online() && a.core().rosterHasSelf(); }));
    const auto ver = a.core().roster()->ver;
    Json devices = a.core().roster()->devices;
    devices.push_back(DeviceInfo{QString(32, QLatin1Char('e')), "Other", DeviceKind::tv}.toJson());

    struct Row {
        const char* what;
        Json docV;
        std::optional<Json> verOnWire;
    };
    // Each row has one thing wrong and is otherwise a roster that the node would take. The
    // fraction is numerically equal to the sealed version, so only its type can rule it out. The
    // last number is 2^64 - 1, which would turn into -1 if it were simply cast to a signed 64-bit
    // integer.
    const Row ignored[] = {
        {"document v 1.0", 1.0, std::nullopt},
        {"document v \"1\"", "1", std::nullopt},
        {"document v 2", 2, std::nullopt},
        {"message ver as a fraction", 1, Json(double(ver + 1))},
        {"message ver beyond the signed range", 1, Json::parse("18446744073709551615")},
    };
    for (const auto& row : ignored) {
        relay.sendTextTo(groupOf(), a.id(), rosterText(ver + 1, devices, row.docV, row.verOnWire));
        test::run(a.core().drain(5s));
        EXPECT_EQ(a.core().roster()->ver, ver) << row.what;
    }
    // The counter-check: the same devices and version in the proper form are taken, so the rows
    // above were ignored for their form and not for their content. The added device has a known
    // kind and therefore shows up as a peer.
    relay.sendTextTo(groupOf(), a.id(), rosterText(ver + 1, devices));
    EXPECT_TRUE(test::waitUntil([&] { return a.core().roster()->ver == ver + 1; }));
    EXPECT_EQ(a->peers().size(), 2u);
}

TEST_F(RelayTest, UnansweredPutIsSentAgain) {
    TestNode a(relay.url(), "Alpha");
    a.config->rosterRetry = 200ms;
    int dropped = 0;
    // Returning false drops the message before the relay acts on it, and neither side is told. The
    // node then hears neither an acceptance nor a conflict, and only its own retry timer can help.
    relay.setTextFilter([&](const QString&, const QString&, const Json& m) {
        if (m.value("t", "") == "roster.put" && dropped == 0) {
            ++dropped;
            return false;
        }
        return true;
    });
    a->connect();
    ASSERT_TRUE(test::waitUntil([&] { return a.online() && a.core().rosterHasSelf(); }));
    EXPECT_EQ(dropped, 1);
    // The log also holds messages that the filter dropped: one lost put and one repeated after 200
    // ms.
    EXPECT_EQ(count(relay, [](const LogEntry& e) { return isText(e, "roster.put"); }), 2);
}

TEST_F(RelayTest, DeleteGroupWithoutConfirmationStillForgetsTheGroup) {
    TestNode a(relay.url(), "Alpha");
    a.config->connectWait = 300ms;
    relay.setTextFilter(
        [](const QString&, const QString&, const Json& m) { return m.value("t", "") != "group.delete"; });
    a->connect();
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::online));
    // The relay never acts on the request, so the result is false, yet the node has forgotten the
    // group by the time the call returns. The relay itself still has the group, as the last check
    // shows.
    EXPECT_FALSE(test::run(a->deleteGroupEverywhere()));
    EXPECT_EQ(a->status(), ConnectionStatus::groupDeleted);
    EXPECT_FALSE(a->paired());
    EXPECT_EQ(a.storage->values.count("zuvo.group"), 0u);
    EXPECT_FALSE(relay.isDeleted(groupOf()));
}

// A deletion the relay did not confirm is kept (what "group.delete" needs, never the group's keys) and
// sent again with the connection's backoff until the relay takes it. A node started on a kept deletion
// sends it at once; one the relay answers as already gone (410) is dropped as done.
TEST_F(RelayTest, AnUnconfirmedGroupDeletionIsSentAgainUntilTheRelayTakesIt) {
    // Held by pointer so that the first node can be ended in the middle of the test, while its
    // storage lives on and is handed to the next one.
    auto a = std::make_unique<TestNode>(relay.url(), "Alpha");
    a->config->connectWait = 300ms;
    bool refuse = true;
    relay.setTextFilter([&](const QString&, const QString&, const Json& m) {
        return !refuse || m.value("t", "") != "group.delete";
    });
    (*a)->connect();
    ASSERT_TRUE(a->waitStatus(ConnectionStatus::online));
    EXPECT_FALSE(test::run((*a)->deleteGroupEverywhere()));
    EXPECT_EQ((*a)->status(), ConnectionStatus::groupDeleted);
    const auto storage = a->storage;
    const QString id = a->id();
    // The exact content is compared, so a field added to the kept record, such as the group
    // secret, would fail here.
    const Json kept = Json::array({Json{{"group", ss(groupOf())},
                                        {"device", ss(id)},
                                        {"token", ss(GroupKeys::derive(kRelaySecret).relayTokenText())}}});
    // Gives a null JSON value when the key is absent. The waits below take that as "nothing left
    // to delete".
    auto stored = [&] {
        const auto it = storage->values.find("zuvo.groupDeletions");
        return it == storage->values.end() ? Json() : Json::parse(it->second.toStdString());
    };
    EXPECT_EQ(stored(), kept);
    EXPECT_EQ(storage->values.count("zuvo.group"), 0u);
    auto deletes = [&] { return count(relay, [](const LogEntry& e) { return isText(e, "group.delete"); }); };
    // Sent again after each refusal.
    ASSERT_TRUE(test::waitUntil([&] { return deletes() >= 3; }));
    a.reset();

    // Read after the first node is gone. While it lived it could have sent one more deletion
    // between this count and the check for exactly one more.
    const int before = deletes();
    refuse = false;
    // Not grouped and never told to connect: the kept deletion in the shared storage is all that
    // makes this node contact the relay. It has the same id because that comes from the storage
    // too.
    TestNode again(relay.url(), "Alpha", false, DeviceKind::mac, storage);
    EXPECT_EQ(again.id(), id);
    ASSERT_TRUE(test::waitUntil([&] { return relay.isDeleted(groupOf()) && stored().is_null(); }));
    EXPECT_EQ(deletes(), before + 1);

    // Puts the finished deletion back, as if the node had stopped before clearing it. The relay
    // now answers the upgrade with 410, so the record goes away and no further "group.delete" is
    // sent.
    storage->values["zuvo.groupDeletions"] = QString::fromStdString(kept.dump());
    TestNode gone(relay.url(), "Alpha", false, DeviceKind::mac, storage);
    ASSERT_TRUE(test::waitUntil([&] { return stored().is_null(); }));
    EXPECT_EQ(deletes(), before + 1);
}

TEST_F(RelayTest, RetriesCountTheirBackoffStepAndHelloStartsItAgain) {
    TestNode a(relay.url(), "Alpha");
    relay.forceResponse("/g/", 500, "oops", 3);
    // The step each retry waits with is the number of failed passes before it: 0, 1, 2 (1, 2 and 4
    // units, plus jitter); a "hello" sets it back to the first step.
    std::vector<int> steps;
    ConnectionStatus last = a->status();
    auto sub = a->changes().listen([&](const bool&) {
        // Recorded only on entering the wait, since a second change event during the same wait
        // would add its step twice.
        if (a->status() == ConnectionStatus::waitingToRetry && last != ConnectionStatus::waitingToRetry)
            steps.push_back(a->failedConnects());
        last = a->status();
    });
    a->connect();
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::online));
    EXPECT_EQ(a->failedConnects(), 0);
    relay.abortDevice(groupOf(), a.id());
    // Three refused upgrades, the one let in, and one more after the abort make 5. The test for
    // online is needed as well, because the fifth upgrade is logged before its hello has been
    // handled.
    ASSERT_TRUE(test::waitUntil([&] {
        return count(relay, [](const LogEntry& e) { return e.kind == LogEntry::Kind::Upgrade; }) == 5 &&
               a.online();
    }));
    EXPECT_EQ(steps, (std::vector<int>{0, 1, 2, 0}));
}

TEST_F(RelayTest, HelloKeepsOnlyIdentifiersOfDevices) {
    TestNode a(relay.url(), "Alpha");
    a->connect();
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::online));
    // 32 lowercase hex digits, the form of a device id. The same text in upper case is not
    // accepted as one.
    const QString b = QString(32, 'b');
    // From "online" only the lowercase id remains, and "push", being an object, gives an empty
    // set. The second hello swaps the roles: a bare string in "online" empties that set, and of
    // the two "push" entries only the id is kept. Both come on a live socket and replace the sets
    // without ending the connection.
    relay.sendTextTo(
        groupOf(), a.id(),
        QString(R"({"t":"hello","online":["%1","%2",7,null],"push":{"%1":1}})").arg(b, b.toUpper()));
    ASSERT_TRUE(test::waitUntil([&] { return a->onlineDevices() == QSet<QString>{b}; }));
    EXPECT_TRUE(a->pushableDevices().isEmpty());
    relay.sendTextTo(groupOf(), a.id(),
                     QString(R"({"t":"hello","online":"%1","push":["%1","%2"]})").arg(b, "x"));
    ASSERT_TRUE(test::waitUntil([&] { return a->onlineDevices().isEmpty(); }));
    EXPECT_EQ(a->pushableDevices(), QSet<QString>{b});
    EXPECT_TRUE(a.online());
}

TEST_F(RelayTest, DisconnectClosesOnlyAfterTheRelayAnsweredItsPing) {
    TestNode a(relay.url(), "Alpha");
    // Far longer than the test should take, so an early close cannot be explained by the drain
    // giving up.
    a.config->drainLimit = 30s;
    a->connect();
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::online));
    relay.setPongsPaused(true);
    relay.clearLog();
    bool done = false;
    // Cannot be run to its end here: the disconnect waits for a pong that comes only after the
    // test has looked at the state in between.
    startTracked(a->disconnect(), &done);
    auto closed = [&] {
        return count(relay, [](const LogEntry& e) {
            return e.kind == LogEntry::Kind::Close && e.dir == LogEntry::Dir::In;
        });
    };
    ASSERT_TRUE(test::waitUntil([&] {
        return count(relay, [](const LogEntry& e) {
                   return e.kind == LogEntry::Kind::Text && e.text == "ping";
               }) == 1;
    }));
    // Gives a disconnect that wrongly went ahead without the pong the chance to show itself before
    // the checks.
    test::drainEvents();
    EXPECT_FALSE(done);
    EXPECT_EQ(closed(), 0);
    EXPECT_EQ(a->status(), ConnectionStatus::online);

    relay.setPongsPaused(false);
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
    EXPECT_EQ(a->status(), ConnectionStatus::offline);
    ASSERT_TRUE(test::waitUntil([&] { return closed() == 1; }));
}

TEST_F(RelayTest, GroupDeletedCloseForgetsTheGroupBeforeItIsAnnounced) {
    TestNode a(relay.url(), "Alpha");
    a->connect();
    ASSERT_TRUE(test::waitUntil([&] { return a.online() && a.core().rosterHasSelf(); }));
    // Makes sure that there is a stored roster to remove. Without it, the check for its absence at
    // the end would prove nothing.
    ASSERT_EQ(a.storage->values.count("zuvo.roster"), 1u);
    // Whoever hears that the group is deleted finds it already forgotten.
    int inconsistent = 0;
    auto sub = a->changes().listen([&](const bool&) {
        // Checked inside the listener, at the moment of the announcement. A look after the wait
        // would miss a state that was wrong for a moment and then put right.
        if (a->status() == ConnectionStatus::groupDeleted &&
            (a->paired() || a.storage->values.count("zuvo.group")))
            ++inconsistent;
    });
    relay.closeDevice(groupOf(), a.id(), 4003);
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::groupDeleted));
    EXPECT_EQ(inconsistent, 0);
    EXPECT_FALSE(a->paired());
    EXPECT_FALSE(a.core().roster().has_value());
    EXPECT_EQ(a.storage->values.count("zuvo.group"), 0u);
    EXPECT_EQ(a.storage->values.count("zuvo.roster"), 0u);
    test::spinFor(100ms);
    EXPECT_EQ(a->status(), ConnectionStatus::groupDeleted); // no retry
    EXPECT_EQ(count(relay, [](const LogEntry& e) { return e.kind == LogEntry::Kind::Upgrade; }), 1);
}

TEST_F(RelayTest, DisposeThatOutlivesItsNodeTouchesNothing) {
    TestNode a(relay.url(), "Alpha");
    a.config->drainLimit = 100ms;
    a->connect();
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::online));
    relay.setPongsPaused(true);
    bool done = false;
    startTracked(a->dispose(), &done);
    // The dispose is suspended at this point and resumes after its node is gone, so it must not
    // touch the node again. The TestNode destructor finds null and does not start a second
    // dispose.
    a.node.reset(); // while the dispose waits for the relay's pong
    EXPECT_TRUE(test::waitUntil([&] { return done; }));
}

TEST_F(RelayTest, ARosterThatCannotBeStoredStillLetsTheQueueMove) {
    // Another device made the group's roster; this one cannot write it to its storage.
    test::ScriptedPeer other(relay.url(), kRelaySecret);
    ASSERT_TRUE(other.connect());
    Json devices = Json::array();
    Json e = Json::object();
    e["id"] = ss(other.id());
    e["name"] = "Other";
    e["kind"] = "tv";
    e["added"] = 1;
    devices.push_back(e);
    QString put = rosterText(1, devices);
    put.replace(R"({"t":"roster")", R"({"t":"roster.put")");
    other.sendText(put);
    // The relay must hold this roster before the node connects, so that it comes with the hello
    // and the node has to add itself to it instead of starting a roster of its own.
    ASSERT_TRUE(test::waitUntil([&] { return relay.roster(groupOf()).has_value(); }));

    // Fails for the roster alone. The other keys are written as usual, so what the test sees comes
    // from this one failure.
    struct NoRosterWrites : MemoryStorage {
        QCoro::Task<void> write(const QString& key, std::optional<QString> value) override {
            if (key == "zuvo.roster") throw std::runtime_error("disk full");
            co_await MemoryStorage::write(key, std::move(value));
        }
    };
    TestNode a(relay.url(), "Alpha", true, DeviceKind::mac, std::make_shared<NoRosterWrites>());
    a->connect();
    // The roster of the hello is taken, and this device still puts itself into it.
    EXPECT_TRUE(test::waitUntil(
        [&] { return a.online() && a.core().rosterHasSelf() && a.core().roster()->devices.size() == 2; }));
}

namespace {
// A relay played by hand over raw TCP: each upgrade is answered when the test says so, and nothing the
// node sends gets an answer (no pong, no reply to a close).
class HandRelay {
public:
    // Connections are numbered in order of arrival and are not removed, so an index stays valid
    // after its socket has ended. `in` collects what the node sent; once the request head is cut
    // off, it begins with the first WebSocket frame.
    struct Conn {
        QTcpSocket* socket = nullptr;
        QByteArray in;
        bool gone = false;
        qsizetype headEnd() const { return in.indexOf("\r\n\r\n"); }
    };

    HandRelay() {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (auto* s = m_server.nextPendingConnection()) {
                // Shared with the handlers below, which write into the Conn whenever the socket
                // has news. They hold it themselves, so growth of the vector does not matter to
                // them.
                auto c = std::make_shared<Conn>();
                c->socket = s;
                conns.push_back(c);
                QObject::connect(s, &QTcpSocket::readyRead, s, [c] { c->in += c->socket->readAll(); });
                QObject::connect(s, &QTcpSocket::disconnected, s, [c] { c->gone = true; });
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_server.serverPort())); }
    // Waits for the upgrade request of connection `i`.
    bool waitRequest(size_t i) {
        // The size is tested first, since the wait starts before the node has connected and the
        // entry may not exist yet.
        return test::waitUntil([&] { return conns.size() > i && conns[i]->headEnd() >= 0; });
    }
    void upgrade(size_t i) {
        Conn& c = *conns[i];
        QByteArray key;
        // The header name with its colon is 18 characters long. Lower case is used for the
        // comparison only: the key itself is case-sensitive and is cut from the original line.
        // trimmed() also takes off the '\r' that the split at '\n' leaves.
        for (const auto& line : c.in.left(c.headEnd()).split('\n'))
            if (line.toLower().startsWith("sec-websocket-key:")) key = line.mid(18).trimmed();
        // The 4 is the blank line that ends the head. With it gone, the node's first frame starts
        // at offset 0, where closeCode looks for it.
        c.in.remove(0, c.headEnd() + 4);
        const auto accept =
            QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1);
        c.socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " +
                        accept.toBase64() + "\r\n\r\n");
    }
    void refuse(size_t i, int status) {
        conns[i]->socket->write(QByteArray("HTTP/1.1 ") + QByteArray::number(status) +
                                " No\r\nContent-Length: 0\r\n\r\n");
    }
    // One unmasked text frame (shorter than 126 bytes).
    void sendText(size_t i, const QByteArray& text) {
        // 0x81 marks a final text frame, and the next byte is the length; the hello of admit, for
        // instance, has 35 bytes. From 126 on, that byte would announce a longer length field and
        // the frame would be misread.
        conns[i]->socket->write(QByteArray(1, char(0x81)) + char(text.size()) + text);
    }
    // Takes connection `i` in and says hello, then waits until `node` is online.
    bool admit(size_t i, TestNode& node) {
        if (!waitRequest(i)) return false;
        upgrade(i);
        sendText(i, R"({"t":"hello","online":[],"push":[]})");
        return node.waitStatus(ConnectionStatus::online);
    }
    // The close code of a close frame that the node sent first on connection `i`, or none.
    std::optional<int> closeCode(size_t i) const {
        const QByteArray& in = conns[i]->in;
        // A client's close frame has 2 header bytes, 4 mask bytes and then the code, hence at
        // least 8 bytes. The code's two bytes are unmasked with the first two mask bytes: 0x03 and
        // 0xE8 give 768 + 232 = 1000. If the node sent anything else first, such as a ping, the
        // result is none.
        if (in.size() < 8 || quint8(in[0]) != 0x88) return std::nullopt;
        return (quint8(in[6] ^ in[2]) << 8) | quint8(in[7] ^ in[3]);
    }

    std::vector<std::shared_ptr<Conn>> conns;

private:
    QTcpServer m_server;
};

TestNode& quickToLeave(TestNode& node) {
    node.config->drainLimit = 50ms; // the hand relay answers neither pings nor closes
    return node;
}
} // namespace

TEST(NodeGenerations, AnOldPassThatEndsAfterANewConnectChangesNothing) {
    // Each answer would do its own harm if the old pass still counted: 403 would set a terminal
    // status, 410 would forget the group, and 101 would bring up a second socket.
    for (const int answer : {403, 410, 101}) {
        SCOPED_TRACE(answer);
        HandRelay hand;
        TestNode a(hand.url(), "Alpha");
        quickToLeave(a);
        a->connect();
        // The first pass must really be waiting for its answer when disconnect comes, so that it
        // can hear back after the second one is already online.
        ASSERT_TRUE(hand.waitRequest(0));
        test::run(a->disconnect());
        a->connect();
        ASSERT_TRUE(hand.admit(1, a));

        // Only now does the first pass hear back.
        if (answer == 101) {
            hand.upgrade(0);
            ASSERT_TRUE(test::waitUntil([&] { return hand.closeCode(0).has_value(); }));
            // A stale pass that is let in after all has to close its socket normally instead of
            // leaving it open.
            EXPECT_EQ(*hand.closeCode(0), 1000);
        } else {
            hand.refuse(0, answer);
            ASSERT_TRUE(test::waitUntil([&] { return hand.conns[0]->gone; }));
        }
        // The old pass may need some turns of the event loop after its socket has reported, so it
        // gets them before the checks that nothing has changed.
        test::drainEvents();
        test::drainEvents();
        EXPECT_EQ(a->status(), ConnectionStatus::online);
        EXPECT_TRUE(a->paired());
        // A third connection would mean that the old pass had gone on to retry.
        EXPECT_EQ(hand.conns.size(), 2u);
    }
}

TEST(NodeGenerations, ASocketThatEndsLateLeavesTheNewSocketItsBye) {
    HandRelay hand;
    TestNode a(hand.url(), "Alpha");
    quickToLeave(a);
    a->connect();
    ASSERT_TRUE(hand.admit(0, a));
    // The relay does not answer the close: disconnect gives up waiting and the old socket lives on.
    test::run(a->disconnect());
    a->connect();
    ASSERT_TRUE(hand.admit(1, a));

    // Now the old socket ends.
    hand.conns[0]->socket->write(QByteArray::fromHex("880203e8"));
    ASSERT_TRUE(test::waitUntil([&] { return hand.conns[0]->gone; }));
    test::drainEvents();
    test::drainEvents();

    // If the end of the old socket had cleared state that now belongs to the new one, this bye
    // would go unheard and the status would stay online.
    hand.sendText(1, R"({"t":"bye","code":"replaced"})");
    EXPECT_TRUE(a.waitStatus(ConnectionStatus::replaced));
}

TEST(NodeGenerations, ANodeDestroyedWhileWaitingToRetryEndsItsConnectionLoop) {
    // Compared with a starting value rather than with zero, since other tasks may be running
    // before this node exists.
    const int before = runningSpawnedTasks();
    HandRelay hand;
    TestNode a(hand.url(), "Alpha");
    a.config->backoffUnit = 1h;
    a->connect();
    ASSERT_TRUE(hand.waitRequest(0));
    hand.refuse(0, 503);
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::waitingToRetry));
    // Destroyed without being disposed first: the loop must not sit out its hour-long backoff.
    a.node.reset();
    EXPECT_TRUE(test::waitUntil([&] { return runningSpawnedTasks() <= before; }, 5s));
}

TEST_F(RelayTest, ADeletedGroupIsShownAsDeletedAlsoWhenStorageFails) {
    // A write without a value is a removal. Storing still works, so the node starts normally and
    // fails just when it tries to erase the group.
    struct NoRemovals : MemoryStorage {
        QCoro::Task<void> write(const QString& key, std::optional<QString> value) override {
            if (!value) throw std::runtime_error("disk full");
            co_await MemoryStorage::write(key, std::move(value));
        }
    };
    TestNode a(relay.url(), "Alpha", true, DeviceKind::mac, std::make_shared<NoRemovals>());
    relay.forceResponse("/g/", 410, R"({"code":"group_deleted"})", 1);
    a->connect();
    ASSERT_TRUE(a.waitStatus(ConnectionStatus::groupDeleted));
    EXPECT_FALSE(a->paired());
    // The status must be terminal although the removal failed. The forced 410 was used up, so a
    // node that still tried would get in and give true.
    EXPECT_FALSE(test::run(a.core().ensureOnline(1s)));
}

TEST_F(RelayTest, AChangeTheRosterAlreadyHoldsCompletesWithoutAPut) {
    TestNode a(relay.url(), "Alpha");
    a->connect();
    ASSERT_TRUE(test::waitUntil([&] { return a.online() && a.core().rosterHasSelf(); }));
    // Anything the node was still sending has reached the relay before the log is cleared, so a
    // put counted later can only come from the call below.
    test::run(a.core().drain(5s));
    relay.clearLog();
    auto done = a.core().addDevice(a->self());
    // Looked at directly after the call, with no turn of the event loop between: the task has to
    // be complete already, without waiting for the relay.
    EXPECT_TRUE(done.isCompleted() && done.value());
    test::run(a.core().drain(5s));
    EXPECT_EQ(count(relay, [](const LogEntry& e) { return isText(e, "roster.put"); }), 0);
}

TEST(NodeRelayAddress, UpgradeRequestOfTheGroupSocket) {
    RelayServer::Options options;
    options.basePath = "/base";
    RelayServer relay(options);
    ASSERT_TRUE(relay.listen());
    const GroupKeys keys = GroupKeys::derive(kRelaySecret);
    // With and without a slash at the end, the address must lead to the same target, with neither
    // a doubled nor a missing slash between the base path and "g/".
    for (const QString& address : {relay.url().toString(), relay.url().toString() + "/"}) {
        SCOPED_TRACE(address.toStdString());
        relay.clearLog();
        TestNode a(QUrl(address), "Alpha");
        a->connect();
        ASSERT_TRUE(a.waitStatus(ConnectionStatus::online));
        ASSERT_GE(relay.log().size(), 1u);
        const auto& upgrade = relay.log().front();
        ASSERT_EQ(upgrade.kind, LogEntry::Kind::Upgrade);
        EXPECT_EQ(upgrade.request.target, ("/base/g/" + keys.groupId() + "?d=" + a.id() + "&v=1").toLatin1());
        EXPECT_EQ(upgrade.request.header("Authorization"), "Bearer " + keys.relayTokenText().toLatin1());
        // The token goes into the header without Base64 padding, so the relay must compare it in
        // that form.
        EXPECT_FALSE(keys.relayTokenText().contains('='));
    }
}
