// Node behaviour that needs no relay: stored state, the peer list, announcements, backoff.

#include <QDir>

#include <gtest/gtest.h>

#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/node.h"
#include "zuvo_core/src/node_core.h"
#include "zuvo_core/src/node_incoming.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace std::chrono_literals;

namespace {

// Storage and config are shared pointers, so a test seeds storage->values before init() and reads
// the same map back afterwards. The relay address leads to port 1, where nothing listens, so a
// test here cannot come online.
struct Fixture {
    std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
    std::shared_ptr<ZuvoConfig> config =
        std::make_shared<ZuvoConfig>(QUrl("ws://127.0.0.1:1"), QDir::tempPath() + "/zuvo-node-test-unused");
    std::unique_ptr<ZuvoNode> node;

    // Builds a node without initialising it. A second call replaces the node but keeps the same
    // config and storage.
    ZuvoNode& make() {
        node = std::make_unique<ZuvoNode>(config, storage);
        return *node;
    }
    // Runs init to its end before returning, so stored state has to be seeded earlier. Kind and
    // name apply only when storage holds no usable identity.
    void init(DeviceKind kind = DeviceKind::mac, const QString& name = "Mine") {
        make();
        test::run(node->init(kind, name));
    }
};

// Repeating one lower-case hex digit 32 times gives an id that passes the stored-id checks. The
// ids also sort as a, b, c, which the ask-first test depends on.
const QString kA = QString(32, 'a');
const QString kB = QString(32, 'b');
const QString kC = QString(32, 'c');

// The kind is plain text rather than a DeviceKind, so a test can store a kind the enum does not
// have, such as "fridge".
Json entry(const QString& id, const QString& name, const char* kind) {
    Json e = Json::object();
    e["id"] = ss(id);
    e["name"] = ss(name);
    e["kind"] = kind;
    e["added"] = 1;
    return e;
}

} // namespace

TEST(NodeInit, UseBeforeInitIsAStateError) {
    Fixture f;
    auto& node = f.make();
    try {
        node.self();
        FAIL();
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "call init() first");
    }
    EXPECT_THROW(node.connect(), StateError);
}

TEST(NodeInit, StoredIdentityIsKeptOrReplaced) {
    // Each refused row departs from the kept one in one way: upper-case hex, an unknown kind, no
    // name, or text that does not parse. One bad field discards the whole identity, so the old
    // name is not carried over either.
    struct Case {
        const char* stored;
        bool kept;
    } cases[] = {
        {R"({"id":"0123456789abcdef0123456789abcdef","name":"Old","kind":"tv"})", true},
        {R"({"id":"0123456789ABCDEF0123456789ABCDEF","name":"Old","kind":"tv"})", false},
        {R"({"id":"0123456789abcdef0123456789abcdef","name":"Old","kind":"watch"})", false},
        {R"({"id":"0123456789abcdef0123456789abcdef","kind":"tv"})", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        Fixture f;
        f.storage->values["zuvo.identity"] = c.stored;
        f.init(DeviceKind::mac, "New");
        const auto& self = f.node->self();
        if (c.kept) {
            EXPECT_EQ(self, (DeviceInfo{"0123456789abcdef0123456789abcdef", "Old", DeviceKind::tv}));
            // Compared as text: writing the identity back with another key order or spacing would
            // fail here even if it meant the same.
            EXPECT_EQ(f.storage->values["zuvo.identity"].toStdString(), std::string(c.stored));
        } else {
            EXPECT_TRUE(isHex32(self.id));
            EXPECT_EQ(self.name, "New");
            EXPECT_EQ(self.kind, DeviceKind::mac);
            // The new identity must already be in storage when init ends; otherwise the next start
            // would make up another id and the device would look like a new one.
            EXPECT_EQ(f.storage->values["zuvo.identity"], qs(self.toJson().dump()));
        }
    }
}

TEST(NodeInit, ShortGroupSecretLeavesTheNodeUnpaired) {
    Fixture f;
    // This is valid base64 but one byte short of the 32 that a group secret has in the other
    // tests, so only the length can be what rules it out.
    f.storage->values["zuvo.group"] = base64Encode(QByteArray(31, 'x'));
    f.init();
    EXPECT_FALSE(f.node->paired());
    // Connecting without a group does not throw. It sets the status at once, since the check below
    // runs without a turn of the event loop.
    f.node->connect();
    EXPECT_EQ(f.node->status(), ConnectionStatus::noGroup);
    EXPECT_EQ(f.storage->values["zuvo.group"].toStdString(),
              base64Encode(QByteArray(31, 'x')).toStdString()); // left as stored
}

TEST(NodeInit, LoadsRosterSeenAndAskFirst) {
    Fixture f;
    f.storage->values["zuvo.group"] = base64Encode(QByteArray(32, 'g'));
    // Four entries go in: the third repeats the id of the first, and the fourth has an unknown
    // kind. The roster keeps 4 - 1 = 3, and the peer list drops "fridge" but adds this node
    // itself, which gives 3 again.
    Json devices = Json::array({entry(kB, "Beta", "tv"), entry(kC, "alpha", "phone"), entry(kB, "Dup", "mac"),
                                entry(kA, "Odd", "fridge")});
    Json roster = Json::object();
    roster["ver"] = 3;
    roster["devices"] = devices;
    f.storage->values["zuvo.roster"] = qs(roster.dump());
    f.storage->values["zuvo.seen"] = QString(R"({"%1":5})").arg(kA);
    // Bad elements are skipped one by one here: "NOPE" is no id and 7 is no string, yet kB
    // survives. The seen map is stricter and is dropped as a whole.
    f.storage->values["zuvo.askFirst"] = QString(R"(["%1","NOPE",7])").arg(kB);
    f.init(DeviceKind::mac, "Mine");
    ASSERT_TRUE(nodeCore(*f.node).roster());
    EXPECT_EQ(nodeCore(*f.node).roster()->ver, 3);
    EXPECT_EQ(nodeCore(*f.node).roster()->devices.size(),
              3u); // the duplicate id is dropped, the odd kind kept
    EXPECT_EQ(nodeCore(*f.node).incomingSide().seen().at(kA), 5);
    EXPECT_EQ(f.node->askFirst(), QSet<QString>{kB});

    const auto peers = f.node->peers();
    ASSERT_EQ(peers.size(), 3u); // self, alpha, Beta; the fridge entry gives no peer
    EXPECT_TRUE(peers[0].self);
    EXPECT_FALSE(peers[0].online);
    // Order ignores case: by plain code units "Beta" (B is 0x42) would come before "alpha" (a is
    // 0x61).
    EXPECT_EQ(peers[1].device.name, "alpha");
    EXPECT_EQ(peers[2].device.name, "Beta");
    EXPECT_EQ(f.node->nameOf(kC), "alpha");
    // An id that is not in the roster is shown by its first eight characters.
    EXPECT_EQ(f.node->nameOf("0123456789abcdef0123456789abcdef"), "01234567");
}

TEST(NodeInit, NonIntegerSeenValuesLeaveTheMapEmpty) {
    Fixture f;
    // The entry for kA is fine by itself, but the 1.5 beside it makes the whole map count as
    // unreadable.
    f.storage->values["zuvo.seen"] = QString(R"({"%1":5,"%2":1.5})").arg(kA, kB);
    f.init();
    EXPECT_TRUE(nodeCore(*f.node).incomingSide().seen().empty());
}

TEST(NodeMembership, AskFirstIsStoredSortedAndRemovedWhenEmpty) {
    Fixture f;
    f.init();
    // A set has no order of its own, so sorting is what makes the stored text predictable. "bad"
    // is not a 32-digit id and is left out.
    test::run(f.node->setAskFirst({kC, kA, "bad"}));
    EXPECT_EQ(f.storage->values["zuvo.askFirst"], QString(R"(["%1","%2"])").arg(kA, kC));
    test::run(f.node->setAskFirst({}));
    // Uses count() because indexing with [] would itself create the entry. An empty set removes
    // the key instead of storing "[]".
    EXPECT_EQ(f.storage->values.count("zuvo.askFirst"), 0u);
}

TEST(NodeMembership, RenameTrimsRefusesBlankAndDoesNotWaitForTheRelay) {
    Fixture f;
    // A stored group makes the node paired. An unpaired one has no relay to wait for and would
    // prove nothing about renaming.
    f.storage->values["zuvo.group"] = base64Encode(QByteArray(32, 'g'));
    f.init();
    try {
        test::run(f.node->rename("   "));
        FAIL();
    } catch (const ArgumentError& e) {
        EXPECT_STREQ(e.what(), "empty name");
    }
    // The relay cannot be reached (nothing listens on port 1): renaming still completes.
    test::run(f.node->rename("  Kitchen  "));
    EXPECT_EQ(f.node->self().name, "Kitchen");
    // The quotes are part of the search, so a name stored with its outer spaces would not match.
    EXPECT_TRUE(f.storage->values["zuvo.identity"].contains("\"Kitchen\""));
    test::run(f.node->disconnect());
}

TEST(NodeMembership, EnsureSelfAndAddDeviceKeepEntriesWhole) {
    Fixture f;
    f.init(DeviceKind::tv, "Den");
    const QString own = f.node->self().id;
    Json withExtra = entry(own, "Old", "phone");
    // A field this code does not know has to survive the update, or an older node would strip data
    // that a newer one wrote.
    withExtra["extra"] = "kept";
    Json list = Json::array({entry(kB, "B", "mac"), withExtra});
    // Finds the own entry by id and changes name and kind in place: it stays at index 1 and keeps
    // its "added" value. The result is a new list.
    Json updated = nodeCore(*f.node).ensureSelf(list);
    EXPECT_EQ(updated[1]["name"], "Den");
    EXPECT_EQ(updated[1]["kind"], "tv");
    EXPECT_EQ(updated[1]["extra"], "kept");
    EXPECT_EQ(updated[1]["added"], 1);
    EXPECT_EQ(list[1]["name"], "Old"); // input untouched
    // With no own entry in the list one is appended, carrying an integer "added" like the others.
    Json appended = nodeCore(*f.node).ensureSelf(Json::array());
    ASSERT_EQ(appended.size(), 1u);
    EXPECT_EQ(appended[0]["id"], ss(own));
    EXPECT_TRUE(appended[0]["added"].is_number_integer());
}

TEST(NodeAnnouncements, ManyChangesInOneEventPublishOneSnapshot) {
    Fixture f;
    f.init();
    // Clears what init left queued, so that the count below covers only the three changes made
    // here.
    test::drainEvents();
    int snapshots = 0;
    auto sub = f.node->snapshots().listen([&](const ZuvoSnapshot&) { ++snapshots; });
    // All three changes fall into one turn of the event loop. The first schedules a snapshot and
    // the others join it, hence 0 before the drain and 1 after.
    nodeCore(*f.node).emitChange();
    nodeCore(*f.node).emitChange();
    nodeCore(*f.node).setStatus(ConnectionStatus::connecting);
    EXPECT_EQ(snapshots, 0);
    test::drainEvents();
    EXPECT_EQ(snapshots, 1);
}

TEST(NodeAnnouncements, NoSnapshotIsBuiltWithoutAListener) {
    Fixture f;
    f.init();
    int changes = 0;
    auto sub = f.node->changes().listen([&](const bool&) { ++changes; });
    nodeCore(*f.node).emitChange();
    EXPECT_EQ(changes, 1); // synchronous
    test::drainEvents();
    int snapshots = 0;
    // Listens only after the change was processed. A snapshot is neither kept for late listeners
    // nor built for them on subscribing.
    auto later = f.node->snapshots().listen([&](const ZuvoSnapshot&) { ++snapshots; });
    test::drainEvents();
    EXPECT_EQ(snapshots, 0);
}

TEST(NodeConnection, BackoffSteps) {
    // The delay is min(unit * 2^n, 10 s) * (1 + 0.2 * r), rounded to milliseconds. For n = 2, r =
    // 0.5: 4000 * 1.1 = 4400. For n = 30 the cap applies before the jitter: 10000 * 1.1998 =
    // 11998; uncapped, 1000 * 2^30 would not fit in 32 bits.
    struct Case {
        int n;
        double r;
        long long expected;
    } cases[] = {{0, 0.0, 1000}, {0, 0.999, 1200}, {1, 0.0, 2000},  {1, 0.999, 2400},
                 {2, 0.5, 4400}, {3, 0.0, 8000},   {4, 0.0, 10000}, {30, 0.999, 11998}};
    for (const auto& c : cases)
        EXPECT_EQ(NodeCore::backoffFor(c.n, 1000ms, c.r).count(), c.expected) << c.n << " " << c.r;
}

TEST(NodeConnection, DrainReturnsAtOnceWhileOffline) {
    Fixture f;
    f.init();
    // Ended before it gives the event loop a turn: nothing to wait for.
    auto draining = nodeCore(*f.node).drain(60s);
    // QCoro tasks start running when called, so a drain that never suspends is ready before any
    // event is processed.
    EXPECT_TRUE(draining.isReady());
    test::run(std::move(draining));
}

TEST(NodeConnection, SocketPathKeepsTheBasePath) {
    // A trailing slash is dropped, so "/" becomes empty and "/relay/" becomes "/relay". A path
    // starting with a slash can then be appended without doubling it.
    struct Case {
        const char* relay;
        const char* base;
    } cases[] = {{"ws://h:1", ""}, {"ws://h:1/", ""}, {"wss://h/relay/", "/relay"}, {"ws://h/a/b", "/a/b"}};
    for (const auto& c : cases) {
        Fixture f;
        f.config->relay = QUrl(c.relay);
        f.init();
        EXPECT_EQ(nodeCore(*f.node).basePath(), c.base) << c.relay;
    }
}

namespace {
// A storage whose writes wait, once `closed`, until the test opens the gate.
struct GatedStorage : MemoryStorage {
    // Stays false through init, whose own writes would otherwise block the setup.
    bool closed = false;
    // Counts the writes that have reached the gate and is not lowered again. Above zero means an
    // operation is suspended inside a write.
    int waiting = 0;
    Completion<bool> gate;
    QCoro::Task<void> write(const QString& key, std::optional<QString> value) override {
        if (closed) {
            ++waiting;
            // The copy lives in the coroutine frame and shares its state with the member, so
            // completing the gate wakes each waiting write.
            const auto open = gate;
            co_await open;
        }
        co_await MemoryStorage::write(key, std::move(value));
    }
};
} // namespace

TEST(NodeLifetime, OperationsWaitingForStorageOutliveTheNode) {
    // Each operation is started, caught in a storage write, and resumed after its node is
    // destroyed. There is no closing expectation: the test passes when what is left of the
    // operation runs without crashing.
    struct Case {
        const char* name;
        std::function<QCoro::Task<void>(ZuvoNode&)> op;
    } cases[] = {
        {"rename", [](ZuvoNode& n) { return n.rename("Other"); }},
        {"adoptGroup", [](ZuvoNode& n) { return nodeCore(n).adoptGroup(QByteArray(32, 's')); }},
        {"resetGroup", [](ZuvoNode& n) { return n.resetGroup(); }},
        {"groupDeleted", [](ZuvoNode& n) { return nodeCore(n).groupDeleted(nodeCore(n).keys()); }},
        {"deleteGroupEverywhere",
         [](ZuvoNode& n) {
             // The wrapper gives the operation the Task<void> type the table needs. The node is
             // passed as a parameter, not captured: parameters are copied into the coroutine
             // frame, while the lambda object is a temporary that is gone once the coroutine
             // suspends.
             return [](ZuvoNode* node) -> QCoro::Task<void> { co_await node->deleteGroupEverywhere(); }(&n);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Set before init(), because that is where the node receives its storage. The typed
        // pointer keeps the gate within reach.
        auto storage = std::make_shared<GatedStorage>();
        f.storage = storage;
        f.storage->values["zuvo.group"] = base64Encode(QByteArray(32, 'g'));
        f.config->connectWait = 50ms; // the relay address leads nowhere
        f.init();
        storage->closed = true;
        spawn(c.op(*f.node), c.name);
        ASSERT_TRUE(test::waitUntil([&] { return storage->waiting > 0; }));
        f.node.reset();
        storage->gate.complete(true);
        // Resumed operations may queue further steps, so a second drain gives those a turn before
        // the next case.
        test::drainEvents();
        test::drainEvents();
    }
}

TEST(NodeMembership, PeersAfterSelfAreInLowerCaseCodeUnitOrder) {
    Fixture f;
    f.storage->values["zuvo.group"] = base64Encode(QByteArray(32, 'g'));
    const QString d = QString(32, 'd'), e = QString(32, 'e');
    // Names are compared in lower case: "_" (0x5f) comes before "a" (0x61), whereas upper-casing
    // would put it after "Z" (0x5a). The literal is split after \xa9 because the "c" of "clair"
    // would be read as another hex digit.
    Json devices = Json::array({entry(kA,
                                      "\xc3\xa9"
                                      "clair",
                                      "tv"),
                                entry(kB, "fig", "mac"), entry(kC, "Zed", "phone"), entry(d, "_under", "tv"),
                                entry(e, "Apple", "tv")});
    Json roster = Json::object();
    roster["ver"] = 1;
    roster["devices"] = devices;
    f.storage->values["zuvo.roster"] = qs(roster.dump());
    f.init(DeviceKind::mac, "zz Me");
    QStringList names;
    for (const auto& p : f.node->peers())
        names << p.device.name;
    // "_" sorts before letters, "é" after every ASCII letter.
    EXPECT_EQ(names, (QStringList{"zz Me", "_under", "Apple", "fig", "Zed",
                                  QString::fromUtf8("\xc3\xa9"
                                                    "clair")}));
}
