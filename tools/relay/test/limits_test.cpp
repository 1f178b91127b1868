// The relay's limits against clients that break the rules: unmasked frames, oversized or unfinished
// messages, ambiguous queries and request heads that never end.

#include <QTcpSocket>

#include "tools/relay/relay_socket.h"
#include "tools/relay/test/relay_test_support.h"
#include "zuvo_core/src/ws_frame.h"
#include "zuvo_core/testsupport/raw_websocket.h"

using namespace zuvo::relay;
using namespace zuvo::relay::test;
namespace ws = zuvo::ws;

namespace {

// A raw socket on the group endpoint of `kGroup`.
class RawSocket : public zuvo::test::RawWebSocket {
public:
    bool open(const RelayServer& relay, const QString& device, const QString& group = kGroup) {
        return RawWebSocket::open(relay.port(), groupTarget("", group, device),
                                  {{"Authorization", "Bearer " + relayToken('t')}});
    }
};

// After each hostile client, a well-behaved pair still meets and exchanges a binary through the relay.
void expectNormalTraffic(RelayServer& relay, qsizetype size = 300'000) {
    Client a, b;
    ASSERT_TRUE(a.openGroup(relay, kGroup, kDevA, relayToken('t')));
    ASSERT_TRUE(b.openGroup(relay, kGroup, kDevB, relayToken('t')));
    const QByteArray payload = QByteArray(size, 'x') + "end";
    a.sendTo(kDevB, payload);
    ASSERT_TRUE(b.waitForBinaries(1));
    EXPECT_EQ(b.binaries().front().mid(16), payload);
    EXPECT_EQ(envelopeId(b.binaries().front()), kDevA);
}

TEST(RelayLimitsTest, HostileFramesCloseTheSocketWithTheirCode) {
    struct Case {
        const char* name;
        std::function<void(RawSocket&)> act;
        int code;
    };
    const QByteArray kib(1024, 'k');
    const std::vector<Case> cases = {
        {"unmasked frame", [](RawSocket& s) { s.send(true, ws::kPing, "hi", false); }, 1002},
        {"reserved bit", [](RawSocket& s) { s.send(true, ws::kBinary, "hi", true, 0x40); }, 1002},
        {"message over the cap, in fragments",
         [&](RawSocket& s) {
             for (int i = 0; i < 6; ++i)
                 s.send(false, i == 0 ? ws::kBinary : ws::kContinuation, kib);
         },
         1009},
        {"message over the cap, one frame announced",
         [](RawSocket& s) {
             unsigned char head[ws::kMaxHeaderSize];
             static const unsigned char key[4] = {1, 2, 3, 4};
             const qsizetype n = ws::writeHeader(head, true, ws::kBinary, quint64(60) << 20, key);
             s.tcp.write(reinterpret_cast<const char*>(head), n);
         },
         1009},
        {"text that is not UTF-8", [](RawSocket& s) { s.send(true, ws::kText, "{\"t\":\"\xC3\x28\"}"); },
         1007},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayServer relay;
        relay.settings().maxMessage = 5 * 1024;
        ASSERT_TRUE(relay.listen());
        RawSocket s;
        ASSERT_TRUE(s.open(relay, kDevA));
        ASSERT_TRUE(waitUntil([&] { return relay.online(kGroup).size() == 1; }));
        c.act(s);
        EXPECT_EQ(s.waitForClose(), c.code);
        EXPECT_EQ(s.pongs, 0);
        EXPECT_TRUE(waitUntil([&] { return s.ended; })) << "the relay ends the connection";
        ASSERT_TRUE(waitUntil([&] { return relay.online(kGroup).isEmpty(); }));
        expectNormalTraffic(relay, 4000);
    }
}

// A text is at most what the longest kind a device sends needs (a roster put of the roster limit, with
// a margin): one announced longer closes the socket with 1009 before its bytes are read, on the group
// and the pairing endpoint alike, whether it comes in one frame or many. Binary messages keep the
// message bound, and a roster put over the roster limit but under the text bound is answered.
TEST(RelayLimitsTest, TextsPastTheirLongestKindCloseBeforeTheyAreRead) {
    RelayServer relay;
    relay.settings().rosterLimit = 1024;
    const qint64 cap = relay.settings().maxText();
    ASSERT_TRUE(relay.listen());
    // Only the header of a text longer than any the relay would take: the relay never waits for it.
    const auto announce = [](RawSocket& s, quint64 length) {
        unsigned char head[ws::kMaxHeaderSize];
        static const unsigned char key[4] = {1, 2, 3, 4};
        const qsizetype n = ws::writeHeader(head, true, ws::kText, length, key);
        s.tcp.write(reinterpret_cast<const char*>(head), n);
    };
    struct Case {
        const char* name;
        bool room;
        std::function<void(RawSocket&)> act;
    };
    const std::vector<Case> cases = {
        {"group text announced one byte too long", false,
         [&](RawSocket& s) { announce(s, quint64(cap) + 1); }},
        {"group text of 8 MiB announced", false, [&](RawSocket& s) { announce(s, quint64(8) << 20); }},
        {"group text in fragments", false,
         [&](RawSocket& s) {
             const QByteArray kib(1024, 'k');
             for (qint64 sent = 0; sent <= cap; sent += kib.size())
                 s.send(false, sent == 0 ? ws::kText : ws::kContinuation, kib);
         }},
        {"pairing room text announced", true, [&](RawSocket& s) { announce(s, quint64(cap) + 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocket s;
        if (c.room)
            ASSERT_TRUE(s.RawWebSocket::open(relay.port(), "/j/" + hexId('d').toLatin1()));
        else
            ASSERT_TRUE(s.open(relay, kDevA));
        ASSERT_TRUE(waitUntil(
            [&] { return c.room ? relay.roomSockets(hexId('d')) == 1 : relay.online(kGroup).size() == 1; }));
        c.act(s);
        EXPECT_EQ(s.waitForClose(), 1009);
        if (!c.room) {
            ASSERT_TRUE(waitUntil([&] { return relay.online(kGroup).isEmpty(); }));
        }
        relay.expireRoom(hexId('d'));
    }

    RawSocket s;
    ASSERT_TRUE(s.open(relay, kDevA));
    s.send(true, ws::kText,
           QByteArray::fromStdString(
               Json{{"t", "roster.put"}, {"ver", 1}, {"blob", std::string(1025, 'r')}}.dump()));
    s.send(true, ws::kText, "ping");
    ASSERT_TRUE(waitUntil([&] {
        s.readEvents();
        return s.texts.size() >= 3; // hello, the error, pong
    }));
    EXPECT_EQ(s.texts[1], R"({"t":"error","code":"too_large"})");
    EXPECT_EQ(s.texts[2], "pong");
    expectNormalTraffic(relay, qsizetype(cap) * 4);
}

TEST(RelayLimitsTest, UnfinishedMessagesShareOneMemoryBound) {
    RelayServer relay;
    relay.settings().memoryLimit = 100 * 1024;
    ASSERT_TRUE(relay.listen());
    // Two unfinished messages of 40 KiB in two groups fit; the third group's frame would pass the bound,
    // and its socket would then hold as much as any other: it is the one refused.
    std::vector<std::unique_ptr<RawSocket>> sockets;
    for (int i = 0; i < 3; ++i) {
        auto s = std::make_unique<RawSocket>();
        const QString group = i == 0 ? kGroup : hexId('e', i);
        ASSERT_TRUE(s->open(relay, hexId('c', i), group));
        s->send(false, ws::kBinary, QByteArray::fromHex(kDevA.toLatin1()) + QByteArray(40 * 1024 - 16, 'u'));
        sockets.push_back(std::move(s));
        ASSERT_TRUE(waitUntil([&] { return relay.online(group).size() == 1 || sockets.back()->ended; }));
    }
    EXPECT_EQ(sockets[2]->waitForClose(), 1008);
    // The first two stay open, and a finished message frees its bytes for others.
    sockets[0]->readEvents();
    sockets[1]->readEvents();
    EXPECT_EQ(sockets[0]->closeCode, -1);
    EXPECT_EQ(sockets[1]->closeCode, -1);
    sockets[0]->send(true, ws::kContinuation, "tail");
    // Nobody is there to take it.
    EXPECT_TRUE(waitUntil([&] {
        sockets[0]->readEvents();
        return !sockets[0]->texts.isEmpty() && sockets[0]->texts.back().contains("offline");
    }));
    expectNormalTraffic(relay, 30'000);
}

// A device sends to a device that never reads until the relay stops reading from it; other groups
// then fill the memory bound, and the stalled pair, holding the most, is let go to make room. The
// sender, with its own bytes still on the way to the relay, hears why: 1008, not a broken connection.
TEST(RelayLimitsTest, ASenderLetGoToMakeRoomHearsWhyWhileItIsStillSending) {
    constexpr qint64 kMiB = 1024 * 1024;
    RelayServer relay;
    relay.settings().memoryLimit = 4 * kMiB;
    relay.settings().backlogLimit = kMiB;
    ASSERT_TRUE(relay.listen());
    const qint64& held = relay.memoryBudget().held;

    RawSocket reader, sender;
    ASSERT_TRUE(reader.open(relay, kDevB));
    reader.tcp.setReadBufferSize(64 * 1024); // takes what fits and then reads nothing more
    ASSERT_TRUE(sender.open(relay, kDevA));
    const QByteArray message = QByteArray::fromHex(kDevB.toLatin1()) + QByteArray(64 * 1024, 's');
    for (int i = 0; i < 1024; ++i)
        sender.send(true, ws::kBinary, message);
    // The reader's backlog passed the bound for slow readers: the relay waits with reading the rest.
    ASSERT_TRUE(waitUntil([&] { return held > kMiB; }));
    zuvo::test::spinFor(std::chrono::milliseconds(100));
    ASSERT_LT(held, 2 * kMiB);
    ASSERT_GT(sender.tcp.bytesToWrite(), 0);

    // Four other groups each hold an unfinished message of a little less than the stalled pair; the
    // fourth passes the bound.
    std::vector<std::unique_ptr<RawSocket>> others;
    for (int i = 0; i < 4; ++i) {
        auto s = std::make_unique<RawSocket>();
        const QString group = hexId('e', i);
        ASSERT_TRUE(s->open(relay, kDevA, group));
        const qint64 before = held;
        s->send(false, ws::kBinary, QByteArray::fromHex(kDevB.toLatin1()) + QByteArray(950 * 1024, 'o'));
        ASSERT_TRUE(waitUntil([&] { return held != before; })) << i;
        others.push_back(std::move(s));
    }
    EXPECT_EQ(sender.waitForClose(), 1008);
    EXPECT_TRUE(waitUntil([&] { return sender.ended; })) << "the relay ends the connection";
    for (const auto& s : others) {
        s->readEvents();
        EXPECT_EQ(s->closeCode, -1) << "a group that holds less was let go";
    }
    expectNormalTraffic(relay);
}

TEST(RelayLimitsTest, RequestsTheRelayRefusesOrDrops) {
    RelayServer relay;
    relay.settings().headTimeout = std::chrono::milliseconds(200);
    ASSERT_TRUE(relay.listen());
    const QList<std::pair<QByteArray, QByteArray>> auth = {{"Authorization", "Bearer " + relayToken('t')}};

    // A repeated query parameter: which value counts must not depend on how the query is read.
    for (const QByteArray& query : {"?d=" + kDevA.toLatin1() + "&d=" + kDevB.toLatin1() + "&v=1",
                                    "?d=" + kDevA.toLatin1() + "&v=1&v=1"}) {
        SCOPED_TRACE(query.toStdString());
        EXPECT_EQ(rawUpgrade(relay, "/g/" + kGroup.toLatin1() + query, auth).status, 400);
    }
    EXPECT_EQ(rawUpgrade(relay, "/j/" + hexId('c').toLatin1() + "?x=1&x=2").status, 400);

    // A head that never ends is dropped without an answer once its time is up.
    QTcpSocket slow;
    bool closed = false;
    QObject::connect(&slow, &QTcpSocket::disconnected, [&] { closed = true; });
    slow.connectToHost(QHostAddress::LocalHost, relay.port());
    slow.write("GET /g/");
    EXPECT_TRUE(waitUntil([&] { return closed; }));
    EXPECT_TRUE(slow.readAll().isEmpty());

    // A head over the size limit: 431.
    relay.settings().maxHead = 1024;
    EXPECT_EQ(rawUpgrade(relay, groupTarget("", kGroup, kDevA), {{"X-Filler", QByteArray(2000, 'f')}}).status,
              431);
    expectNormalTraffic(relay);
}

} // namespace
