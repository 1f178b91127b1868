// Local-network links inside a network namespace the test makes: a veth pair whose two ends carry the
// private addresses the nodes listen on and dial, and the relay on the namespace's loopback. Skipped
// where namespaces cannot be made.

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "zuvo_core/src/lan_link.h"
#include "zuvo_core/test/direct_support.h"
#include "zuvo_core/testsupport/netns.h"

using namespace zuvo;
using namespace zuvo::test;
using namespace std::chrono_literals;

namespace {

// va: 10.77.0.1/24, vb: 10.77.0.2/24.
bool makeVethPair(NetworkNamespace& ns) {
    // The chain stops at the first command that fails and gives false, on which the fixtures skip.
    // Both ends stay in this one namespace, so the same process can listen on either address and
    // dial it.
    return ns.sh(QStringLiteral("ip link add va type veth peer name vb")) &&
           ns.sh(QStringLiteral("ip addr add 10.77.0.1/24 dev va")) &&
           ns.sh(QStringLiteral("ip addr add 10.77.0.2/24 dev vb")) &&
           ns.sh(QStringLiteral("ip link set va up")) && ns.sh(QStringLiteral("ip link set vb up"));
}

// Counts what the links report. Tests read the two counts to see that a link was never announced,
// or that its end was not.
struct Owner : LinkOwner {
    int ready = 0, closed = 0;
    void linkMessage(Link&, const QByteArray&) override {}
    void linkReady(const std::shared_ptr<Link>&) override { ++ready; }
    void linkClosed(const std::shared_ptr<Link>&) override { ++closed; }
};

// Servers that count the connections they get and how many of them have ended.
struct Servers {
    std::vector<std::unique_ptr<QTcpServer>> servers;
    std::vector<int> accepted;
    int ended = 0;
    // Declared last, so these go first: destroying a socket that is still connected can emit
    // `disconnected`, and the handler then increments `ended`, which must still exist. The
    // handlers also capture `this`, so a Servers object must stay where it is once it listens.
    std::vector<std::unique_ptr<QTcpSocket>> sockets;

    // Each server takes a free port of its own on the same address, so the index in `accepted`
    // tells which endpoint was dialled. False at the first server that cannot listen; the earlier
    // ones stay open.
    bool listen(int count, const QHostAddress& address) {
        for (int i = 0; i < count; ++i) {
            auto server = std::make_unique<QTcpServer>();
            if (!server->listen(address)) return false;
            const int index = int(servers.size());
            accepted.push_back(0);
            QObject::connect(server.get(), &QTcpServer::newConnection, [this, index] {
                // One signal may stand for several waiting connections, so the queue is emptied
                // each time.
                while (QTcpSocket* s = servers[std::size_t(index)]->nextPendingConnection()) {
                    ++accepted[std::size_t(index)];
                    QObject::connect(s, &QTcpSocket::disconnected, [this] { ++ended; });
                    // A pending socket is a child of its server; without a parent, the unique_ptr
                    // is its only owner.
                    sockets.emplace_back(s)->setParent(nullptr);
                }
            });
            servers.push_back(std::move(server));
        }
        return true;
    }
    int total() const {
        int n = 0;
        for (int a : accepted)
            n += a;
        return n;
    }
};

// One node that no test here connects to a relay, so its address is only a filler. `ns` is the
// first member: it exists before the node and outlives it. After a skip `node` is still null,
// which TearDown accepts.
struct LanNegotiator : ::testing::Test {
    NetworkNamespace ns;
    TestHome home;
    std::unique_ptr<DirectNode> node;
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();

    void SetUp() override {
        if (!ns.error().isEmpty()) GTEST_SKIP() << ns.error().toStdString();
        if (!makeVethPair(ns)) GTEST_SKIP() << "cannot make a veth pair in the namespace";
        node = std::make_unique<DirectNode>(QUrl(QStringLiteral("ws://127.0.0.1:1")), QStringLiteral("Here"),
                                            home.sub("in"), nullptr);
        node->config->lanOn = true;
        // The servers never answer a hello, so each dial lasts this long; DirectNode's own three
        // seconds would only slow the test down.
        node->config->linkHandshake = 300ms;
    }
    void TearDown() override { node.reset(); }
    std::shared_ptr<Direct> make() {
        return std::make_shared<Direct>(node->core(), hexEncode(randomBytes(16)), QString(32, 'e'), owner,
                                        true);
    }
};

} // namespace

TEST(LanNegotiatorAlone, WithoutAPrivateAddressOrAProviderTheOptionsAreEmpty) {
    NetworkNamespace ns; // only loopback in it
    if (!ns.error().isEmpty()) GTEST_SKIP() << ns.error().toStdString();
    TestHome home;
    DirectNode node(QUrl(QStringLiteral("ws://127.0.0.1:1")), QStringLiteral("Here"), home.sub("in"),
                    nullptr);
    node.config->lanOn = true;
    auto owner = std::make_shared<Owner>();
    auto direct =
        std::make_shared<Direct>(node.core(), hexEncode(randomBytes(16)), QString(32, 'e'), owner, true);
    // The expected value is an optional that holds an empty object, not an empty optional:
    // preparing succeeds and has nothing to offer. The switch is on, so the missing address is
    // what leaves it empty.
    EXPECT_EQ(run(direct->prepare()), std::optional<Json>(Json::object()));
    EXPECT_FALSE(direct->advertisedTcp());
}

// The limit counts entries as they stand in the list, before bad ones are dropped. Twelve good and
// four bad entries fill the sixteen places, so servers 0 to 11 are dialled and 12 to 15 are not.
// If bad entries took no place, all sixteen servers would get a connection.
TEST_F(LanNegotiator, OfTwentyEndpointsTheFirstSixteenCountAndOnlyTheGoodOnesAreDialled) {
    Servers good;
    ASSERT_TRUE(good.listen(16, QHostAddress(QStringLiteral("10.77.0.2"))));
    Servers loopback;
    ASSERT_TRUE(loopback.listen(1, QHostAddress::LocalHost));
    auto endpoint = [&](int i) {
        return ss(hostPortText(QHostAddress(QStringLiteral("10.77.0.2")),
                               good.servers[std::size_t(i)]->serverPort()));
    };
    Json tcp = Json::array();
    for (int i = 0; i < 12; ++i) {
        tcp.push_back(endpoint(i));
        // Entry 4 is well formed and has a live server behind it, so a dial would show in
        // `loopback.total()`; only the kind of address speaks against it.
        if (i == 2) tcp.push_back(ss(QStringLiteral("127.0.0.1:%1").arg(loopback.servers[0]->serverPort())));
        if (i == 5) tcp.push_back("10.77.0.2"); // no port
        // Entry 11 is a number instead of a text: it must be passed over without ending the
        // reading of the list.
        if (i == 7) tcp.push_back(42);
        if (i == 9) tcp.push_back("8.8.8.8:443"); // not private
    }
    for (int i = 12; i < 16; ++i) // entries 17 to 20
        tcp.push_back(endpoint(i));
    ASSERT_EQ(tcp.size(), 20u);
    Json peer = Json::object();
    peer["tcp"] = tcp;

    auto direct = make();
    ASSERT_TRUE(run(direct->prepare()));
    direct->start(peer);
    // Every dial reaches its server; the handshakes then time out (nobody answers them) and end.
    ASSERT_TRUE(waitUntil([&] { return good.total() == 12 && good.ended == 12; }));
    // Gives late events a chance to run, so that a surplus connection would still show in the
    // counts below.
    drainEvents();
    EXPECT_EQ(good.total(), 12);
    // Checked per server, since a total of twelve could also come from one endpoint dialled twice
    // and another left out.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(good.accepted[std::size_t(i)], i < 12 ? 1 : 0) << i;
    EXPECT_EQ(loopback.total(), 0);
    EXPECT_EQ(owner->ready, 0);
    run(direct->closeAll());
}

TEST_F(LanNegotiator, CloseAllWhileADialWaitsLeavesTheOwnerUntold) {
    Servers good;
    ASSERT_TRUE(good.listen(1, QHostAddress(QStringLiteral("10.77.0.2"))));
    Json peer = Json::object();
    peer["tcp"] = Json::array(
        {ss(hostPortText(QHostAddress(QStringLiteral("10.77.0.2")), good.servers[0]->serverPort()))});
    auto direct = make();
    ASSERT_TRUE(run(direct->prepare()));
    direct->start(peer);
    // Follows `start` directly, with no wait for the connection or the handshake in between.
    run(direct->closeAll());
    // The connection the system made for the dial is destroyed.
    ASSERT_TRUE(waitUntil([&] { return good.total() == good.ended; }));
    drainEvents();
    EXPECT_EQ(owner->ready, 0);
    EXPECT_EQ(owner->closed, 0);
}

// ---- Two nodes ----

namespace {

// The base, with its relay, is constructed before `ns`, but the relay listens only in `start`,
// when the namespace is there. At the end `ns` and `home` would go before the base's nodes, so
// TearDown has to stop the nodes first.
struct LanTransfers : ::testing::Test, TwoDirectNodes {
    NetworkNamespace ns;
    TestHome home;
    void SetUp() override {
        if (!ns.error().isEmpty()) GTEST_SKIP() << ns.error().toStdString();
        if (!makeVethPair(ns)) GTEST_SKIP() << "cannot make a veth pair in the namespace";
        // Without the hub the nodes have no peer-to-peer provider, so a direct path can only be
        // the local network.
        ASSERT_TRUE(start(home, false));
        sender->config->lanOn = receiver->config->lanOn = true;
        // The link comes up within this wait even on a loaded machine, so the first chunk takes it.
        sender->config->lanWait = 10s;
    }
    void TearDown() override { stop(); }

    // A link to the sender's listener, dialled as the receiver would, with its handshake run.
    std::shared_ptr<Link> dialSender(const QString& endpoint, const QString& transferId) {
        // Null when the endpoint cannot be read or the connection fails. Otherwise the link is
        // returned whatever the handshake gave, so it may already be closed.
        const auto hostPort = parseHostPort(endpoint);
        if (!hostPort) return nullptr;
        auto* socket = new QTcpSocket;
        socket->connectToHost(hostPort->first, hostPort->second);
        if (!socket->waitForConnected(scaledMs(5s))) {
            // No pipe has the socket yet, so it is deleted here.
            delete socket;
            return nullptr;
        }
        auto link =
            std::make_shared<Link>(LinkKind::lan, std::make_shared<SocketPipe>(socket),
                                   GroupKeys::derive(kDirectSecret).controlKey(), hexDecode(receiver->id()));
        // The sender may close the link before its answer to the hello is out: either way it ends.
        run(link->runDialer(hexDecode(sender->id()), transferId));
        return link;
    }
};

} // namespace

TEST_F(LanTransfers, TwentyMegabytesEndOnTheLocalNetworkWithTheRelaySocketsGone) {
    const QByteArray content = patternBytes(20 * 1024 * 1024, 8);
    auto gate = std::make_shared<Gate>();
    // The stream cuts its blocks to end exactly at the gate, so `bytesDone` comes to rest at
    // 4,194,304 and the transfer stays unfinished while the relay's sockets are cut.
    gate->stopAt(4 * 1024 * 1024);
    auto t = send(gatedFile("big.bin", std::make_shared<QByteArray>(content), gate));
    ASSERT_TRUE(waitUntil([&] {
        return t->path() == TransferPath::lan && incoming() &&
               incoming()->progress().bytesDone == 4 * 1024 * 1024;
    }));
    EXPECT_EQ(incoming()->path(), TransferPath::lan);
    ASSERT_TRUE(relay.abortDevice(group, sender->id()));
    ASSERT_TRUE(relay.abortDevice(group, receiver->id()));
    // The gate opens only after the sender has noticed the loss, with 16 MiB still to go.
    ASSERT_TRUE(waitUntil([&] { return sender->node->status() != ConnectionStatus::online; }));
    gate->open();

    const auto result = resultOf(t);
    ASSERT_TRUE(result && result->succeeded);
    ASSERT_TRUE(resultOf(incoming()) && incoming()->result().value().succeeded);
    EXPECT_EQ(t->path(), TransferPath::lan);
    // Compared inside EXPECT_TRUE, so a mismatch does not print both contents.
    EXPECT_TRUE(readWhole(incoming()->result().value().paths.front()) == content);
    // The link was up before the first chunk: the relay carried no data at all, and no "direct.use".
    EXPECT_EQ(record.dataFrames, 0);
    EXPECT_EQ(record.dataWhileDirect, 0);
    EXPECT_EQ(record.first(record.fromSender, "direct.use"), std::nullopt);
    ASSERT_TRUE(record.first(record.fromSender, "offer"));
    EXPECT_TRUE(record.first(record.fromSender, "offer")->at("direct").contains("tcp"));
}

TEST_F(LanTransfers, ALostLinkReturnsToTheRelayAndALaterLinkIsClosed) {
    const QByteArray content = patternBytes(12 * 1024 * 1024 + 3, 9);
    auto gate = std::make_shared<Gate>();
    gate->stopAt(4 * 1024 * 1024);
    auto t = send(gatedFile("lost.bin", std::make_shared<QByteArray>(content), gate));
    ASSERT_TRUE(waitUntil([&] {
        return t->path() == TransferPath::lan && incoming() &&
               incoming()->progress().bytesDone == 4 * 1024 * 1024;
    }));
    // Every connection between the two addresses is killed, as a network that went away would.
    ASSERT_TRUE(ns.sh(QStringLiteral("ss -K dst 10.77.0.0/24")));
    // The gate is still shut, so both sides must change path because of the lost link and not
    // because new data failed to go out. The relay's connections run over loopback, which the kill
    // does not match.
    ASSERT_TRUE(waitUntil([&] { return t->path() == TransferPath::relay; }));
    ASSERT_TRUE(waitUntil([&] { return incoming()->path() == TransferPath::relay; }));

    // A link that comes up later in this attempt is closed by the sender.
    const Json offer = *record.first(record.fromSender, "offer");
    // The sender's listener must still take connections after the first link is lost: `dialSender`
    // gives null if it does not.
    const QString endpoint = qs(offer["direct"]["tcp"][0].get<std::string>());
    auto late = dialSender(endpoint, t->id());
    ASSERT_TRUE(late);
    // The transfer is held at the gate, so its end cannot be what closes this link.
    ASSERT_TRUE(waitUntil([&] { return late->isClosed(); }));

    gate->open();
    const auto result = resultOf(t);
    ASSERT_TRUE(result && result->succeeded);
    EXPECT_EQ(t->path(), TransferPath::relay);
    ASSERT_TRUE(resultOf(incoming()) && incoming()->result().value().succeeded);
    EXPECT_TRUE(readWhole(incoming()->result().value().paths.front()) == content);
    // At least 12,582,915 - 4,194,304 = 8,388,611 bytes were left when the link went, and they had
    // only the relay to travel by.
    EXPECT_GT(record.dataFrames, 0);
}

TEST_F(LanTransfers, AnAcceptWithoutOptionsClosesTheSendersListener) {
    // The sender's switches stay on, so its offer still carries endpoints; only the answer comes
    // without any.
    receiver->config->directOn = false;
    const QByteArray content = patternBytes(kChunkSize, 10);
    auto gate = std::make_shared<Gate>();
    // At 0 the first read already waits: the transfer reaches `transferring` with no byte read and
    // cannot finish before the probe, so the closed listener is not just the result of a finished
    // transfer.
    gate->stopAt(0);
    auto t = send(gatedFile("plain.bin", std::make_shared<QByteArray>(content), gate));
    ASSERT_TRUE(waitUntil([&] { return t->progress().state == TransferState::transferring; }));
    const Json offer = *record.first(record.fromSender, "offer");
    ASSERT_TRUE(offer["direct"].contains("tcp"));
    const auto endpoint = parseHostPort(offer["direct"]["tcp"][0]);
    ASSERT_TRUE(endpoint);
    QTcpSocket probe;
    probe.connectToHost(endpoint->first, endpoint->second);
    EXPECT_FALSE(probe.waitForConnected(3000));
    gate->open();
    const auto result = resultOf(t);
    ASSERT_TRUE(result && result->succeeded);
    EXPECT_EQ(t->path(), TransferPath::relay);
}
