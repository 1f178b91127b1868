// The local-network pieces: private addresses, endpoint texts, the listener (inside a network namespace
// made by the test, so this machine's own interfaces are never used) and links over real TCP sockets.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/lan_link.h"
#include "zuvo_core/testsupport/netns.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace zuvo::test;
using namespace std::chrono_literals;

namespace {

TEST(PrivateAddress, Table) {
    struct Case {
        const char* address;
        bool isPrivate;
    };
    const Case cases[] = {
        {"10.0.0.1", true},         {"10.255.255.255", true},
        {"9.255.255.255", false},   {"172.15.0.1", false},
        {"172.16.0.1", true},       {"172.31.255.255", true},
        {"172.32.0.1", false},      {"192.168.0.1", true},
        {"192.169.0.1", false},     {"100.63.255.255", false},
        {"100.64.0.1", true},       {"100.127.0.1", true},
        {"100.128.0.1", false},     {"127.0.0.1", false},
        {"169.254.1.1", false},     {"8.8.8.8", false},
        {"fc00::1", true},          {"fd12::1", true},
        {"fdff:ffff::1", true},     {"fe00::1", false},
        {"fe80::1", false},         {"::1", false},
        {"::ffff:10.0.0.1", false}, {"2001:db8::1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const QHostAddress address(QString::fromLatin1(c.address));
        ASSERT_FALSE(address.isNull());
        EXPECT_EQ(isPrivateAddress(address), c.isPrivate);
    }
    EXPECT_FALSE(isPrivateAddress(QHostAddress()));
}

TEST(HostPort, Table) {
    struct Case {
        QString text;
        const char* host; // none when refused
        quint16 port;
    };
    const Case cases[] = {
        {"10.0.0.5:8080", "10.0.0.5", 8080},
        {"[fd00::1]:443", "fd00::1", 443},
        {"192.168.1.20:1", "192.168.1.20", 1},
        {"192.168.1.20:65535", "192.168.1.20", 65535},
        {"fd00::1:443", nullptr, 0},   // several colons, no brackets
        {"[10.0.0.5]:80", nullptr, 0}, // brackets around IPv4
        {"fd00::1", nullptr, 0},
        {"[fd00::1]443", nullptr, 0},
        {"[fd00::1]:", nullptr, 0}, // empty port
        {":8080", nullptr, 0},      // starts with the colon
        {"10.0.0.5:", nullptr, 0},
        {"10.0.0.5:0", nullptr, 0},
        {"10.0.0.5:65536", nullptr, 0},
        {"10.0.0.5:+80", nullptr, 0},
        {"10.0.0.5:8o", nullptr, 0},
        {"10.5:80", nullptr, 0},         // shortened IPv4 form
        {"router.local:80", nullptr, 0}, // a host name
        {"10.0.0.5:80:1", nullptr, 0},
        {"", nullptr, 0},
        {QStringLiteral("1") + QString(63, u'0'), nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const auto parsed = parseHostPort(c.text);
        if (!c.host) {
            EXPECT_FALSE(parsed);
            continue;
        }
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->first, QHostAddress(QString::fromLatin1(c.host)));
        EXPECT_EQ(parsed->second, c.port);
        EXPECT_EQ(hostPortText(parsed->first, parsed->second), c.text); // the text a peer would send
    }
    // Length: 64 characters are read, 65 are not.
    const QString host = QStringLiteral("[fd00:1111:2222:3333:4444:5555:6666:7777]:");
    const QString at64 = host + QString(64 - host.size() - 3, u'0') + QStringLiteral("443");
    ASSERT_EQ(at64.size(), 64);
    EXPECT_TRUE(parseHostPort(at64));
    EXPECT_FALSE(parseHostPort(at64 + QStringLiteral("0")));
    // A JSON value must be a text.
    EXPECT_TRUE(parseHostPort(Json("10.0.0.5:8080")));
    EXPECT_FALSE(parseHostPort(Json(8080)));
    EXPECT_FALSE(parseHostPort(Json(nullptr)));
}

// ---- Links over TCP on loopback ------------------------------------------------------------------------

struct TcpPair {
    QTcpServer server;
    QTcpSocket* client = new QTcpSocket;
    QTcpSocket* accepted = nullptr;
    TcpPair() {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
        client->connectToHost(QHostAddress::LocalHost, server.serverPort());
        EXPECT_TRUE(waitUntil([&] {
            if (!accepted && server.hasPendingConnections()) accepted = server.nextPendingConnection();
            return accepted && client->state() == QAbstractSocket::ConnectedState;
        }));
    }
};

template <typename T> std::shared_ptr<std::optional<T>> start(QCoro::Task<T> task) {
    auto result = std::make_shared<std::optional<T>>();
    spawn(
        [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> out) -> QCoro::Task<void> {
            *out = co_await std::move(t);
        }(std::move(task), result),
        "test task");
    return result;
}

// Two links over loopback TCP, through the handshake. `frame` builds the dialer's raw frame bytes.
struct ReadyTcpLinks {
    QByteArray key = GroupKeys::derive(randomBytes(32)).controlKey();
    QByteArray a = randomBytes(16), b = randomBytes(16);
    TcpPair tcp;
    std::shared_ptr<SocketPipe> dialerPipe = std::make_shared<SocketPipe>(tcp.client);
    std::shared_ptr<SocketPipe> listenerPipe = std::make_shared<SocketPipe>(tcp.accepted);
    std::shared_ptr<Link> dialer = std::make_shared<Link>(LinkKind::lan, dialerPipe, key, a);
    std::shared_ptr<Link> listener = std::make_shared<Link>(LinkKind::lan, listenerPipe, key, b);
    std::shared_ptr<std::optional<bool>> dialed, listened; // the two handshakes' results
    ReadyTcpLinks() {
        const QString transfer = hexEncode(randomBytes(16));
        listened =
            start(listener->runListener([=](const QString& id, const QString&) { return id == transfer; }));
        dialed = start(dialer->runDialer(b, transfer));
        EXPECT_TRUE(waitUntil([&] { return dialed->has_value() && listened->has_value(); }));
        EXPECT_TRUE(dialed->value_or(false) && listened->value_or(false));
    }
    QByteArray frame(const QByteArray& payload) const {
        QByteArray out(4, Qt::Uninitialized);
        qToBigEndian<quint32>(quint32(a.size() + payload.size()), out.data());
        return out + a + payload;
    }
};

TEST(SocketLink, HandshakeFramesFlushAndCloseOverTcp) {
    ReadyTcpLinks links;
    EXPECT_TRUE(links.dialerPipe->socket()->socketOption(QAbstractSocket::LowDelayOption).toInt() != 0);
    ASSERT_TRUE(links.dialed->has_value() && links.listened->has_value());
    ASSERT_EQ(**links.dialed, true);
    ASSERT_EQ(**links.listened, true);

    // Large frames travel without copies (shared with the socket's queue on the way out, with the read
    // chunk on the way in): each must still arrive whole and in order, and a receiver that writes into
    // what it got must not change what it got before or gets next.
    QList<QByteArray> received;
    links.listener->setOnMessage([&](Link&, const QByteArray& m) {
        received.append(m);
        QByteArray scratch = m;
        if (!scratch.isEmpty()) scratch[0] = char(~scratch[0]);
    });
    QList<QByteArray> sent;
    for (const qsizetype size : {262'184, 262'184, 100, 16'384, 16'383, 262'184, 1'000'000, 262'183})
        sent.append(randomBytes(size));
    for (const QByteArray& payload : sent)
        ASSERT_TRUE(links.dialer->send(payload));
    run(links.dialer->flush());
    EXPECT_EQ(links.dialerPipe->socket()->bytesToWrite(), 0);
    ASSERT_TRUE(waitUntil([&] { return received.size() == sent.size(); }));
    EXPECT_EQ(received, sent);

    // Closing one end closes the other: its input ends.
    run(links.dialer->close());
    ASSERT_TRUE(waitUntil([&] { return links.listener->isClosed(); }));
    EXPECT_THROW(links.listenerPipe->add("x"), StateError);
}

// A frame goes to the system in one call when nothing is queued, and the system may take only part of it
// (full buffers): the rest is queued from where the system stopped. With a small send buffer every
// large frame is cut so, whether the queue was empty (a flush between frames) or not (frames in a burst).
TEST(SocketLink, FramesTheSystemTakesInPartArriveWholeAndInOrder) {
    ReadyTcpLinks links;
    QTcpSocket* socket = links.dialerPipe->socket();
    // On loopback the sender's buffer empties as fast as it fills: the receiver's buffer is what stops it.
    socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 32 * 1024);
    links.listenerPipe->socket()->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 32 * 1024);
    QList<QByteArray> received;
    links.listener->setOnMessage([&](Link&, const QByteArray& m) { received.append(m); });
    QList<QByteArray> sent;
    for (const qsizetype size : {262'184, 100, 700'000, 16'384, 262'184})
        sent.append(randomBytes(size));
    for (const QByteArray& payload : sent) {
        ASSERT_TRUE(links.dialer->send(payload));
        if (payload.size() > 100'000) {
            EXPECT_GT(socket->bytesToWrite(), 0);
        }
        run(links.dialer->flush());
    }
    for (const QByteArray& payload : sent)
        ASSERT_TRUE(links.dialer->send(payload));
    EXPECT_GT(socket->bytesToWrite(), 0);
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2 * sent.size(); }));
    EXPECT_EQ(received, sent + sent);
}

// Small frames in a row (the acknowledgements that come back while data flows the other way) are read
// several at a time, large ones each in one piece: every switch between the two ways of reading, in
// both directions and in a burst, still hands over each frame once, whole and in order, and a small
// frame that comes last, with nothing behind it, is not held back waiting for more.
TEST(SocketLink, SmallAndLargeFramesInAnyMixArriveWholeAndInOrder) {
    ReadyTcpLinks links;
    QList<QByteArray> received;
    links.listener->setOnMessage([&](Link&, const QByteArray& m) { received.append(m); });
    QList<QByteArray> sent;
    const auto small = [&](int n) {
        for (int i = 0; i < n; ++i)
            sent.append(randomBytes(40 + i % 90));
    };
    small(300);
    sent.append(randomBytes(262'184));
    small(1);
    sent.append(randomBytes(262'184));
    sent.append(randomBytes(16'383)); // just under what is read in one piece
    sent.append(randomBytes(16'384));
    small(50);
    sent.append(randomBytes(700'000));
    small(3);
    for (const QByteArray& payload : sent)
        ASSERT_TRUE(links.dialer->send(payload));
    ASSERT_TRUE(waitUntil([&] { return received.size() == sent.size(); }));
    EXPECT_EQ(received, sent);
    // The same, one frame at a time: each is there before the next is sent.
    received.clear();
    for (const QByteArray& payload : sent) {
        ASSERT_TRUE(links.dialer->send(payload));
        const qsizetype before = received.size();
        ASSERT_TRUE(waitUntil([&] { return received.size() == before + 1; }))
            << "frame of " << payload.size();
    }
    EXPECT_EQ(received, sent);
}

// The side that ends a transfer writes its last frame (a cancel) and closes at once, while the data the
// peer keeps sending is still unread in its socket. The peer must still get that frame: closing such a
// socket outright resets the connection, and the peer, writing into the reset, loses what it had not read.
TEST(SocketLink, TheLastFrameArrivesThoughTheClosingSideLeavesDataUnread) {
    ReadyTcpLinks links;
    QList<QByteArray> received;
    links.listener->setOnMessage([&](Link&, const QByteArray& m) { received.append(m); });
    // Nothing runs the loop from here to the close: what the listener sends stays unread by the dialer.
    const QByteArray chunk = randomBytes(262'184);
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(links.listener->send(chunk));
    ASSERT_TRUE(links.dialer->send("cancel"));
    run(links.dialer->close());
    // The listener goes on sending, as a sender does until it reads the cancel.
    ASSERT_TRUE(waitUntil([&] {
        if (!links.listener->isClosed()) links.listener->send(chunk);
        return links.listener->isClosed();
    }));
    EXPECT_EQ(received, QList<QByteArray>{"cancel"});
}

TEST(SocketLink, AFrameThatComesInPiecesOrBeforeAnyReaderArrivesOnceAndInOrder) {
    // The receiving socket holds back the part of a frame that has come until the rest is there.
    {
        ReadyTcpLinks links;
        QList<QByteArray> received;
        links.listener->setOnMessage([&](Link&, const QByteArray& m) { received.append(m); });
        const QByteArray payload = randomBytes(300'000);
        const QByteArray bytes = links.frame(payload) + links.frame("after");
        // Inside the length, inside the sender's identifier, inside the payload.
        const QList<qsizetype> cuts{0, 2, 21, 150'000};
        for (qsizetype i = 0; i + 1 < cuts.size(); ++i) {
            links.dialerPipe->add(bytes.mid(cuts[i], cuts[i + 1] - cuts[i]));
            run(links.dialer->flush());
            QTest::qWait(20);
            EXPECT_TRUE(received.isEmpty());
        }
        links.dialerPipe->add(bytes.mid(cuts.last()));
        ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
        EXPECT_EQ(received, (QList<QByteArray>{payload, "after"}));
    }
    // Frames that came before the reader wait for it; then all of them arrive, in order.
    {
        ReadyTcpLinks links;
        QList<QByteArray> sent{randomBytes(200'000), "small", randomBytes(70'000)};
        for (const QByteArray& payload : sent)
            links.dialerPipe->add(links.frame(payload));
        run(links.dialer->flush());
        QTest::qWait(50);
        QList<QByteArray> received;
        links.listener->setOnMessage([&](Link&, const QByteArray& m) { received.append(m); });
        ASSERT_TRUE(waitUntil([&] { return received.size() == sent.size(); }));
        EXPECT_EQ(received, sent);
    }
    // A frame cut short by the end of the connection is not delivered; what came before it is.
    {
        ReadyTcpLinks links;
        QList<QByteArray> received;
        links.listener->setOnMessage([&](Link&, const QByteArray& m) { received.append(m); });
        links.dialerPipe->add(links.frame("whole") + links.frame(randomBytes(100'000)).left(50'000));
        run(links.dialer->flush());
        run(links.dialer->close());
        ASSERT_TRUE(waitUntil([&] { return links.listener->isClosed(); }));
        EXPECT_EQ(received, QList<QByteArray>{"whole"});
    }
}

TEST(LanListenerLoopback, TheOwnerMayDropTheListenerInsideTheCallback) {
    std::shared_ptr<LanListener> listener;
    std::unique_ptr<QTcpSocket> accepted;
    listener = LanListener::bind({QHostAddress(QHostAddress::LocalHost)}, [&](QTcpSocket* s) {
        accepted.reset(s);
        listener.reset();
    });
    ASSERT_TRUE(listener);
    const auto endpoint = parseHostPort(listener->advertised().first());
    ASSERT_TRUE(endpoint);
    QTcpSocket first, second;
    first.connectToHost(endpoint->first, endpoint->second);
    second.connectToHost(endpoint->first, endpoint->second);
    ASSERT_TRUE(waitUntil([&] { return accepted != nullptr; }));
    drainEvents();
    EXPECT_FALSE(listener);
}

// ---- Inside a network namespace -----------------------------------------------------------------------

// A veth pair with addresses on both ends, inside its own namespace:
//   va: 192.168.77.20/24, fd00::5/64      vb: 10.77.0.1/24, and 192.168.77.20 again
class NamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!m_ns.error().isEmpty()) GTEST_SKIP() << m_ns.error().toStdString();
        const bool ok = m_ns.sh("ip link add va type veth peer name vb") &&
                        m_ns.sh("ip addr add 192.168.77.20/24 dev va") &&
                        m_ns.sh("ip addr add fd00::5/64 dev va nodad") &&
                        m_ns.sh("ip addr add 10.77.0.1/24 dev vb") &&
                        m_ns.sh("ip addr add 192.168.77.20/32 dev vb") && m_ns.sh("ip link set va up") &&
                        m_ns.sh("ip link set vb up");
        if (!ok) GTEST_SKIP() << "cannot make a veth pair in the namespace";
    }

    static const QHostAddress& a() {
        static const QHostAddress v(QStringLiteral("192.168.77.20"));
        return v;
    }
    static const QHostAddress& a6() {
        static const QHostAddress v(QStringLiteral("fd00::5"));
        return v;
    }
    static const QHostAddress& b() {
        static const QHostAddress v(QStringLiteral("10.77.0.1"));
        return v;
    }

    NetworkNamespace m_ns;
};

// A client connection and what the listener did with it.
struct Client {
    std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
    bool ended = false;
    explicit Client(const QHostAddress& address, quint16 port) {
        QObject::connect(socket.get(), &QTcpSocket::disconnected, [this] { ended = true; });
        QObject::connect(socket.get(), &QTcpSocket::errorOccurred, [this] { ended = true; });
        socket->connectToHost(address, port);
    }
};

TEST_F(NamespaceTest, PrivateAddressesListEachPrivateAddressOnce) {
    const QList<QHostAddress> found = privateAddresses();
    QStringList texts;
    for (const auto& address : found)
        texts.append(address.toString());
    EXPECT_EQ(texts.size(), 3) << texts.join(u' ').toStdString();
    for (const QString& expected :
         {QStringLiteral("192.168.77.20"), QStringLiteral("fd00::5"), QStringLiteral("10.77.0.1")})
        EXPECT_EQ(texts.count(expected), 1) << expected.toStdString();
    // Loopback and link-local addresses are there but not private.
    EXPECT_FALSE(texts.contains(QStringLiteral("127.0.0.1")));
}

TEST_F(NamespaceTest, BindSharesOnePortAcrossAddresses) {
    auto listener = LanListener::bind({a(), a6()}, [](QTcpSocket* s) { s->deleteLater(); });
    ASSERT_TRUE(listener);
    const QStringList advertised = listener->advertised();
    ASSERT_EQ(advertised.size(), 2);
    const auto first = parseHostPort(advertised[0]);
    const auto second = parseHostPort(advertised[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->first, a());
    EXPECT_EQ(second->first, a6());
    EXPECT_NE(first->second, 0);
    EXPECT_EQ(first->second, second->second);
    EXPECT_EQ(advertised[1], QStringLiteral("[fd00::5]:") + QString::number(first->second));
    listener->close();
}

TEST_F(NamespaceTest, BindGivesNoneWithoutABindableAddress) {
    EXPECT_FALSE(LanListener::bind({}, [](QTcpSocket*) {}));
    EXPECT_FALSE(LanListener::bind(
        {QHostAddress(QStringLiteral("10.200.0.9")), QHostAddress(QStringLiteral("fd99::9"))},
        [](QTcpSocket*) {}));
    // An address that cannot be bound is skipped, the others still are.
    auto listener = LanListener::bind({QHostAddress(QStringLiteral("10.200.0.9")), b()}, [](QTcpSocket*) {});
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->advertised().size(), 1);
}

TEST_F(NamespaceTest, TheSecondAddressTakesAnotherPortWhenTheSharedOneIsTaken) {
    // Two ephemeral ports in all: with 40001 taken on a, a's free port is 40000; with 40000 taken on b,
    // b must fall back to 40001.
    ASSERT_TRUE(m_ns.sh("echo '40000 40001' > /proc/sys/net/ipv4/ip_local_port_range"));
    QTcpServer blockB, blockA;
    ASSERT_TRUE(blockB.listen(b(), 40000));
    ASSERT_TRUE(blockA.listen(a(), 40001));
    auto listener = LanListener::bind({a(), b()}, [](QTcpSocket*) {});
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->advertised(),
              (QStringList{QStringLiteral("192.168.77.20:40000"), QStringLiteral("10.77.0.1:40001")}));
}

TEST_F(NamespaceTest, FourConnectionsInItsLifeThenNoneAndNoneAfterClose) {
    std::vector<std::unique_ptr<QTcpSocket>> accepted;
    auto listener = LanListener::bind({a(), b()}, [&](QTcpSocket* s) { accepted.emplace_back(s); });
    ASSERT_TRUE(listener);
    const quint16 portA = parseHostPort(listener->advertised()[0])->second;
    const quint16 portB = parseHostPort(listener->advertised()[1])->second;

    // Four connections across both sockets reach the callback; the fifth is destroyed.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<Client>(i % 2 ? b() : a(), i % 2 ? portB : portA));
        ASSERT_TRUE(waitUntil([&] { return int(accepted.size()) == i + 1; }));
    }
    Client fifth(a(), portA);
    ASSERT_TRUE(waitUntil([&] { return fifth.ended; }));
    EXPECT_EQ(accepted.size(), 4u);
    EXPECT_EQ(listener->accepted(), 4);

    // After close new connections fail, and the accepted ones stay open.
    listener->close();
    listener->close();
    Client late(b(), portB);
    ASSERT_TRUE(waitUntil([&] { return late.ended; }));
    EXPECT_EQ(accepted.size(), 4u);
    clients[1]->socket->write("still here");
    ASSERT_TRUE(waitUntil([&] { return accepted[1]->bytesAvailable() == 10; }));
    EXPECT_EQ(accepted[1]->readAll(), "still here");
    for (auto& c : clients)
        EXPECT_FALSE(c->ended);
}

TEST_F(NamespaceTest, ADialledConnectionCarriesALink) {
    const QByteArray key = GroupKeys::derive(randomBytes(32)).controlKey();
    const QByteArray dialerId = randomBytes(16), listenerId = randomBytes(16);
    const QString transfer = hexEncode(randomBytes(16));
    std::shared_ptr<Link> accepting;
    std::shared_ptr<std::optional<bool>> listened;
    auto listener = LanListener::bind(privateAddresses(), [&](QTcpSocket* s) {
        accepting = std::make_shared<Link>(LinkKind::lan, std::make_shared<SocketPipe>(s), key, listenerId);
        listened = start(accepting->runListener([&](const QString& id, const QString& sender) {
            return id == transfer && sender == hexEncode(dialerId);
        }));
    });
    ASSERT_TRUE(listener);
    const auto endpoint = parseHostPort(listener->advertised().last());
    ASSERT_TRUE(endpoint);
    auto* socket = new QTcpSocket;
    socket->connectToHost(endpoint->first, endpoint->second);
    ASSERT_TRUE(waitUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
    auto dialing = std::make_shared<Link>(LinkKind::lan, std::make_shared<SocketPipe>(socket), key, dialerId);
    auto dialed = start(dialing->runDialer(listenerId, transfer));
    ASSERT_TRUE(waitUntil([&] { return dialed->has_value() && listened && listened->has_value(); }));
    EXPECT_EQ(**dialed, true);
    EXPECT_EQ(**listened, true);
    listener->close();
    run(dialing->close());
    run(accepting->close());
}

} // namespace
