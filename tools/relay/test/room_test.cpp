// Pairing rooms: two sockets, single use, "ready" to both, verbatim forwarding, expiry and leaving.

#include "tools/relay/test/relay_test_support.h"

using namespace zuvo::relay;
using namespace zuvo::relay::test;

namespace {

class RoomTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(relay.listen()); }

    RawResponse rawJoin(const QString& id) { return rawUpgrade(relay, ("/j/" + id).toLatin1()); }

    RelayServer relay;
    QString room = hexId('c');
};

TEST_F(RoomTest, TwoSocketsGetReadyAndARoomIsUsedOnce) {
    Client a, b;
    ASSERT_TRUE(a.openRoom(relay, room));
    zuvo::test::drainEvents();
    EXPECT_TRUE(a.json().empty());
    ASSERT_TRUE(b.openRoom(relay, room));
    ASSERT_TRUE(a.waitForJson("ready"));
    ASSERT_TRUE(b.waitForJson("ready"));
    EXPECT_EQ(a.texts(), QStringList({R"({"t":"ready"})"}));

    const RawResponse third = rawJoin(room);
    EXPECT_EQ(third.status, 409);
    EXPECT_EQ(third.body, R"({"code":"room_full"})");

    a.ws.close();
    ASSERT_TRUE(b.waitForEnd());
    EXPECT_EQ(b.closeCode, 1000);
    // Even with nobody left, the room never opens again.
    EXPECT_EQ(rawJoin(room).status, 409);
    EXPECT_EQ(rawJoin(hexId('C')).status, 400);
}

TEST_F(RoomTest, FramesSentBeforeReadyArriveAfterItInOrder) {
    Client a, b;
    ASSERT_TRUE(a.openRoom(relay, room));
    a.sendBinary("early-1");
    a.sendBinary("early-2");
    a.sendText("texts are not forwarded");
    ASSERT_TRUE(waitUntil([&] {
        int n = 0;
        for (const LogEntry& e : relay.log())
            n += e.kind == LogEntry::Kind::Binary && e.dir == LogEntry::Dir::In;
        return n == 2;
    }));
    ASSERT_TRUE(b.openRoom(relay, room));
    ASSERT_TRUE(b.waitForBinaries(2));
    ASSERT_EQ(b.messages.size(), 3u);
    EXPECT_EQ(b.messages[0].text, R"({"t":"ready"})");
    EXPECT_EQ(b.messages[1].bytes, "early-1");
    EXPECT_EQ(b.messages[2].bytes, "early-2");

    // After ready, both ways, verbatim (no envelope).
    const QByteArray big(300'000, 'q');
    b.sendBinary(big);
    a.sendBinary("late");
    ASSERT_TRUE(a.waitForBinaries(1));
    ASSERT_TRUE(b.waitForBinaries(3));
    EXPECT_EQ(a.binaries()[0], big);
    EXPECT_EQ(b.binaries()[2], "late");
    EXPECT_EQ(a.json().size(), 1u);
}

TEST_F(RoomTest, LeavingSideHasEverythingForwardedBeforeTheOtherIsClosed) {
    Client a, b;
    ASSERT_TRUE(a.openRoom(relay, room));
    ASSERT_TRUE(b.openRoom(relay, room));
    ASSERT_TRUE(b.waitForJson("ready"));
    for (int i = 0; i < 10; ++i)
        a.sendBinary(QByteArray(70'000, char('0' + i)));
    a.ws.close();
    ASSERT_TRUE(b.waitForEnd());
    EXPECT_EQ(b.binaries().size(), 10u);
    EXPECT_EQ(b.binaries().back(), QByteArray(70'000, '9'));
    EXPECT_EQ(b.closeCode, 1000);
}

TEST_F(RoomTest, ExpirySaysByeAndClosesWith4004) {
    relay.settings().roomLifetime = std::chrono::milliseconds(100);
    Client a;
    ASSERT_TRUE(a.openRoom(relay, room));
    ASSERT_TRUE(a.waitForEnd());
    EXPECT_EQ(a.json().back().dump(), R"({"t":"bye","code":"expired"})");
    EXPECT_EQ(a.closeCode, 4004);
    // Its lifetime is over, so the relay no longer remembers it: the identifier opens a new room.
    EXPECT_EQ(rawJoin(room).status, 101);

    // The hook does the same at once, to both sides.
    relay.settings().roomLifetime = std::chrono::seconds(600);
    const QString other = hexId('d');
    Client b, c;
    ASSERT_TRUE(b.openRoom(relay, other));
    ASSERT_TRUE(c.openRoom(relay, other));
    ASSERT_TRUE(c.waitForJson("ready"));
    EXPECT_TRUE(relay.expireRoom(other));
    for (Client* x : {&b, &c}) {
        ASSERT_TRUE(x->waitForEnd());
        EXPECT_EQ(x->json("bye").size(), 1u);
        EXPECT_EQ(x->closeCode, 4004);
    }
    // Within its lifetime a used room stays closed.
    EXPECT_EQ(rawJoin(other).status, 409);
}

TEST_F(RoomTest, OpenRoomsAreBoundedAndAFullRelayIsBusy) {
    relay.settings().maxRooms = 2;
    Client a, b;
    ASSERT_TRUE(a.openRoom(relay, hexId('c', 1)));
    ASSERT_TRUE(b.openRoom(relay, hexId('c', 2)));
    const RawResponse busy = rawJoin(hexId('c', 3));
    EXPECT_EQ(busy.status, 503);
    EXPECT_TRUE(busy.head.startsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_EQ(busy.body, R"({"code":"busy"})");
    // A room already open still takes its second side.
    Client partner;
    ASSERT_TRUE(partner.openRoom(relay, hexId('c', 1)));
    ASSERT_TRUE(partner.waitForJson("ready"));
    // Once a room is used up it no longer counts, though it stays closed to newcomers.
    partner.ws.close();
    ASSERT_TRUE(a.waitForEnd());
    EXPECT_EQ(rawJoin(hexId('c', 1)).status, 409);
    Client c;
    EXPECT_TRUE(c.openRoom(relay, hexId('c', 3)));
}

TEST_F(RoomTest, ASideIsNotReadFromPastWhatARoomKeepsBeforeReady) {
    Client a;
    ASSERT_TRUE(a.openRoom(relay, room));
    // 512 KiB in 16 KiB messages: the relay keeps the first 64 KiB or so and then stops reading.
    for (int i = 0; i < 32; ++i)
        a.sendBinary(QByteArray(16 * 1024, char('a' + i)));
    const auto kept = [&] {
        int n = 0;
        for (const LogEntry& e : relay.log())
            n += e.kind == LogEntry::Kind::Binary && e.dir == LogEntry::Dir::In;
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return kept() >= 4; }));
    zuvo::test::drainEvents();
    EXPECT_LT(kept(), 8);
    // With a partner the side is read again, and everything arrives in order.
    Client b;
    ASSERT_TRUE(b.openRoom(relay, room));
    ASSERT_TRUE(b.waitForBinaries(32));
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(b.binaries()[size_t(i)], QByteArray(16 * 1024, char('a' + i)));

    // One message larger than a room keeps before "ready" closes its socket with 1008.
    Client c;
    ASSERT_TRUE(c.openRoom(relay, hexId('d')));
    c.sendBinary(QByteArray(1024 * 1024 + 1, 'x'));
    ASSERT_TRUE(c.waitForEnd());
    EXPECT_EQ(c.closeCode, 1008);
}

TEST_F(RoomTest, RoomHooksInjectAndClose) {
    Client a, b;
    ASSERT_TRUE(a.openRoom(relay, room));
    ASSERT_TRUE(b.openRoom(relay, room));
    ASSERT_TRUE(a.waitForJson("ready"));
    EXPECT_EQ(relay.roomSockets(room), 2);
    EXPECT_TRUE(relay.sendTextToRoom(room, 1, R"({"t":"bye","code":"expired"})"));
    EXPECT_TRUE(relay.sendBinaryToRoom(room, 0, "raw"));
    ASSERT_TRUE(b.waitForJson("bye"));
    ASSERT_TRUE(a.waitForBinaries(1));
    EXPECT_TRUE(relay.closeRoomSide(room, 0, 4004));
    ASSERT_TRUE(a.waitForEnd());
    EXPECT_EQ(a.closeCode, 4004);
    ASSERT_TRUE(b.waitForEnd());
    EXPECT_EQ(b.closeCode, 1000);
}

} // namespace
