// The group endpoint: refusals, trust on first use, enrollment, presence, routing, pings, rosters,
// replacement, the device limit and group deletion.

#include "tools/relay/test/relay_test_support.h"

using namespace zuvo::relay;
using namespace zuvo::relay::test;
using namespace std::chrono_literals;

namespace {

// Googletest builds a new fixture for each test, so bound tokens, known devices, rosters and the
// log start empty every time, and limits a test changes through relay.settings() do not leak into
// the next one. The devices share one token because the relay ties a token to the group, not to a
// device.
class GroupTest : public ::testing::Test {
protected:
    // A failed assertion in SetUp makes googletest skip the test body, so no test runs against a
    // relay that is not listening.
    void SetUp() override { ASSERT_TRUE(relay.listen()) << relay.errorString().toStdString(); }

    // Opens a device's socket with the group's token; waits for its hello.
    std::unique_ptr<Client> join(const QString& device, QByteArray otherToken = {}) {
        auto c = std::make_unique<Client>();
        // EXPECT is needed here because the ASSERT macros return without a value and so do not
        // compile in a function that returns one. A failed open is recorded and the caller still
        // gets its client. An empty otherToken stands for the group's own token.
        EXPECT_TRUE(c->openGroup(relay, group, device, otherToken.isEmpty() ? token : otherToken));
        return c;
    }

    // A new device's socket is let in only to hear that the group has too many devices.
    void expectTooMany(const QString& device) {
        Client c;
        ASSERT_TRUE(c.open(QUrl(relay.url().toString() + "/g/" + group + "?d=" + device + "&v=1"), token));
        ASSERT_TRUE(c.waitForEnd());
        // The bye must be the sole JSON message: a hello before it would make the count 2. That is
        // also why this helper uses open() and not join(), which expects a hello.
        EXPECT_EQ(c.json().size(), 1u);
        EXPECT_EQ(c.json("bye").front().dump(), R"({"t":"bye","code":"too_many"})");
        EXPECT_EQ(c.closeCode, 4008);
    }

    // Picks matching entries in log order, so a test can index them in the order the relay handled
    // the traffic. The entries are copies and stay usable when the log grows.
    std::vector<LogEntry> entries(LogEntry::Kind kind, LogEntry::Dir dir, const QString& device) const {
        std::vector<LogEntry> out;
        for (const LogEntry& e : relay.log())
            if (e.kind == kind && e.dir == dir && e.device == device) out.push_back(e);
        return out;
    }

    RelayServer relay;
    QString group = hexId('a');
    QString devA = hexId('1'), devB = hexId('2'), devC = hexId('3');
    QByteArray token = relayToken('t');
};

// Keeps the order of the JSON array, so comparisons made through it check the order of the ids as
// well as their presence.
std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& v : list)
        out.push_back(v.get<std::string>());
    return out;
}

TEST_F(GroupTest, RefusesBadRequestsWithCodeBodies) {
    // The first good upgrade binds the token, so the table below also covers "another token".
    auto a = join(devA);
    struct Case {
        const char* name;
        QByteArray target;
        // A list of pairs and not a map, because some rows send the Authorization header twice,
        // once with its name in another case.
        QList<std::pair<QByteArray, QByteArray>> headers;
        int status;
        QByteArray body;
    };
    const QByteArray bearer = "Bearer " + token;
    // The same 32 bytes spelled otherwise: the last character with its unused bits set.
    QByteArray strayBits = token;
    const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // 43 characters hold 258 bits but 32 bytes need 256, so the last character has two spare low
    // bits, zero in the normal spelling. Setting the lowest gives the next letter of the alphabet:
    // Q (index 16) becomes R (17), and both decode to the same bytes.
    strayBits[42] = alphabet[alphabet.indexOf(token[42]) | 1];
    // These two checks prove the setup: the text differs while the decoded bytes agree. The 401
    // expected below then shows that the relay refuses the spelling and not a different key.
    ASSERT_NE(strayBits, token);
    ASSERT_EQ(QByteArray::fromBase64(strayBits, QByteArray::Base64UrlEncoding),
              QByteArray::fromBase64(token, QByteArray::Base64UrlEncoding));
    // The bits of fb fb fb split into the indexes 62, 63, 47 and 59, which the standard alphabet
    // writes as "+/v7". The row that uses this names a group nobody has opened, so its refusal
    // cannot come from a mismatch with a bound token.
    const QByteArray otherAlphabet = QByteArray(32, '\xfb').toBase64(QByteArray::OmitTrailingEquals);
    ASSERT_TRUE(otherAlphabet.contains('+') || otherAlphabet.contains('/'));
    // Each row spoils one thing in a request that would otherwise be accepted. Faults in the
    // target or the protocol version give 400, faults in the token 401, and a path the relay does
    // not serve 404.
    const std::vector<Case> cases = {
        {"upper-case group",
         groupTarget("", group.toUpper(), devA),
         {{"Authorization", bearer}},
         400,
         R"({"code":"bad_request"})"},
        {"short group",
         groupTarget("", group.left(31), devA),
         {{"Authorization", bearer}},
         400,
         R"({"code":"bad_request"})"},
        {"non-hex device",
         groupTarget("", group, hexId('g')),
         {{"Authorization", bearer}},
         400,
         R"({"code":"bad_request"})"},
        {"no device",
         ("/g/" + group + "?v=1").toLatin1(),
         {{"Authorization", bearer}},
         400,
         R"({"code":"bad_request"})"},
        {"no token", groupTarget("", group, devA), {}, 401, R"({"code":"unauthorized"})"},
        {"short token",
         groupTarget("", group, devA),
         {{"Authorization", bearer.chopped(1)}},
         401,
         R"({"code":"unauthorized"})"},
        {"not bearer",
         groupTarget("", group, devA),
         {{"Authorization", "Basic " + token}},
         401,
         R"({"code":"unauthorized"})"},
        {"padded token",
         groupTarget("", group, devA),
         {{"Authorization", bearer + "="}},
         401,
         R"({"code":"unauthorized"})"},
        {"token with stray bits",
         groupTarget("", group, devA),
         {{"Authorization", "Bearer " + strayBits}},
         401,
         R"({"code":"unauthorized"})"},
        {"token in the standard alphabet",
         groupTarget("", hexId('9'), devA),
         {{"Authorization", "Bearer " + otherAlphabet}},
         401,
         R"({"code":"unauthorized"})"},
        {"two Authorization headers",
         groupTarget("", group, devA),
         {{"Authorization", bearer}, {"Authorization", "Bearer " + relayToken('u')}},
         401,
         R"({"code":"unauthorized"})"},
        {"the group's token twice",
         groupTarget("", group, devA),
         {{"Authorization", bearer}, {"authorization", bearer}},
         401,
         R"({"code":"unauthorized"})"},
        {"fragment",
         groupTarget("", group, devA) + "#x",
         {{"Authorization", bearer}},
         400,
         R"({"code":"bad_request"})"},
        {"fragment on a room",
         "/j/" + hexId('c').toLatin1() + "#secret",
         {},
         400,
         R"({"code":"bad_request"})"},
        {"another token",
         groupTarget("", group, devB),
         {{"Authorization", "Bearer " + relayToken('u')}},
         401,
         R"({"code":"unauthorized"})"},
        {"unknown path",
         "/x/" + group.toLatin1(),
         {{"Authorization", bearer}},
         404,
         R"({"code":"not_found"})"},
        {"version 12",
         groupTarget("", group, devA),
         {{"Authorization", bearer}, {"Sec-WebSocket-Version", "12"}},
         400,
         R"({"code":"bad_request"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A raw request is used because the test must see the plain HTTP answer: status line,
        // body, length and the closing of the connection.
        const RawResponse r = rawUpgrade(relay, c.target, c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.head.startsWith("HTTP/1.1 " + QByteArray::number(c.status) + ' ' +
                                      httpReasonPhrase(c.status) + "\r\n"))
            << r.head.toStdString();
        EXPECT_EQ(r.body, c.body);
        EXPECT_TRUE(r.head.toLower().contains("content-length: " + QByteArray::number(c.body.size())));
        EXPECT_TRUE(r.closed);
    }
    // The loop compares the status line with httpReasonPhrase itself, so a wrong phrase could pass
    // there. These literals pin two phrases independently.
    EXPECT_EQ(std::string(httpReasonPhrase(404)), "Not Found");
    EXPECT_EQ(std::string(httpReasonPhrase(201)), "Created");
    // The group's own token still opens, for a new device too.
    EXPECT_NE(join(devB), nullptr);
    // The client for B was a temporary and is already destroyed, so this reads the list before the
    // relay has handled the end of that socket. Anything that waits or runs events between the two
    // lines could make B disappear from it.
    EXPECT_EQ(relay.online(group), QStringList({devA, devB}));
}

TEST_F(GroupTest, EnrollmentClosedRefusesOnlyUnseenDevices) {
    // Connects A and drops it at once, which leaves A known to the group but with no open socket.
    // The later open by A therefore tests the stored id and not a live connection.
    join(devA).reset();
    relay.setEnrollmentOpen(group, false);
    const RawResponse r =
        rawUpgrade(relay, groupTarget("", group, devB), {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"code":"enrollment_closed"})");
    Client a;
    EXPECT_TRUE(a.openGroup(relay, group, devA, token)); // seen before
    relay.setEnrollmentOpen(group, true);
    EXPECT_NE(join(devB), nullptr);
    // B appears once enrollment is open again, and A has kept its place although its first socket
    // closed before enrollment did.
    EXPECT_EQ(relay.knownDevices(group), QStringList({devA, devB}));
}

TEST_F(GroupTest, LogsTheRequestHeadOfEveryUpgrade) {
    auto a = join(devA);
    const LogEntry& e = relay.log().front();
    EXPECT_EQ(e.kind, LogEntry::Kind::Upgrade);
    EXPECT_EQ(e.status, 101);
    EXPECT_EQ(e.request.path, "/g/" + group);
    EXPECT_EQ(e.request.query, "d=" + devA + "&v=1");
    // The two lookups spell header names in lower and in upper case, so they also check that
    // header() ignores case.
    EXPECT_EQ(e.request.header("authorization"), "Bearer " + token);
    EXPECT_EQ(e.request.header("SEC-WEBSOCKET-VERSION"), "13");
    EXPECT_EQ(e.device, devA);
}

TEST_F(GroupTest, HelloAndPresenceCarryOnlineAndPushLists) {
    auto a = join(devA);
    Json hello = a->json("hello").front();
    // Comparing the whole dump fixes the key order and shows that a hello has no roster key while
    // the group has stored none.
    EXPECT_EQ(hello.dump(), R"({"t":"hello","online":[")" + devA.toStdString() + R"("],"push":[]})");

    auto b = join(devB);
    EXPECT_EQ(ids(b->json("hello").front()["online"]), (std::vector<std::string>{ss(devA), ss(devB)}));
    ASSERT_TRUE(a->waitForJson("presence"));
    EXPECT_EQ(ids(a->json("presence").back()["online"]), (std::vector<std::string>{ss(devA), ss(devB)}));

    b->sendJson({{"t", "push.register"}, {"token", "push-b"}});
    // The number is a running total for this socket, not a count of new messages. A's presence
    // messages are: 1 B joins, 2 B registers, 3 B leaves, 4 B returns, 5 B unregisters. A step
    // added in between shifts every later number.
    ASSERT_TRUE(a->waitForJson("presence", 2));
    EXPECT_EQ(ids(a->json("presence").back()["push"]), std::vector<std::string>{ss(devB)});
    EXPECT_EQ(relay.pushToken(group, devB), QString("push-b"));

    b->ws.close();
    ASSERT_TRUE(a->waitForJson("presence", 3));
    // B has left the online list but stays in the push list: a push token belongs to the device
    // and outlives its socket.
    EXPECT_EQ(a->json("presence").back().dump(),
              R"({"t":"presence","online":[")" + ss(devA) + R"("],"push":[")" + ss(devB) + R"("]})");

    auto b2 = join(devB);
    EXPECT_EQ(ids(b2->json("hello").front()["push"]), std::vector<std::string>{ss(devB)});
    b2->sendJson({{"t", "push.unregister"}});
    ASSERT_TRUE(a->waitForJson("presence", 5));
    EXPECT_TRUE(a->json("presence").back()["push"].empty());
    // Presence goes to the others, never back to the device that caused it.
    EXPECT_TRUE(b2->json("presence").empty());
}

TEST_F(GroupTest, BinaryEnvelopeSwapsRecipientForSender) {
    auto a = join(devA);
    auto b = join(devB);
    // A data frame: type 2, transfer id, file 0, chunk 7, flags 1, then sealed bytes.
    QByteArray frame = QByteArray(1, 2) + QByteArray(16, 'T') + QByteArray::fromHex("0000000000070100") +
                       QByteArray(262'200 - 16 - 24, 's');
    // The parts add up to 1 + 16 + 8 + 262,160 = 262,185 bytes, one too many. The cut to 262,184
    // makes the message exactly 262,200 bytes once the 16-byte recipient id is put in front.
    frame.resize(262'200 - 16);
    a->sendTo(devB, frame);
    a->sendTo(devB, QByteArray(1, 1) + "control");
    ASSERT_TRUE(b->waitForBinaries(2));
    // A device id is 32 hex digits, so 16 bytes on the wire. The relay replaces the recipient's id
    // with the sender's and passes the payload on unchanged, so the message keeps its length.
    EXPECT_EQ(b->binaries()[0], QByteArray::fromHex(devA.toLatin1()) + frame);
    EXPECT_EQ(b->binaries()[1], QByteArray::fromHex(devA.toLatin1()) + QByteArray(1, 1) + "control");
    EXPECT_TRUE(a->binaries().empty());

    // The log keeps the 24-byte clear header and the size, never the sealed rest.
    const auto in = entries(LogEntry::Kind::Binary, LogEntry::Dir::In, devA);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].peer, devB);
    EXPECT_EQ(in[0].type, 2);
    // The logged size counts the payload without the 16-byte id in front.
    EXPECT_EQ(in[0].size, frame.size());
    EXPECT_EQ(in[0].dataHeader, frame.left(24));
    // The second message has type 1, and the relay logs a clear header for the data frame but none
    // for this one.
    EXPECT_TRUE(in[1].dataHeader.isEmpty());
    const auto out = entries(LogEntry::Kind::Binary, LogEntry::Dir::Out, devB);
    ASSERT_EQ(out.size(), 2u);
    // In an outgoing entry the device is the receiver and the peer is the sender, the reverse of
    // the incoming entries above.
    EXPECT_EQ(out[0].peer, devA);
}

TEST_F(GroupTest, UnknownOrAbsentRecipientGetsOfflineErrorAndShortMessagesAreIgnored) {
    auto a = join(devA);
    auto b = join(devB);
    b->ws.close();
    // B's arrival is the first presence and its departure the second. Without this wait the relay
    // might still count B as online and forward the payload, and no error would come.
    ASSERT_TRUE(a->waitForJson("presence", 2));
    a->sendTo(devB, "\x01payload");
    a->sendTo(devC, "\x01payload");
    a->sendTo(devA, "\x01to myself"); // never echoed
    // Just long enough for a recipient id, with no payload after it.
    a->sendBinary(QByteArray(16, 'x'));
    ASSERT_TRUE(a->waitForJson("error", 2));
    EXPECT_EQ(a->json("error")[0].dump(), R"({"t":"error","code":"offline","to":")" + ss(devB) + R"("})");
    EXPECT_EQ(a->json("error")[1]["to"], ss(devC));
    // The pong comes after the relay has handled all that A sent earlier, so the error count is
    // final here: two errors, and nothing for the message to itself or the short one.
    a->sendText("ping");
    ASSERT_TRUE(a->waitForTexts("pong", 1));
    EXPECT_EQ(a->json("error").size(), 2u);
    EXPECT_TRUE(a->binaries().empty());
}

TEST_F(GroupTest, LargeMessagesPass) {
    auto a = join(devA);
    auto b = join(devB);
    const QByteArray big = QByteArray(1, 1) + QByteArray(4 * 1024 * 1024 + 100, 'z');
    a->sendTo(devB, big);
    // A text as long as the longest a device sends (a roster put of the roster limit) passes too.
    const QString text = QString::fromStdString(
        Json{{"t", "wake"}, {"to", ss(devB)}, {"pad", std::string(relay.settings().rosterLimit, 'p')}}
            .dump());
    a->sendText(text);
    // Four megabytes through two sockets and the relay's checks: a loaded machine, or one running the
    // sanitizers, takes several seconds.
    ASSERT_TRUE(waitUntil([&] { return b->binaries().size() == 1; }, 60s));
    // The delivered message is the payload plus the sender's 16-byte id.
    EXPECT_EQ(b->binaries()[0].size(), big.size() + 16);
    // A pong here shows that the long text neither closed A's socket nor stopped the relay from
    // reading on.
    a->sendText("ping");
    EXPECT_TRUE(waitUntil([&] { return a->texts().count("pong") == 1; }, 60s));
}

TEST_F(GroupTest, PongFollowsEverythingForwardedBeforeThePing) {
    auto a = join(devA);
    auto b = join(devB);
    // Drops the hello and presence texts of the two joins, which would otherwise stand in front of
    // the expected order.
    relay.clearLog();
    for (int i = 0; i < 20; ++i)
        a->sendTo(devB, QByteArray(1, 1) + QByteArray::number(i));
    a->sendText("ping");
    // The literal is split because a hex escape takes every hex digit that follows: "a" and "f" of
    // "after" would be read as part of the number. The same holds for "free" and "dropped" further
    // down.
    a->sendTo(devB, "\x01"
                    "after");
    a->sendText("ping");
    a->sendText("ping");
    ASSERT_TRUE(a->waitForTexts("pong", 3));
    ASSERT_TRUE(b->waitForBinaries(21));

    // In the relay's own order of output: 20 frames to B, pong, the 21st frame, pong, pong.
    QStringList order;
    // The log mixes output to both devices in one sequence. That makes it possible to compare
    // frames sent to B with pongs sent to A, which the two clients could not do between them.
    for (const LogEntry& e : relay.log()) {
        if (e.dir != LogEntry::Dir::Out) continue;
        if (e.kind == LogEntry::Kind::Binary) order << "bin";
        if (e.kind == LogEntry::Kind::Text) order << e.text;
    }
    QStringList expected;
    for (int i = 0; i < 20; ++i)
        expected << "bin";
    expected << "pong"
             << "bin"
             << "pong"
             << "pong";
    EXPECT_EQ(order, expected);
    // Lets late events arrive before the second count, so a surplus fourth pong would be noticed.
    zuvo::test::drainEvents();
    EXPECT_EQ(a->texts().count("pong"), 3);
}

TEST_F(GroupTest, HeldTrafficDelaysTheSendersPongAndPausedPongsComeInOrder) {
    auto a = join(devA);
    auto b = join(devB);
    auto c = join(devC);
    // The hold covers this one direction of this one pair, so A's frame to C and C's own ping must
    // still get through.
    relay.holdBinary(group, devA, devB);
    a->sendTo(devB, "\x01held-1");
    a->sendTo(devC, "\x01"
                    "free");
    a->sendTo(devB, "\x01held-2");
    a->sendText("ping");
    c->sendText("ping");
    ASSERT_TRUE(c->waitForBinaries(1)); // other pairs keep flowing
    ASSERT_TRUE(c->waitForTexts("pong", 1));
    EXPECT_TRUE(b->binaries().empty());
    // C's ping was sent after A's and is already answered, while A's has to wait: a pong tells the
    // sender that everything before it was forwarded, and two frames are still held.
    EXPECT_EQ(a->texts().count("pong"), 0);

    relay.releaseBinary(group, devA, devB);
    ASSERT_TRUE(b->waitForBinaries(2));
    EXPECT_EQ(b->binaries()[0].mid(16), "\x01held-1");
    EXPECT_EQ(b->binaries()[1].mid(16), "\x01held-2");
    ASSERT_TRUE(a->waitForTexts("pong", 1));

    relay.setPongsPaused(true);
    a->sendText("ping");
    a->sendText("ping");
    b->sendText("ping");
    // Pausing pongs does not stop binary traffic. When the marker reaches C the relay has already
    // handled A's two pings before it, so the unchanged count of 1 is not just a matter of timing.
    a->sendTo(devC, "\x01marker");
    ASSERT_TRUE(c->waitForBinaries(2));
    EXPECT_EQ(a->texts().count("pong"), 1);
    relay.setPongsPaused(false);
    // One pong from before the pause plus the two that were held back.
    EXPECT_TRUE(a->waitForTexts("pong", 3));
    EXPECT_TRUE(b->waitForTexts("pong", 1));
}

TEST_F(GroupTest, RosterPutEchoConflictAndTooLarge) {
    // A small limit lets the test check both sides of it: 101 characters are refused and 100 are
    // taken.
    relay.settings().rosterLimit = 100;
    auto a = join(devA);
    auto b = join(devB);
    // Nothing stored: any version from 1 is taken and echoed to every socket, the sender included.
    a->sendJson({{"t", "roster.put"}, {"ver", 5}, {"blob", "AAAA"}});
    ASSERT_TRUE(a->waitForJson("roster"));
    ASSERT_TRUE(b->waitForJson("roster"));
    EXPECT_EQ(b->json("roster")[0].dump(), R"({"t":"roster","ver":5,"blob":"AAAA"})");

    struct Case {
        int ver;
        std::string blob;
        std::string answer;
    };
    // With version 5 stored, the next put must carry exactly 6. Repeating 5 and skipping to 7 both
    // conflict, and the answer brings the stored version and blob. The third row has the right
    // version and fails on size alone. No row changes the stored roster, so the valid put after
    // the loop can still use 6.
    const std::vector<Case> cases = {
        {5, "BBBB", R"({"t":"error","code":"roster_conflict","ver":5,"blob":"AAAA"})"},
        {7, "BBBB", R"({"t":"error","code":"roster_conflict","ver":5,"blob":"AAAA"})"},
        {6, std::string(101, 'C'), R"({"t":"error","code":"too_large"})"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        b->sendJson({{"t", "roster.put"}, {"ver", cases[i].ver}, {"blob", cases[i].blob}});
        ASSERT_TRUE(b->waitForJson("error", i + 1));
        EXPECT_EQ(b->json("error")[i].dump(), cases[i].answer);
    }
    b->sendJson({{"t", "roster.put"}, {"ver", 6}, {"blob", std::string(100, 'D')}});
    ASSERT_TRUE(a->waitForJson("roster", 2));
    EXPECT_EQ(a->json("roster")[1]["ver"], 6);
    EXPECT_TRUE(a->json("error").empty()); // errors go to the sender only
    EXPECT_EQ(relay.roster(group)->first, 6);

    auto c = join(devC);
    // A device that joins later gets the stored roster inside its hello, as an object without a
    // "t" key.
    EXPECT_EQ(c->json("hello")[0]["roster"].dump(), R"({"ver":6,"blob":")" + std::string(100, 'D') + R"("})");
    // The log keeps the roster's size, not the sealed blob.
    for (const LogEntry& e : relay.log()) {
        if (e.kind == LogEntry::Kind::Text) {
            EXPECT_FALSE(e.text.contains("DDDD")) << e.text.toStdString();
        }
    }
}

TEST_F(GroupTest, SecondSocketOfADeviceReplacesTheFirst) {
    auto a1 = join(devA);
    auto b = join(devB);
    auto a2 = join(devA);
    ASSERT_TRUE(a1->waitForEnd());
    EXPECT_EQ(a1->json("bye").back().dump(), R"({"t":"bye","code":"replaced"})");
    EXPECT_EQ(a1->closeCode, 4001);
    // Sent after the replacement, so its arrival at a2 shows that routing by device id now leads
    // to the new socket.
    b->sendTo(devA, "\x01hi");
    ASSERT_TRUE(a2->waitForBinaries(1));
    EXPECT_EQ(relay.online(group), QStringList({devA, devB}));
    EXPECT_TRUE(a2->ws.isValid());
}

TEST_F(GroupTest, DeviceLimitTurnsAwayTheNewSocket) {
    relay.settings().deviceLimit = 2;
    auto a = join(devA);
    auto b = join(devB);
    expectTooMany(devC);
    EXPECT_EQ(relay.online(group), QStringList({devA, devB}));
    // A device already connected still replaces itself at the limit.
    EXPECT_NE(join(devB), nullptr);
}

// A group stores so many device ids: a new one past them hears "too many", as at the connected-device
// limit, and nothing of it is stored; the devices it knows still come and go.
TEST_F(GroupTest, KnownDeviceLimitTurnsAwayANewDeviceId) {
    relay.settings().knownDeviceLimit = 2;
    // The returned clients are dropped at once, so the limit is reached by stored ids and not by
    // open sockets.
    join(devA);
    join(devB);
    expectTooMany(devC);
    EXPECT_EQ(relay.knownDevices(group), QStringList({devA, devB}));
    auto a = join(devA);
    EXPECT_EQ(ids(a->json("hello").front()["online"]), std::vector<std::string>{ss(devA)});
}

// A push token is at most 4 KiB, and its bytes are charged to the address that registered it with what
// that address stores: past either bound the token is refused with an error and the socket stays. The
// push lists name devices only.
TEST_F(GroupTest, PushTokensAreBoundedAndChargedToTheirAddress) {
    relay.settings().addresses.shareBytes = 10 * 1024;
    auto a = join(devA);
    auto b = join(devB);
    auto c = join(devC);
    // Sends `message` and waits until the relay has handled it (it answers a ping sent after it).
    const auto handled = [](Client& socket, const Json& message) {
        const int pongs = int(socket.texts().count("pong"));
        socket.sendJson(message);
        socket.sendText("ping");
        return socket.waitForTexts("pong", pongs + 1);
    };
    const std::string full(4096, 'f');
    ASSERT_TRUE(handled(*a, {{"t", "push.register"}, {"token", full}}));
    EXPECT_EQ(relay.pushToken(group, devA), QString::fromStdString(full));
    // One byte over the limit. The refusal must leave the earlier token in place, which the check
    // of pushToken below confirms.
    ASSERT_TRUE(handled(*a, {{"t", "push.register"}, {"token", std::string(4097, 'g')}}));
    ASSERT_EQ(a->json("error").size(), 1u);
    EXPECT_EQ(a->json("error").back().dump(), R"({"t":"error","code":"token_too_large"})");
    EXPECT_EQ(relay.pushToken(group, devA), QString::fromStdString(full));

    // 4 KiB of A's and 4 KiB of B's fit in the address's 10 KiB; C's 4 KiB more do not.
    ASSERT_TRUE(handled(*b, {{"t", "push.register"}, {"token", std::string(4096, 'b')}}));
    EXPECT_EQ(relay.store().storedBytes(QStringLiteral("127.0.0.1")), 8192);
    // The charge would rise from 8,192 to 12,288 bytes, over the share of 10,240. All the clients
    // connect from the loopback address, so they draw on one share.
    ASSERT_TRUE(handled(*c, {{"t", "push.register"}, {"token", std::string(4096, 'c')}}));
    ASSERT_EQ(c->json("error").size(), 1u);
    EXPECT_EQ(c->json("error").back().dump(), R"({"t":"error","code":"quota"})");
    EXPECT_FALSE(relay.pushToken(group, devC));
    // The same token again changes nothing, and is not refused at the bound.
    ASSERT_TRUE(handled(*a, {{"t", "push.register"}, {"token", full}}));
    EXPECT_EQ(a->json("error").size(), 1u);
    EXPECT_EQ(relay.pushDevices(group), QStringList({devA, devB}));

    // Unregistering gives the bytes back; C's token then fits. The lists say who has a token.
    ASSERT_TRUE(handled(*a, {{"t", "push.unregister"}}));
    EXPECT_EQ(relay.store().storedBytes(QStringLiteral("127.0.0.1")), 4096);
    ASSERT_TRUE(handled(*c, {{"t", "push.register"}, {"token", "short"}}));
    // The pong on C's socket says nothing about what B has received, so B's presence needs its own
    // wait.
    ASSERT_TRUE(waitUntil([&] {
        return ids(b->json("presence").back()["push"]) == std::vector<std::string>{ss(devB), ss(devC)};
    }));
    auto d = join(hexId('4'));
    EXPECT_EQ(ids(d->json("hello").front()["push"]), (std::vector<std::string>{ss(devB), ss(devC)}));
    // A deleted group's tokens are no longer charged.
    ASSERT_TRUE(relay.deleteGroup(group));
    // Deletion releases what was still charged, 4,096 bytes for B and 5 for C.
    EXPECT_EQ(relay.store().storedBytes(QStringLiteral("127.0.0.1")), 0);
}

TEST_F(GroupTest, GroupDeleteEndsEverySocketAndLeavesATombstone) {
    auto a = join(devA);
    auto b = join(devB);
    a->sendJson({{"t", "group.delete"}});
    for (Client* c : {a.get(), b.get()}) {
        ASSERT_TRUE(c->waitForEnd());
        EXPECT_EQ(c->json("bye").back().dump(), R"({"t":"bye","code":"group_deleted"})");
        EXPECT_EQ(c->closeCode, 4003);
    }
    EXPECT_TRUE(relay.isDeleted(group));
    const RawResponse r =
        rawUpgrade(relay, groupTarget("", group, devA), {{"Authorization", "Bearer " + token}});
    // The token is the right one, so the answer comes from the group's deletion. The id stays
    // refused and does not start a new group.
    EXPECT_EQ(r.status, 410);
    EXPECT_EQ(r.body, R"({"code":"group_deleted"})");

    // The same from the relay's side.
    const QString other = hexId('b');
    Client d;
    // The same token opens a second group: a token is bound per group and may serve several.
    ASSERT_TRUE(d.openGroup(relay, other, devA, token));
    relay.deleteGroup(other);
    ASSERT_TRUE(d.waitForEnd());
    EXPECT_EQ(d.closeCode, 4003);
}

TEST_F(GroupTest, WakeReachesTheHook) {
    std::vector<std::tuple<QString, QString, QString>> wakes;
    relay.setWakeHandler([&](const QString& g, const QString& from, const QString& to) {
        wakes.push_back({g, from, to});
    });
    auto a = join(devA);
    // The malformed id goes first. Had the relay accepted it, it would stand at the head of the
    // list and the exact comparison below would fail.
    a->sendJson({{"t", "wake"}, {"to", "not hex"}});
    a->sendJson({{"t", "wake"}, {"to", ss(devB)}});
    ASSERT_TRUE(waitUntil([&] { return !wakes.empty(); }));
    // B never joined, so a wake does not need its target to be connected or known.
    EXPECT_EQ(wakes, (std::vector<std::tuple<QString, QString, QString>>{{group, devA, devB}}));
}

TEST_F(GroupTest, SocketHooks) {
    // Set before the joins. It makes the relay split its messages into small frames, which the
    // injection step below counts.
    relay.settings().outgoingFrameSize = 64;
    auto a = join(devA);
    auto b = join(devB);

    // Filter: drop what A sends to B whose payload starts with 9.
    relay.setBinaryFilter([](const QString&, const QString& from, const QString&, const QByteArray& payload) {
        return !payload.startsWith('\x09');
    });
    a->sendTo(devB, "\x09"
                    "dropped");
    a->sendTo(devB, "\x01kept");
    ASSERT_TRUE(b->waitForBinaries(1));
    a->sendText("ping");
    ASSERT_TRUE(a->waitForTexts("pong", 1));
    EXPECT_EQ(b->binaries().size(), 1u);
    EXPECT_EQ(b->binaries()[0].mid(16), "\x01kept");

    // Injection; with small frames the text arrives fragmented and whole.
    const std::string custom = Json{{"t", "custom"}, {"pad", std::string(1000, 'p')}}.dump();
    EXPECT_TRUE(relay.sendTextTo(group, devB, QString::fromStdString(custom)));
    // The message goes out as given, so the test writes the 16-byte sender id itself. It can name
    // C, which has no socket here.
    EXPECT_TRUE(relay.sendBinaryTo(group, devB, QByteArray::fromHex(devC.toLatin1()) + "\x01injected"));
    ASSERT_TRUE(b->waitForJson("custom"));
    EXPECT_EQ(b->json("custom")[0].dump(), custom);
    // At 64 bytes a frame the 1,000 characters of padding alone need about 16 frames.
    EXPECT_GT(b->textFrames, 10);
    ASSERT_TRUE(b->waitForBinaries(2));
    EXPECT_EQ(envelopeId(b->binaries()[1]), devC);

    // Close with a code, and abort without a close frame.
    EXPECT_TRUE(relay.closeDevice(group, devB, 4000));
    ASSERT_TRUE(b->waitForEnd());
    EXPECT_EQ(b->closeCode, 4000);
    EXPECT_TRUE(relay.abortDevice(group, devA));
    ASSERT_TRUE(a->waitForEnd());
    EXPECT_FALSE(a->closeFrame);
    // False because the first abort has already removed A's socket.
    EXPECT_FALSE(relay.abortDevice(group, devA));

    auto a2 = join(devA);
    auto b2 = join(devB);
    relay.dropGroupSockets(group);
    EXPECT_TRUE(a2->waitForEnd());
    EXPECT_TRUE(b2->waitForEnd());
    // The clients may see the end before the relay has taken them off its list, so this has to
    // wait.
    EXPECT_TRUE(waitUntil([&] { return relay.online(group).isEmpty(); }));
}

TEST_F(GroupTest, LogsCloseCodesFromDevices) {
    auto a = join(devA);
    // The cast is needed because 4000 lies in the range for application codes and has no name in
    // Qt's enum.
    a->ws.close(static_cast<QWebSocketProtocol::CloseCode>(4000));
    ASSERT_TRUE(a->waitForEnd());
    ASSERT_TRUE(waitUntil([&] { return !entries(LogEntry::Kind::Close, LogEntry::Dir::In, devA).empty(); }));
    EXPECT_EQ(entries(LogEntry::Kind::Close, LogEntry::Dir::In, devA).front().code, 4000);

    auto b = join(devB);
    b->ws.abort();
    ASSERT_TRUE(waitUntil([&] { return !entries(LogEntry::Kind::Close, LogEntry::Dir::In, devB).empty(); }));
    // An abort sends no close frame, so there is no code to read. The relay logs 1006, the
    // WebSocket code for a connection lost without one.
    EXPECT_EQ(entries(LogEntry::Kind::Close, LogEntry::Dir::In, devB).front().code, 1006);
}

} // namespace
