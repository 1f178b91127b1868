// Pairing: join links, and pairing runs between nodes through the in-process relay.

#include <deque>

#include <QDir>

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/node.h"
#include "zuvo_core/src/node_core.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace std::chrono_literals;
using relay::RelayServer;

namespace {

// Group secrets are 32 bytes long, as the refused 16-byte grant below shows; two different fill
// bytes give two different groups.
const QByteArray kSecretA = QByteArray(32, '\x11');
const QByteArray kSecretB = QByteArray(32, '\x22');

// A node with storage and settings of its own, started in the constructor and shut down in the
// destructor. Both are shared with the node, so a test can read what was stored and shorten a wait
// after construction.
struct PairNode {
    std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
    std::shared_ptr<ZuvoConfig> config;
    std::unique_ptr<ZuvoNode> node;

    // `secret`: the group the node already belongs to, or empty for none. `identity`: a stored identity.
    PairNode(const QUrl& relay, const QString& name, DeviceKind kind, const QByteArray& secret = {},
             const QString& identity = {}) {
        config = std::make_shared<ZuvoConfig>(relay, QDir::tempPath() + "/zuvo-unused-incoming");
        config->backoffUnit = 20ms;
        config->connectWait = test::scaled(5s);
        config->pairingWait = test::scaled(10s);
        config->pairingStep = test::scaled(5s);
        // The stored values have to be there before the node starts, because it takes up its group
        // and identity from them.
        if (!secret.isEmpty()) storage->values["zuvo.group"] = base64Encode(secret);
        if (!identity.isEmpty()) storage->values["zuvo.identity"] = identity;
        node = std::make_unique<ZuvoNode>(config, storage);
        test::run(node->init(kind, name));
    }
    // Runs the event loop until the shutdown is complete, while node, config and storage still
    // exist; they are destroyed after this body, the node first.
    ~PairNode() { test::run(node->dispose()); }
    ZuvoNode* operator->() { return node.get(); }
    const DeviceInfo& self() const { return node->self(); }

    // Runs joinFromScan in the background; the completion gets its result.
    Completion<JoinResult> scan(const QString& code) {
        Completion<JoinResult> done;
        // The lambda captures nothing and gets its values as parameters, which are copied into the
        // coroutine frame. Captures would die with the temporary lambda once the coroutine is
        // suspended. The node is passed as a bare pointer, so the PairNode has to outlive the run.
        spawn(
            [](ZuvoNode* n, QString text, Completion<JoinResult> c) -> QCoro::Task<void> {
                c.complete(co_await n->joinFromScan(text));
            }(node.get(), code, done),
            "scan");
        // Copies of a Completion share one result: the coroutine completes its copy, and the
        // caller sees it in this one.
        return done;
    }
    bool listsPeer(const QString& id) {
        for (const auto& p : node->peers())
            if (p.device.id == id && p.online) return true;
        return false;
    }
};

JoinResult resultOf(const Completion<JoinResult>& c) {
    // Waiting keeps the event loop going, without which neither node would make progress. After 30
    // seconds a default result is returned, so value() is not read from a run that has not ended.
    if (!test::waitUntil([&] { return c.isCompleted(); }, 30s)) {
        ADD_FAILURE() << "pairing run did not end";
        return {};
    }
    return c.value();
}

QString roomOf(const QString& code) {
    // The room name follows from the secret in the code, which is how a test finds the room a node
    // uses. The code has to parse, as the optional is not checked.
    return JoinKeys::derive(*parseJoinText(code)).room();
}

QString gid(const QByteArray& secret) {
    return GroupKeys::derive(secret).groupId();
}

JoinResult failed(const QString& detail, std::optional<DeviceInfo> peer = std::nullopt,
                  bool created = false) {
    return JoinResult{JoinOutcome::failed, std::move(peer), detail, created};
}

struct PairingTest : ::testing::Test {
    RelayServer relay;
    void SetUp() override { ASSERT_TRUE(relay.listen()); }

    // Waits until the room of `code` holds `n` sockets.
    bool roomHas(const QString& code, int n) {
        return test::waitUntil([&] { return relay.roomSockets(roomOf(code)) == n; });
    }
    // Waits until the device closed the room socket of `code` with 1000.
    bool closedByDevice(const QString& code) {
        const QString room = roomOf(code);
        return test::waitUntil([&] {
            // The socket count would only show that the socket is gone; the log also tells which
            // end closed it and with which code.
            for (const auto& e : relay.log())
                if (e.kind == relay::LogEntry::Kind::Close && e.dir == relay::LogEntry::Dir::In &&
                    e.id == room && e.code == 1000)
                    return true;
            return false;
        });
    }
};

// A hand-driven side of a pairing room, for messages and ends a node would never produce.
struct FakePeer {
    std::unique_ptr<WebSocket> socket;
    std::optional<JoinKeys> keys;
    // Side this peer plays. Its frames are sealed with this role, and the other side's are opened
    // with the opposite one.
    int role;
    std::deque<Json> messages; // opened pairing messages from the other side
    bool ready = false;

    FakePeer(const QUrl& relay, const QString& code, int ownRole) : role(ownRole) {
        keys = JoinKeys::derive(*parseJoinText(code));
        socket = test::run(openWebSocket(relayRoomUrl(relay, keys->room())));
        // Text frames come from the relay, binary ones from the other device. The handlers keep
        // `this`, so a FakePeer must stay where it was built.
        QObject::connect(socket.get(), &WebSocket::textReceived, [this](const QString& t) {
            if (t.contains("ready")) ready = true;
        });
        QObject::connect(socket.get(), &WebSocket::binaryReceived, [this](const QByteArray& b) {
            // A frame that cannot be opened is dropped here and shows up as a missing message in
            // next().
            if (auto m = openJoin(keys->key(), this->role == kShowingRole ? kScanningRole : kShowingRole, b))
                messages.push_back(*m);
        });
    }
    void send(const Json& m) { socket->sendBinary(sealJoin(keys->key(), role, m)); }
    void sendHello(const DeviceInfo& device, const std::optional<QString>& group) {
        Json hello = Json::object();
        hello["t"] = "hello";
        hello["device"] = device.toJson();
        hello["group"] = group ? Json(ss(*group)) : Json(nullptr);
        send(hello);
    }
    Json next() {
        if (!test::waitUntil([&] { return !messages.empty(); })) return Json();
        Json m = messages.front();
        messages.pop_front();
        return m;
    }
};

} // namespace

// ---- Join links ----

TEST(JoinLink, ParsesLinksAndTheirPayloads) {
    // Sixteen bytes become 22 base64 characters without padding. The last byte 0xff encodes as
    // "_w" in base64url but as "/w" in the standard alphabet, and the standard-alphabet case below
    // relies on that difference.
    const QByteArray secret = QByteArray::fromHex("00bd84c3002655495ec89698909ac353");
    const QString payload = "v1." + base64UrlEncode(secret); // 22 characters after "v1."
    ASSERT_EQ(payload.size(), 25);
    struct Case {
        QString text;
        bool parses;
    } cases[] = {
        {"https://relay.example:8443/j#" + payload, true},
        {payload, true},
        {"  \t" + payload + " \n", true},
        {"  https://relay.example/j#" + payload + "  ", true},
        {"#" + payload, true},
        {"https://x/j#" + payload + "==", true},           // padding written out still decodes
        {payload.left(payload.size() - 1), false},         // 21 characters
        {payload + "A", false},                            // 23 characters
        {"v1." + base64UrlEncode(secret.left(15)), false}, // 15 bytes
        {"v1." + base64UrlEncode(secret + "x"), false},    // 17 bytes
        {"v2." + payload.mid(3), false},                   // wrong prefix
        {"V1." + payload.mid(3), false},
        {"https://x/j#x" + payload, false},
        {"https://x/j" + payload, false},               // no "#": the whole text must be the payload
        {"v1." + base64Encode(secret).left(22), false}, // "/" of standard base64 is not base64url
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // isJoinPayload takes whole links as well as bare payloads. The secret is compared only
        // where the text parses, since there is none otherwise.
        EXPECT_EQ(ZuvoNode::isJoinPayload(c.text), c.parses);
        if (c.parses) {
            EXPECT_EQ(*parseJoinText(c.text), secret);
        }
    }
}

TEST(JoinLink, CodeAndScanNeedInitAndAJoinText) {
    auto config =
        std::make_shared<ZuvoConfig>(QUrl("ws://127.0.0.1:1/base"), QDir::tempPath() + "/zuvo-unused");
    ZuvoNode node(config, std::make_shared<MemoryStorage>());
    // Before init both ways into a pairing run are refused. The scanned text is a well-formed
    // code, so the error comes from the missing init and not from the text.
    EXPECT_THROW(node.beginJoinDisplay(), StateError);
    EXPECT_THROW(test::run(node.joinFromScan("v1.AAAAAAAAAAAAAAAAAAAAAA")), StateError);
    test::run(node.init(DeviceKind::mac, "Mac"));
    try {
        test::run(node.joinFromScan("https://relay/j#v1.short"));
        ADD_FAILURE() << "a text that is not a join link must fail";
    } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(), "not a zuvo join code");
    }
    auto session = node.beginJoinDisplay();
    // The link is built from the configured relay address: ws becomes https, and the path /base
    // gives way to /j.
    EXPECT_TRUE(session.code.startsWith("https://127.0.0.1:1/j#v1.")) << session.code.toStdString();
    EXPECT_EQ(session.code.size(), QString("https://127.0.0.1:1/j#v1.").size() + 22);
    EXPECT_TRUE(ZuvoNode::isJoinPayload(session.code));
    EXPECT_NE(node.beginJoinDisplay().code, session.code); // a fresh secret for every run
    session.cancel();
}

// ---- Pairing between nodes ----

TEST_F(PairingTest, TwoNewDevicesMakeAGroupAndBothJoinIt) {
    PairNode mac(relay.url(), "Desk", DeviceKind::mac), phone(relay.url(), "Pocket", DeviceKind::phone);
    auto session = mac->beginJoinDisplay();
    auto scanned = phone.scan(session.code);

    // The scanning side makes the group and grants it; the showing side joins.
    EXPECT_EQ(resultOf(scanned), (JoinResult{JoinOutcome::granted, mac.self(), std::nullopt, true}));
    // Each result names the other device, and the last field is true only on the side that made
    // the group.
    EXPECT_EQ(resultOf(session.result), (JoinResult{JoinOutcome::joined, phone.self(), std::nullopt, false}));
    ASSERT_TRUE(mac->groupId());
    EXPECT_EQ(mac->groupId(), phone->groupId());
    EXPECT_EQ(mac.storage->values["zuvo.group"], phone.storage->values["zuvo.group"]);

    ASSERT_TRUE(test::waitUntil([&] {
        return mac->status() == ConnectionStatus::online && phone->status() == ConnectionStatus::online &&
               mac.listsPeer(phone.self().id) && phone.listsPeer(mac.self().id);
    }));
    EXPECT_EQ(nodeCore(*mac.node).roster()->canonical(), nodeCore(*phone.node).roster()->canonical());
    // peers() counts the node itself, so two devices make two entries.
    EXPECT_EQ(mac->peers().size(), 2u);
    EXPECT_TRUE(test::waitUntil([&] { return relay.roomSockets(roomOf(session.code)) == 0; })); // room closed
}

TEST_F(PairingTest, APairedDeviceGrantsItsGroupToANewOne) {
    // Here the scanning side is the one with a group, so no new one is made and the id must still
    // be that of kSecretA.
    PairNode member(relay.url(), "Member", DeviceKind::phone, kSecretA);
    PairNode fresh(relay.url(), "Fresh TV", DeviceKind::tv);
    auto session = fresh->beginJoinDisplay();
    auto scanned = member.scan(session.code);
    EXPECT_EQ(resultOf(scanned), (JoinResult{JoinOutcome::granted, fresh.self(), std::nullopt, false}));
    EXPECT_EQ(resultOf(session.result),
              (JoinResult{JoinOutcome::joined, member.self(), std::nullopt, false}));
    EXPECT_EQ(fresh->groupId(), gid(kSecretA));
    EXPECT_TRUE(test::waitUntil(
        [&] { return fresh.listsPeer(member.self().id) && member.listsPeer(fresh.self().id); }));
}

// After "Delete group on all devices" both devices are alone; the first pairing after it takes at once,
// whichever of them shows the code (the scanning one then makes the new group and grants it).
TEST_F(PairingTest, TheFirstPairingAfterADeletedGroupSucceedsInEitherRole) {
    for (const bool deleterShows : {true, false}) {
        SCOPED_TRACE(deleterShows ? "the deleting device shows the code" : "the deleting device scans");
        // A new secret per pass, because both passes use the same relay and the first one leaves a
        // deleted group there.
        const QByteArray secret = randomBytes(32);
        PairNode deleter(relay.url(), "Desk", DeviceKind::mac, secret);
        PairNode other(relay.url(), "Pocket", DeviceKind::phone, secret);
        deleter->connect();
        other->connect();
        // The other device has to be online, or it could not learn of the deletion through the
        // relay while the test waits.
        ASSERT_TRUE(test::waitUntil([&] { return deleter.listsPeer(other.self().id); }));
        EXPECT_TRUE(test::run(deleter->deleteGroupEverywhere()));
        ASSERT_TRUE(test::waitUntil([&] { return other->status() == ConnectionStatus::groupDeleted; }));
        ASSERT_EQ(deleter->status(), ConnectionStatus::groupDeleted);

        PairNode& shower = deleterShows ? deleter : other;
        PairNode& scanner = deleterShows ? other : deleter;
        auto session = shower->beginJoinDisplay();
        auto scanned = scanner.scan(session.code);
        EXPECT_EQ(resultOf(scanned), (JoinResult{JoinOutcome::granted, shower.self(), std::nullopt, true}));
        EXPECT_EQ(resultOf(session.result),
                  (JoinResult{JoinOutcome::joined, scanner.self(), std::nullopt, false}));
        ASSERT_TRUE(shower->groupId());
        EXPECT_EQ(shower->groupId(), scanner->groupId());
        EXPECT_NE(shower->groupId(), gid(secret));
        EXPECT_TRUE(test::waitUntil([&] {
            return shower->status() == ConnectionStatus::online &&
                   scanner->status() == ConnectionStatus::online && shower.listsPeer(scanner.self().id) &&
                   scanner.listsPeer(shower.self().id);
        }));
    }
}

TEST_F(PairingTest, DevicesThatAlreadyHaveGroupsChangeNothing) {
    // Equal secrets mean the devices are paired already, different ones are a conflict. Both sides
    // must report the same outcome, and each keeps the group it had.
    struct Case {
        QByteArray showing, scanning;
        JoinOutcome outcome;
    } cases[] = {{kSecretA, kSecretA, JoinOutcome::alreadyPaired},
                 {kSecretA, kSecretB, JoinOutcome::conflict}};
    for (const auto& c : cases) {
        SCOPED_TRACE(toString(c.outcome).toStdString());
        PairNode shower(relay.url(), "Shower", DeviceKind::mac, c.showing);
        PairNode scanner(relay.url(), "Scanner", DeviceKind::phone, c.scanning);
        auto session = shower->beginJoinDisplay();
        auto scanned = scanner.scan(session.code);
        EXPECT_EQ(resultOf(session.result), (JoinResult{c.outcome, scanner.self(), std::nullopt, false}));
        EXPECT_EQ(resultOf(scanned), (JoinResult{c.outcome, shower.self(), std::nullopt, false}));
        EXPECT_EQ(shower->groupId(), gid(c.showing));
        EXPECT_EQ(scanner->groupId(), gid(c.scanning));
    }
}

// ---- How the room ends a run ----

TEST_F(PairingTest, RefusedRoomsFailWithTheirStatus) {
    // Where the refusal carries a code in its JSON body, that code is the detail; with an empty or
    // unreadable body it is made from the status, as in relay_503.
    struct Case {
        int status;
        QByteArray body;
        QString detail;
    } cases[] = {
        {409, R"({"code":"room_full"})", "room_full"}, {503, "", "relay_503"}, {404, "nope", "relay_404"}};
    PairNode node(relay.url(), "Node", DeviceKind::phone);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        relay.forceResponse("/j/", c.status, c.body);
        EXPECT_EQ(resultOf(node.scan("v1.AAAAAAAAAAAAAAAAAAAAAA")), failed(c.detail));
    }
    // Nothing listens on this port: the socket cannot be opened at all.
    PairNode lost(QUrl("ws://127.0.0.1:1"), "Lost", DeviceKind::phone);
    // Without any HTTP answer there is no status to report, so the detail is the bare "relay".
    EXPECT_EQ(resultOf(lost->beginJoinDisplay().result), failed("relay"));
}

TEST_F(PairingTest, TheRoomEndingGivesExpiredClosedOrTheConnection) {
    enum Ending { Expire, Close4004, ByeThenClose, PlainClose, Abort };
    // Three endings mean that the room expired: the relay's own expiry, close code 4004, and a bye
    // text with the code expired. Close code 1000 alone says only that the room was closed.
    struct Case {
        Ending ending;
        JoinResult expected;
    } cases[] = {
        {Expire, {JoinOutcome::expired, std::nullopt, "expired", false}},
        {Close4004, {JoinOutcome::expired, std::nullopt, "expired", false}},
        {ByeThenClose, {JoinOutcome::expired, std::nullopt, "expired", false}},
        {PlainClose, failed("closed")},
        // The connection to the relay broke off (a relay that restarts): the connection's failure.
        {Abort, failed("relay")},
    };
    PairNode node(relay.url(), "Node", DeviceKind::mac);
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.ending));
        auto session = node->beginJoinDisplay();
        const QString room = roomOf(session.code);
        // The socket must be in the room first, or the relay would have nothing to close. It is
        // alone there, so side 0 is this node.
        ASSERT_TRUE(roomHas(session.code, 1));
        switch (c.ending) {
        case Expire:
            relay.expireRoom(room);
            break;
        case Close4004:
            relay.closeRoomSide(room, 0, 4004);
            break;
        case ByeThenClose:
            // The bye has to go out before the close. It turns the following 1000 into an expiry,
            // where PlainClose with the same code gives "closed".
            relay.sendTextToRoom(room, 0, R"({"t":"bye","code":"expired"})");
            relay.closeRoomSide(room, 0, 1000);
            break;
        case PlainClose:
            relay.closeRoomSide(room, 0, 1000);
            break;
        case Abort:
            relay.abortRoomSide(room, 0);
            break;
        }
        EXPECT_EQ(resultOf(session.result), c.expected);
    }
}

TEST_F(PairingTest, NoSecondDeviceTimesOut) {
    PairNode node(relay.url(), "Node", DeviceKind::tv);
    // Shortened after the node was built, which works because node and test share the config
    // object.
    node.config->pairingWait = 150ms;
    auto session = node->beginJoinDisplay();
    EXPECT_EQ(resultOf(session.result), failed("timeout"));
    EXPECT_TRUE(roomHas(session.code, 0));
}

TEST_F(PairingTest, CancelEndsTheRunAtOnceAndClosesTheSocket) {
    PairNode node(relay.url(), "Node", DeviceKind::mac);
    auto session = node->beginJoinDisplay();
    ASSERT_TRUE(roomHas(session.code, 1));
    session.cancel();
    ASSERT_TRUE(session.result.isCompleted()); // inside the call, without the event loop
    EXPECT_EQ(session.result.value(),
              (JoinResult{JoinOutcome::cancelled, std::nullopt, std::nullopt, false}));
    // The close still needs the event loop, so unlike the result it is waited for.
    EXPECT_TRUE(closedByDevice(session.code));
    session.cancel(); // after the end it does nothing
    EXPECT_EQ(session.result.value().outcome, JoinOutcome::cancelled);

    // Cancelled while the room socket is still opening: the socket that opens later is closed too.
    auto early = node->beginJoinDisplay();
    // No event loop runs between the two calls, so the socket cannot have opened yet.
    early.cancel();
    EXPECT_EQ(early.result.value().outcome, JoinOutcome::cancelled);
    EXPECT_TRUE(closedByDevice(early.code));
}

// ---- Failures on either side ----

TEST_F(PairingTest, GrantingSideFailuresReachBothSides) {
    // The group socket is refused: the granting side cannot get online.
    {
        PairNode member(relay.url(), "Member", DeviceKind::mac, kSecretA);
        PairNode fresh(relay.url(), "Fresh", DeviceKind::phone);
        // The member has not called connect(), so it has to open its group socket during the run,
        // where it meets this 401.
        relay.forceResponse("/g/", 401, R"({"code":"unauthorized"})");
        auto session = member->beginJoinDisplay();
        auto scanned = fresh.scan(session.code);
        // The failing side reports the exact cause, while the other one learns a coarser reason,
        // marked with "peer:".
        EXPECT_EQ(resultOf(session.result), failed("relay_unauthorized", fresh.self()));
        EXPECT_EQ(resultOf(scanned), failed("peer:relay", member.self()));
        EXPECT_FALSE(fresh->paired());
    }
    // The relay never takes the roster change: "roster" on the granting side.
    {
        PairNode member(relay.url(), "Member", DeviceKind::mac, kSecretB);
        PairNode fresh(relay.url(), "Fresh", DeviceKind::phone);
        member->connect();
        ASSERT_TRUE(test::waitUntil([&] { return member->status() == ConnectionStatus::online; }));
        // Set after the member is online, so that connecting is not affected; a roster with the
        // new device cannot fit into 10 bytes.
        relay.settings().rosterLimit = 10;
        member.config->pairingStep = 300ms;
        auto session = member->beginJoinDisplay();
        auto scanned = fresh.scan(session.code);
        EXPECT_EQ(resultOf(session.result), failed("roster", fresh.self()));
        EXPECT_EQ(resultOf(scanned), failed("peer:roster", member.self()));
        EXPECT_FALSE(fresh->paired());
        relay.settings().rosterLimit = 64 * 1024;
    }
}

TEST_F(PairingTest, AFrameThatDoesNotOpenEndsWithBadMessage) {
    PairNode member(relay.url(), "Member", DeviceKind::mac, kSecretA);
    PairNode fresh(relay.url(), "Fresh", DeviceKind::phone);
    auto session = member->beginJoinDisplay();
    ASSERT_TRUE(roomHas(session.code, 1));
    // Garbage reaches the showing side before the room is ready; it is read where the peer's hello
    // should be.
    ASSERT_TRUE(relay.sendBinaryToRoom(roomOf(session.code), 0, QByteArray(40, '\x5a')));
    auto scanned = fresh.scan(session.code);
    // The showing side ended before it read a hello, so its result has no peer. Its own hello did
    // reach the scanner, which can therefore name it.
    EXPECT_EQ(resultOf(session.result), failed("bad_message"));
    EXPECT_EQ(resultOf(scanned), failed("peer:bad_message", member.self()));
}

TEST_F(PairingTest, TheSameDeviceOnBothSidesIsRefused) {
    // Stored as the identity of both nodes, which therefore share one id although they are started
    // with different names.
    const QString identity = R"({"id":"0123456789abcdef0123456789abcdef","name":"Twin","kind":"mac"})";
    PairNode one(relay.url(), "One", DeviceKind::mac, {}, identity);
    PairNode two(relay.url(), "Two", DeviceKind::mac, {}, identity);
    auto session = one->beginJoinDisplay();
    auto scanned = two.scan(session.code);
    EXPECT_EQ(resultOf(session.result), failed("same_device", two.self()));
    // Both sides give the same detail without "peer:", unlike a failure that one side passes on to
    // the other.
    EXPECT_EQ(resultOf(scanned), failed("same_device", one.self()));
    EXPECT_FALSE(one->paired());
    EXPECT_FALSE(two->paired());
}

TEST_F(PairingTest, ABadGrantIsRefusedAndNothingIsAdopted) {
    const QString fakeId = QString(32, 'f');
    // In the first three cases the secret itself is unusable. In the last it is a well-formed
    // 32-byte secret, but its group id is not the one announced in the hello.
    struct Case {
        const char* what;
        std::optional<QByteArray> announced; // the group the fake granting side names in its hello
        Json g;
    } cases[] = {
        {"16 bytes", std::nullopt, ss(base64Encode(QByteArray(16, 'x')))},
        {"not base64", std::nullopt, "not base64!"},
        {"not a text", std::nullopt, 42},
        {"another group than announced", kSecretA, ss(base64Encode(kSecretB))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PairNode fresh(relay.url(), "Fresh", DeviceKind::tv);
        auto session = fresh->beginJoinDisplay();
        ASSERT_TRUE(roomHas(session.code, 1));
        // The fresh node shows the code and has no group, so the fake takes the scanning side,
        // which does the granting.
        FakePeer fake(relay.url(), session.code, kScanningRole);
        ASSERT_TRUE(test::waitUntil([&] { return fake.ready; }));
        fake.sendHello(DeviceInfo{fakeId, "Fake", DeviceKind::phone},
                       c.announced ? std::optional(gid(*c.announced)) : std::nullopt);
        // The node's own hello is first in the queue and must be taken out, or the check of the
        // answer below would read it instead.
        EXPECT_EQ(fake.next().value("t", ""), "hello");
        Json grant = Json::object();
        grant["t"] = "grant";
        grant["g"] = c.g;
        fake.send(grant);

        const JoinResult r = resultOf(session.result);
        EXPECT_EQ(r.outcome, JoinOutcome::failed);
        EXPECT_EQ(r.detail, "bad_grant");
        EXPECT_EQ(r.peer, (DeviceInfo{fakeId, "Fake", DeviceKind::phone}));
        // The refusal is also sent to the granting side, with the same reason as in the local
        // result.
        const Json answer = fake.next();
        EXPECT_EQ(answer.value("t", ""), "fail");
        EXPECT_EQ(answer.value("reason", ""), "bad_grant");
        EXPECT_FALSE(fresh->paired());
        EXPECT_FALSE(fresh.storage->values.contains("zuvo.group"));
    }
}

TEST_F(PairingTest, AGroupMadeDuringAFailedRunIsKept) {
    PairNode phone(relay.url(), "Phone", DeviceKind::phone);
    // The test makes the code because the fake is the showing side. The host in the link does not
    // matter: the phone goes to the relay of its own config, and the shared secret leads both into
    // the same room.
    const QString code = joinLinkText("https://relay.invalid/j", randomBytes(16));
    FakePeer fake(relay.url(), code, kShowingRole);
    auto scanned = phone.scan(code);
    ASSERT_TRUE(test::waitUntil([&] { return fake.ready; }));
    const DeviceInfo tv{QString(32, 'e'), "TV", DeviceKind::tv};
    fake.sendHello(tv, std::nullopt);
    EXPECT_EQ(fake.next().value("t", ""), "hello");

    // The phone makes a group, puts the TV into its roster and hands the secret over.
    const Json grant = fake.next();
    ASSERT_EQ(grant.value("t", ""), "grant");
    const auto secret = base64Decode(qs(grant.value("g", "")));
    ASSERT_TRUE(secret && secret->size() == 32);
    // The phone is in the new group before the other side has confirmed anything, so a run that
    // fails from here on leaves the group behind.
    EXPECT_EQ(phone->groupId(), gid(*secret));
    EXPECT_TRUE(test::waitUntil([&] { return relay.roster(gid(*secret)).has_value(); }));

    // The showing side leaves without "ok": the run fails, and the new group stays.
    fake.socket->close(1000);
    // The last argument is true: the caller learns that a group was made, although the run failed.
    EXPECT_EQ(resultOf(scanned), failed("closed", std::nullopt, true));
    EXPECT_EQ(phone->groupId(), gid(*secret));
}
