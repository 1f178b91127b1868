// What one client address may make the relay hold. Each attack comes from 127.0.0.1 while an honest
// client on 127.0.0.2 (a second loopback address, as a second machine would be) goes about its business:
// pairing, sharing, e-mailing a link, getting an install code.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include "tools/relay/relay_share.h"
#include "tools/relay/relay_socket.h"
#include "tools/relay/relay_web.h"
#include "tools/relay/test/relay_test_support.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/share.h"
#include "zuvo_core/testsupport/raw_websocket.h"

namespace zuvo::relay::test {
namespace {

using namespace std::chrono_literals;
using zuvo::test::RawWebSocket;

const QHostAddress kHonest(QStringLiteral("127.0.0.2"));
constexpr qint64 kMiB = 1024 * 1024;

// Connections to this forwarder's port reach `target` from `source`: clients that cannot choose their
// source address themselves (Qt's WebSocket, the share client) come from there through it.
class Forwarder : public QObject {
public:
    Forwarder(quint16 target, const QHostAddress& source) : m_target(target), m_source(source) {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* in = m_server.nextPendingConnection())
                pipe(in);
        });
    }
    // `url` with this forwarder's port.
    QUrl url(QUrl url) const {
        url.setPort(m_server.serverPort());
        return url;
    }
    QString base(const QUrl& relayUrl) const { return shareHttpBase(url(relayUrl)); }

private:
    void pipe(QTcpSocket* in) {
        auto* out = new QTcpSocket(this);
        out->bind(m_source);
        out->connectToHost(QHostAddress::LocalHost, m_target);
        const auto forward = [in, out] {
            if (out->state() == QAbstractSocket::ConnectedState) out->write(in->readAll());
        };
        connect(in, &QTcpSocket::readyRead, out, forward);
        connect(out, &QTcpSocket::connected, in, forward);
        connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
        connect(in, &QTcpSocket::disconnected, out, [out] { out->disconnectFromHost(); });
        connect(out, &QTcpSocket::disconnected, in, [in] { in->disconnectFromHost(); });
        connect(in, &QTcpSocket::disconnected, in, &QObject::deleteLater);
        connect(out, &QTcpSocket::disconnected, out, &QObject::deleteLater);
    }

    QTcpServer m_server;
    quint16 m_target;
    QHostAddress m_source;
};

QByteArray bearer(char seed) {
    return "Bearer " + relayToken(seed);
}

// A raw WebSocket from `source`, open on `target` (true once the relay answered 101).
bool openFrom(RawWebSocket& s, const QHostAddress& source, quint16 port, const QByteArray& target,
              const RawWebSocket::Headers& headers = {}) {
    s.tcp.bind(source);
    return s.open(port, target, headers);
}

QByteArray roomTarget(int n) {
    return "/j/" + hexId('c', n).toLatin1();
}

// The n-th stranger's loopback address: 127.0.0.<first + n>.
QHostAddress stranger(int first, int n) {
    return QHostAddress(quint32((127u << 24) + quint32(first + n)));
}

// Bytes the files and folders under `dir` take on the disk.
qint64 diskUsage(const QString& dir) {
    qint64 bytes = 0;
    QDirIterator it(dir, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        struct stat info = {};
        if (::stat(QFile::encodeName(it.next()).constData(), &info) == 0)
            bytes += qint64(info.st_blocks) * 512;
    }
    return bytes;
}

// The status of a raw request sent from `source` whose body the client holds back after `sent` bytes.
class HeldBody {
public:
    HeldBody(const QHostAddress& source, quint16 port, const QByteArray& path, qint64 length, qint64 sent,
             const QByteArray& token = {}) {
        m_tcp.bind(source);
        m_tcp.connectToHost(QHostAddress::LocalHost, port);
        const QByteArray auth = token.isEmpty() ? QByteArray() : "Authorization: Bearer " + token + "\r\n";
        m_tcp.write("PUT " + path + " HTTP/1.1\r\nHost: x\r\n" + auth +
                    "Content-Length: " + QByteArray::number(length) + "\r\n\r\n");
        m_tcp.write(QByteArray(sent, 'h'));
    }
    void send(qint64 bytes) { m_tcp.write(QByteArray(bytes, 'h')); }
    bool sent() const { return m_tcp.bytesToWrite() == 0; }
    // 0 while unanswered.
    int status() const { return m_tcp.peek(12).startsWith("HTTP/1.1 ") ? m_tcp.peek(12).mid(9).toInt() : 0; }
    bool ended() const { return m_tcp.state() == QAbstractSocket::UnconnectedState; }

private:
    mutable QTcpSocket m_tcp;
};

TEST(ClientAddressTest, AnAddressIsIPv4OrAnIPv6NetworkAndOnlyATrustedProxyNamesIt) {
    const QHostAddress proxy(QStringLiteral("10.0.0.1"));
    struct Case {
        const char* peer;
        QList<QByteArray> forwarded; // X-Forwarded-For headers, in order
        QHostAddress trusted;
        const char* address;
    };
    const std::vector<Case> cases = {
        {"192.0.2.7", {}, {}, "192.0.2.7"},
        {"::ffff:192.0.2.7", {}, {}, "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", {}, {}, "2001:0db8:0001:0002::/64"},
        {"2001:db8:1:2:ffff::1", {}, {}, "2001:0db8:0001:0002::/64"},
        {"2001:db8:1:3::1", {}, {}, "2001:0db8:0001:0003::/64"},
        {"::1", {}, {}, "0000:0000:0000:0000::/64"},
        // Behind the proxy: the entry it appended (the last), whatever the client wrote before it.
        {"10.0.0.1", {"203.0.113.9, 198.51.100.4"}, proxy, "198.51.100.4"},
        {"10.0.0.1", {"203.0.113.9", "198.51.100.5"}, proxy, "198.51.100.5"},
        {"10.0.0.1", {"198.51.100.4, 2001:db8:9:9::7"}, proxy, "2001:0db8:0009:0009::/64"},
        {"10.0.0.1", {"[2001:db8:9:9::7]"}, proxy, "2001:0db8:0009:0009::/64"},
        // Nothing usable from the proxy: its own address counts.
        {"10.0.0.1", {}, proxy, "10.0.0.1"},
        {"10.0.0.1", {"198.51.100.4, not-an-address"}, proxy, "10.0.0.1"},
        // Anybody else cannot choose an address by the header.
        {"192.0.2.7", {"198.51.100.4"}, proxy, "192.0.2.7"},
        {"192.0.2.7", {"198.51.100.4"}, {}, "192.0.2.7"},
    };
    for (const Case& c : cases) {
        RequestHead head;
        for (const QByteArray& value : c.forwarded)
            head.headers.append({"X-Forwarded-For", value});
        EXPECT_EQ(clientAddress(QHostAddress(QString::fromLatin1(c.peer)), head, c.trusted),
                  QString::fromLatin1(c.address))
            << c.peer << " " << c.forwarded.join(" | ").toStdString();
    }
}

// An IPv6 address is charged in its /64, /56 and /48, at 1, 4 and 16 times an address's bound; a relay-wide
// total leaves its reserve to small holders, and gives way only from above a fair share.
TEST(AddressScopesTest, WiderNetworksAndTheReserveBoundAHandfulOfAddresses) {
    const std::vector<AddressScope> scopes = addressScopes(QStringLiteral("2001:0db8:0001:0203::/64"));
    ASSERT_EQ(scopes.size(), 3u);
    EXPECT_EQ(scopes[1].key, QStringLiteral("2001:0db8:0001:0200::/56"));
    EXPECT_EQ(scopes[1].factor, 4);
    EXPECT_EQ(scopes[2].key, QStringLiteral("2001:0db8:0001::/48"));
    EXPECT_EQ(scopes[2].factor, 16);
    EXPECT_EQ(addressScopes(QStringLiteral("192.0.2.7")).size(), 1u);

    // One host's /56: four of its /64s hold 20 rooms each, and then its next /64 holds none; another /56
    // of the same /48 is free until the /48 holds sixteen addresses' worth.
    AddressTally rooms;
    const auto net = [](int n56, int n64) {
        return QStringLiteral("2001:0db8:0001:%1%2::/64")
            .arg(n56, 2, 16, QLatin1Char('0'))
            .arg(n64, 2, 16, QLatin1Char('0'));
    };
    const auto room = [&](const QString& a) {
        return addressRoom(20, a, [&](const QString& k) { return rooms.of(k); });
    };
    for (int i = 0; i < 4; ++i)
        rooms.add(net(0, i), 20);
    EXPECT_EQ(room(net(0, 4)), 0);
    EXPECT_EQ(room(net(1, 0)), 20);
    for (int n = 1; n < 4; ++n)
        for (int i = 0; i < 4; ++i)
            rooms.add(net(n, i), 20);
    EXPECT_EQ(room(net(9, 0)), 0) << "the /48 holds sixteen addresses' worth";
    EXPECT_EQ(room(QStringLiteral("2001:0db8:0002:0000::/64")), 20);

    // A total of 1000: its last 250 go only to addresses holding at most 10 in each of their networks.
    const AddressLimits limits;
    struct Case {
        qint64 used;
        std::map<QString, qint64> held;
        QString address;
        qint64 want, taken;
    };
    const QString v6 = net(0x20, 1), its56 = addressScopes(v6)[1].key;
    const std::vector<Case> cases = {
        {700, {}, "192.0.2.1", 50, 50},
        {740, {}, "192.0.2.1", 20, 10}, // up to the reserve, and 10 of it
        {750, {{"192.0.2.1", 5}}, "192.0.2.1", 10, 5},
        {750, {{"192.0.2.1", 10}}, "192.0.2.1", 1, 0}, // no longer small
        {995, {}, "192.0.2.1", 10, 5},
        {750, {{its56, 40}}, v6, 1, 0}, // its /56 holds four small holders' worth
        {750, {{its56, 39}}, v6, 1, 1},
    };
    for (const Case& c : cases) {
        const auto held = [&](const QString& k) { return c.held.count(k) ? c.held.at(k) : 0; };
        EXPECT_EQ(fairTake(limits, 1000, c.used, c.address, held, c.want), c.taken)
            << c.used << " " << c.want;
    }

    // Giving way: never from the newcomer, nor from an address at its fair share (the newcomer counted).
    AddressTally bodies;
    const auto any = [](const QString&) { return true; };
    bodies.add("a", 30);
    bodies.add("b", 10);
    EXPECT_EQ(bodies.giver("c", 1, true, any), QStringLiteral("a"));
    EXPECT_EQ(bodies.giver("a", 1, true, any), QString()) << "b holds less than the newcomer would";
    AddressTally even;
    for (const char* a : {"a", "b", "c", "d"})
        even.add(QString::fromLatin1(a), 10);
    EXPECT_EQ(even.giver("d", 10, false, any), QString()) << "each holds its fair share";
    EXPECT_EQ(even.giver("e", 10, false, any), QStringLiteral("a"));
}

// The share store counts an IPv6 address's bytes in its /56 and /48 too, and forgets them with the share.
TEST(AddressScopesTest, TheShareStoreCountsWiderNetworks) {
    ShareStore store;
    const auto share = [](int n, const char* address) {
        StoredShare s;
        s.group = hexId('a');
        s.id = shareId('w', n);
        s.expires = systemNowMs() + 60'000;
        s.chunks = {1};
        s.size = 16;
        s.address = QString::fromLatin1(address);
        return s;
    };
    const QString net56 = QStringLiteral("2001:0db8:0001:0000::/56"),
                  net48 = QStringLiteral("2001:0db8:0001::/48");
    ASSERT_EQ(store.add(share(0, "2001:0db8:0001:0001::/64")), ShareStore::Added::ok);
    ASSERT_EQ(store.add(share(1, "2001:0db8:0001:0002::/64")), ShareStore::Added::ok);
    const qint64 one = store.addressBytes(QStringLiteral("2001:0db8:0001:0001::/64"));
    EXPECT_EQ(store.addressBytes(net56), 2 * one);
    EXPECT_EQ(store.addressBytes(net48), 2 * one);
    EXPECT_TRUE(store.writeChunk(shareId('w', 1), 0, 0, QByteArray(16, 'x')));
    EXPECT_EQ(store.addressBytes(net56), 2 * one + 16);
    EXPECT_EQ(store.remove(hexId('a'), shareId('w', 0)), ShareStore::Removed::ok);
    EXPECT_EQ(store.addressBytes(net56), one + 16);
    EXPECT_EQ(store.addressBytes(net48), one + 16);

    // A /56 whose addresses together hold four addresses' worth takes no more; another /56 of its /48 does.
    AddressLimits limits;
    limits.shareBytes = (one + 16) / 4;
    EXPECT_FALSE(store.mayStore(QStringLiteral("2001:0db8:0001:0003::/64"), 1, &limits));
    EXPECT_TRUE(store.mayStore(QStringLiteral("2001:0db8:0001:0100::/64"), 1, &limits));
}

// Behind a trusted proxy, IPv6 clients of one /56 together hold four addresses' rooms.
TEST(AddressScopesTest, ClientsOfOneSlash56BehindAProxyShareItsRooms) {
    RelayServer relay;
    relay.settings().addresses.trustedProxy = QHostAddress::LocalHost;
    relay.settings().addresses.rooms = 2;
    ASSERT_TRUE(relay.listen());
    std::vector<std::unique_ptr<RawWebSocket>> held;
    const auto open = [&](const char* client, int room) {
        held.push_back(std::make_unique<RawWebSocket>());
        return held.back()->open(relay.port(), roomTarget(room), {{"X-Forwarded-For", client}});
    };
    int room = 0;
    for (const char* client :
         {"2001:db8:1:100::1", "2001:db8:1:101::1", "2001:db8:1:1ff::1", "2001:db8:1:1a0::1"})
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(open(client, room++)) << client;
    EXPECT_FALSE(open("2001:db8:1:102::1", room++)) << "a fifth /64 of the same /56";
    EXPECT_TRUE(open("2001:db8:1:200::1", room++)) << "another /56";
}

// Attack 4: one address holds pairing rooms open. It gets its share (503 busy past it) and, when the
// relay is full, its unjoined rooms are the ones that go; an honest pair elsewhere always meets.
TEST(AddressLimitsTest, HeldRoomsStopOnlyTheirOwnAddressAndGiveWayWhenTheRelayIsFull) {
    RelayServer relay;
    ASSERT_TRUE(relay.listen());
    const quint16 port = relay.port();
    const auto honestPair = [&](int room) {
        RawWebSocket a, b;
        if (!openFrom(a, kHonest, port, roomTarget(room)) || !openFrom(b, kHonest, port, roomTarget(room)))
            return false;
        b.send(true, ws::kBinary, "hello");
        return waitUntil([&] {
            a.readEvents();
            b.readEvents();
            return a.texts.contains(R"({"t":"ready"})") && b.texts.contains(R"({"t":"ready"})") &&
                   a.binaries == 1;
        });
    };

    std::vector<std::unique_ptr<RawWebSocket>> held;
    for (int i = 0; i < 20; ++i) {
        held.push_back(std::make_unique<RawWebSocket>());
        ASSERT_TRUE(held.back()->open(port, roomTarget(i))) << i;
    }
    const RawResponse busy = rawUpgrade(relay, roomTarget(20));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, R"({"code":"busy"})");
    EXPECT_TRUE(honestPair(100));
    ASSERT_TRUE(waitUntil([&] { return relay.roomSockets(hexId('c', 100)) == 0; }));
    // A room the attacker already holds still takes its partner.
    RawWebSocket partner;
    ASSERT_TRUE(openFrom(partner, kHonest, port, roomTarget(0)));

    // Without a bound per address the attacker fills the relay but its reserve (a quarter, for addresses
    // holding few rooms: none here); a newcomer elsewhere then takes the place of one of its unjoined
    // rooms, which ends as an expired room does.
    relay.settings().addresses.rooms = 0;
    relay.settings().maxRooms = 40;
    for (int i = 20; i < 30; ++i) {
        held.push_back(std::make_unique<RawWebSocket>());
        ASSERT_TRUE(held.back()->open(port, roomTarget(i))) << i;
    }
    EXPECT_EQ(rawUpgrade(relay, roomTarget(30)).status, 503) << "the address holding the most is refused";
    EXPECT_TRUE(honestPair(101));
    int expired = 0;
    EXPECT_TRUE(waitUntil([&] {
        expired = 0;
        for (const auto& s : held) {
            s->readEvents();
            expired += s->closeCode == 4004 ? 1 : 0;
        }
        return expired == 1;
    })) << expired;
    partner.readEvents();
    EXPECT_EQ(partner.closeCode, -1);
}

// Groups are free, so each address creates only so many an hour; groups it knows stay open to it.
TEST(AddressLimitsTest, AnAddressCreatesOnlySoManyGroupsAnHour) {
    ManualClock clock;
    RelayServer relay;
    relay.addresses().clock = clock.clock();
    ASSERT_TRUE(relay.listen());
    RelayWeb web(relay);
    const auto create = [&](int n) {
        return rawUpgrade(relay, groupTarget("", hexId('e', n), kDevA), {{"Authorization", bearer('e')}})
            .status;
    };
    for (int n = 0; n < 30; ++n)
        ASSERT_EQ(create(n), 101) << n;
    const RawResponse busy =
        rawUpgrade(relay, groupTarget("", hexId('e', 30), kDevA), {{"Authorization", bearer('e')}});
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, R"({"code":"busy"})");
    // A web request that would bind a new group is refused the same way; a known group still answers.
    const QString base = shareHttpBase(relay.url());
    const RelayResponse viaWeb =
        request(base, "POST", "/g/" + hexId('e', 31) + "/install-code", relayToken('e'));
    EXPECT_EQ(viaWeb.status, 503);
    EXPECT_EQ(viaWeb.code(), QStringLiteral("busy"));
    EXPECT_EQ(create(0), 101);

    // Another address is not affected.
    Forwarder honest(relay.port(), kHonest);
    Client device;
    EXPECT_TRUE(
        device.open(QUrl(honest.url(relay.url()).toString() + "/g/" + hexId('b') + "?d=" + kDevA + "&v=1"),
                    relayToken('b')));
    // An hour later the attacker's address may create groups again.
    clock.advance(1h);
    EXPECT_EQ(create(30), 101);
}

class AddressSharesTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.set(QDateTime::currentMSecsSinceEpoch());
        ASSERT_TRUE(relay.listen());
        web.settings().clock = clock.clock();
        // Install codes are issued only with an installer to lead to; nothing downloads it here.
        web.settings().installerFile = QCoreApplication::applicationFilePath();
        relay.addresses().clock = clock.clock();
        base = shareHttpBase(relay.url());
    }

    // Creates a share of one file of `chunks` sealed chunks (`last` bytes in the last) in a group of its
    // own; the create status.
    int create(const QString& baseUrl, const QString& group, const QString& id, int chunks, qint64 size) {
        RelaySendOptions body;
        body.json = Json{{"expires", clock.now() + 2 * 86'400'000},
                         {"chunks", {chunks}},
                         {"size", size},
                         {"meta", QByteArray(40, 'm').toBase64().toStdString()},
                         {"own", QByteArray(60, 'o').toBase64().toStdString()},
                         {"id", ss(id)}};
        lastCreate = request(baseUrl, "POST", "/g/" + group + "/shares", relayToken('s'), body);
        return lastCreate.status;
    }
    RelayResponse put(const QString& baseUrl, const QString& group, const QString& id, int chunk,
                      const QByteArray& bytes) {
        RelaySendOptions body;
        body.body = bytes;
        return request(baseUrl, "PUT", "/g/" + group + "/shares/" + id + "/0/" + QString::number(chunk),
                       relayToken('s'), body);
    }
    int complete(const QString& baseUrl, const QString& group, const QString& id) {
        return request(baseUrl, "POST", "/g/" + group + "/shares/" + id + "/complete", relayToken('s'))
            .status;
    }

    // What the honest client on 127.0.0.2 does while strangers attack, each at the first try: it pairs
    // two devices (one waits in its room while strangers come), pings the relay on its group socket,
    // stores a 5 MiB share and e-mails its link, gets an install code, and uploads a share of three
    // chunks with all three PUTs in flight at once. Prints the ping's 99th percentile.
    void honestClientGoesAboutItsBusiness(qint64 putBytes, const std::function<void()>& whileWaiting = {}) {
        Forwarder honest(relay.port(), kHonest);
        const QString honestBase = honest.base(relay.url());
        RawWebSocket waiting, joining;
        ASSERT_TRUE(openFrom(waiting, kHonest, relay.port(), roomTarget(900)));
        if (whileWaiting) whileWaiting();
        ASSERT_TRUE(openFrom(joining, kHonest, relay.port(), roomTarget(900)));
        joining.send(true, ws::kBinary, "hello");
        ASSERT_TRUE(waitUntil([&] {
            waiting.readEvents();
            joining.readEvents();
            return waiting.binaries == 1 && joining.texts.contains(R"({"t":"ready"})");
        })) << "close "
            << waiting.closeCode;

        Client device;
        ASSERT_TRUE(device.open(
            QUrl(honest.url(relay.url()).toString() + "/g/" + hexId('7') + "?d=" + kDevA + "&v=1"),
            relayToken('7')));
        std::vector<double> pings;
        for (int i = 1; i <= 100; ++i) {
            QElapsedTimer timer;
            timer.start();
            device.sendText(QStringLiteral("ping"));
            ASSERT_TRUE(device.waitForTexts(QStringLiteral("pong"), i));
            pings.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
        std::sort(pings.begin(), pings.end());
        const double p99 = pings[pings.size() * 99 / 100 - 1];
        std::printf("honest ping during the attack: p50 %.2f ms, p99 %.2f ms\n", pings[pings.size() / 2],
                    p99);
        ::testing::Test::RecordProperty("honest_ping_p99_us", int(p99 * 1000));

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("five.bin"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(randomBytes(5 * kMiB, 5)), 5 * kMiB);
        file.close();
        const std::size_t before = web.requests().size();
        const GroupKeys keys = GroupKeys::derive(QByteArray(32, 'k'));
        auto client = ShareClient::forKeys(keys, honest.url(relay.url()));
        const Share stored = zuvo::test::run(
            client->create({OutgoingFile::fromPath(path)}, 1h, QStringLiteral("Ana"), QString())->result(),
            60s);
        EXPECT_EQ(stored.state, ShareState::ready);
        // Its link as the relay words it (the client's goes through the forwarder's port).
        RelaySendOptions mail;
        mail.json = Json{{"to", {"friend@example.com"}},
                         {"link", ss(base + "/s/" + stored.id + stored.url.mid(stored.url.indexOf('#')))},
                         {"files", 1}};
        const RelayResponse mailed =
            request(honestBase, "POST", "/g/" + keys.groupId() + "/shares/" + stored.id + "/email",
                    keys.relayTokenText().toLatin1(), mail);
        EXPECT_EQ(mailed.status, 200);
        EXPECT_EQ((*mailed.json())["sent"], 1);
        for (std::size_t i = before; i < web.requests().size(); ++i)
            EXPECT_LT(web.requests()[i].status, 300) << web.requests()[i].path.toStdString() << " answered "
                                                     << web.requests()[i].status << ": a retry was needed";
        const RelayResponse code =
            request(honestBase, "POST", "/g/" + hexId('7') + "/install-code", relayToken('7'));
        EXPECT_EQ(code.status, 201);

        // Three files of one chunk each, their PUTs sent at once.
        const QString id = shareId('3');
        RelaySendOptions three;
        three.json = Json{{"expires", clock.now() + 86'400'000},
                          {"chunks", {1, 1, 1}},
                          {"size", 3 * putBytes},
                          {"meta", QByteArray(40, 'm').toBase64().toStdString()},
                          {"own", QByteArray(60, 'o').toBase64().toStdString()},
                          {"id", ss(id)}};
        ASSERT_EQ(request(honestBase, "POST", "/g/" + hexId('3') + "/shares", relayToken('s'), three).status,
                  201);
        std::vector<std::unique_ptr<HeldBody>> puts;
        for (int f = 0; f < 3; ++f)
            puts.push_back(std::make_unique<HeldBody>(kHonest, relay.port(),
                                                      "/g/" + hexId('3').toLatin1() + "/shares/" +
                                                          id.toLatin1() + "/" + QByteArray::number(f) + "/0",
                                                      putBytes, putBytes, relayToken('s')));
        EXPECT_TRUE(waitUntil([&] {
            return std::all_of(puts.begin(), puts.end(),
                               [](const auto& p) { return p->status() != 0 || p->ended(); });
        }));
        for (const auto& p : puts)
            EXPECT_EQ(p->status(), 200) << "an honest PUT in flight was refused or dropped";
        EXPECT_EQ(complete(honestBase, hexId('3'), id), 200);
    }

    ManualClock clock;
    RelayServer relay;
    RelayWeb web{relay};
    RelayShares shares{web, clock.clock()};
    QString base;
    RelayResponse lastCreate;
};

// Attacks 2 and 3: declared sizes that are not kept to, and strangers filling the one store. Stored bytes
// are charged, never past what a share declared, and to the address that made it; a full store is the
// relay's problem, never shown as the person's own quota.
TEST_F(AddressSharesTest, StoredBytesAreChargedToTheAddressAndNeverPassWhatWasDeclared) {
    relay.settings().addresses.shareBytes = 24 * kMiB;
    shares.store().limits().storeLimit = 64 * kMiB;

    // A share declared as 16 KiB of 1,024 chunks takes no full chunk: 400, and nothing is kept.
    const QString cheat = shareId('c');
    ASSERT_EQ(create(base, hexId('c'), cheat, 1024, 1024 * 16), 201);
    // What a share's chunks hold: it is charged what its record and files take on disk besides.
    const auto chunkBytes = [&](const QString& id) {
        return shares.store().find(id)->stored - shares.store().find(id)->diskOverhead();
    };
    const qint64 recordOnly = shares.store().storedBytes();
    EXPECT_EQ(put(base, hexId('c'), cheat, 0, randomBytes(kSealedChunk)).status, 400);
    EXPECT_EQ(put(base, hexId('c'), cheat, 1024, randomBytes(16)).status, 400) << "past its chunk count";
    EXPECT_FALSE(shares.store().chunkSize(cheat, 0, 0));
    EXPECT_EQ(shares.store().storedBytes(), recordOnly);
    EXPECT_EQ(chunkBytes(cheat), 0);

    // Shares of 8 MiB from the attacker's address: two fit in its 24 MiB, the third is refused as the
    // server's limit. Sending a chunk again replaces it and is charged once.
    for (int n = 0; n < 2; ++n) {
        const QString id = shareId('a', n);
        ASSERT_EQ(create(base, hexId('a', n), id, 2, 2 * kSealedChunk), 201) << n;
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ(put(base, hexId('a', n), id, c, randomBytes(kSealedChunk)).status, 200);
        ASSERT_EQ(put(base, hexId('a', n), id, 1, randomBytes(kSealedChunk)).status, 200);
        ASSERT_EQ(complete(base, hexId('a', n), id), 200);
        EXPECT_EQ(chunkBytes(id), 2 * kSealedChunk);
    }
    EXPECT_EQ(create(base, hexId('a', 2), shareId('a', 2), 2, 2 * kSealedChunk), 507);
    EXPECT_EQ(lastCreate.code(), QStringLiteral("server"));

    // An honest person elsewhere stores a 20 MiB share through the share client.
    Forwarder honest(relay.port(), kHonest);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("twenty.bin"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(randomBytes(20 * kMiB, 7)), 20 * kMiB);
    file.close();
    const GroupKeys keys = GroupKeys::derive(QByteArray(32, 'k'));
    auto client = ShareClient::forKeys(keys, honest.url(relay.url()));
    auto upload = client->create({OutgoingFile::fromPath(path)}, 1h, QStringLiteral("Ana"), QString());
    const Share stored = zuvo::test::run(upload->result(), 60s);
    EXPECT_EQ(stored.state, ShareState::ready);
    EXPECT_EQ(chunkBytes(stored.id), 20 * kMiB + 5 * 16);
    EXPECT_EQ(shares.store().find(stored.id)->address, QStringLiteral("127.0.0.2"));

    // The store full: a person whose group holds nothing hears that the server cannot take it, not that
    // their own links fill their space; their own quota says "quota".
    shares.store().limits().storeLimit = shares.store().storedBytes() + kMiB;
    // The code and status a new share of the same file fails with.
    const auto refusal = [&]() -> std::pair<QString, std::optional<int>> {
        try {
            zuvo::test::run(
                client->create({OutgoingFile::fromPath(path)}, 1h, QString(), QString())->result());
        } catch (const ShareError& e) {
            return {e.code(), e.status()};
        }
        return {QStringLiteral("stored"), std::nullopt};
    };
    EXPECT_EQ(refusal(), std::pair(QStringLiteral("server"), std::optional<int>(507)));
    shares.store().limits().storeLimit = 64 * kMiB;
    shares.store().limits().groupQuota = 21 * kMiB;
    EXPECT_EQ(refusal(), std::pair(QStringLiteral("quota"), std::optional<int>(507)));
}

// A chunk the disk does not take answers 507 (the device does not retry it) and leaves nothing counted.
TEST_F(AddressSharesTest, AChunkTheDiskCannotTakeIsInsufficientStorage) {
    const QString id = shareId('d');
    ASSERT_EQ(create(base, hexId('d'), id, 2, kSealedChunk + 100), 201);
    ASSERT_EQ(put(base, hexId('d'), id, 0, randomBytes(kSealedChunk)).status, 200);
    const qint64 before = shares.store().storedBytes();
    // Where chunk 1 would go there is a folder: the write fails as on a full disk.
    ASSERT_TRUE(QDir().mkpath(shares.store().root() + "/" + hexId('d') + "/" + id + "/0.1"));
    const RelayResponse full = put(base, hexId('d'), id, 1, randomBytes(100));
    EXPECT_EQ(full.status, 507);
    EXPECT_EQ(full.code(), QStringLiteral("server"));
    EXPECT_EQ(shares.store().storedBytes(), before);
}

// Attack 1: an open mail relay. Only this relay's own link to a ready share of the group is mailed;
// recipients count per address and relay-wide as well as per group, and a request that only partly
// fits goes to those that do.
TEST_F(AddressSharesTest, TheRelayMailsOnlyItsOwnLinksAndAnAddressOnlyItsShareOfTheDay) {
    relay.settings().addresses.mailDailyTotal = 55;
    relay.settings().addresses.reservePercent = 0; // the day's last e-mails for few senders: see below
    std::vector<QStringList> mailed;
    shares.settings().mailer = [&](const QStringList& to, const QByteArray&) {
        mailed.push_back(to);
        return true;
    };
    const QString key = QString::fromLatin1(relayToken('k'));
    const auto email = [&](const QString& baseUrl, const QString& group, const QString& id,
                           const QString& link, int recipients) {
        Json to = Json::array();
        for (int i = 0; i < recipients; ++i)
            to.push_back("p" + std::to_string(i) + "@example.com");
        RelaySendOptions body;
        body.json = Json{{"to", to},
                         {"link", ss(link)},
                         {"from", "Your Bank"},
                         {"note", "Your account is locked. Verify at the link below."},
                         {"files", 1}};
        return request(baseUrl, "POST", "/g/" + group + "/shares/" + id + "/email", relayToken('s'), body);
    };
    // Twenty groups, each with a ready share of 16 bytes.
    for (int g = 0; g < 20; ++g) {
        ASSERT_EQ(create(base, hexId('f', g), shareId('f', g), 1, 16), 201);
        ASSERT_EQ(put(base, hexId('f', g), shareId('f', g), 0, randomBytes(16)).status, 200);
        ASSERT_EQ(complete(base, hexId('f', g), shareId('f', g)), 200);
    }
    const auto own = [&](int g) { return base + "/s/" + shareId('f', g) + "#" + key; };
    for (int g = 0; g < 20; ++g)
        for (int i = 0; i < 5; ++i) {
            const QString id = shareId('f', g);
            EXPECT_EQ(email(base, hexId('f', g), id, "https://account-check.example/s/" + id + "#" + key, 10)
                          .status,
                      400);
        }
    // Near misses of the relay's own link.
    const QString id0 = shareId('f', 0), group0 = hexId('f', 0);
    for (const QString& link :
         {base + "/s/" + id0 + "#" + key.left(42), base + "/s/" + id0 + "#" + key + "A",
          base + "/s/" + shareId('f', 1) + "#" + key, base + "/s/" + id0 + "/x#" + key,
          base + ".example/s/" + id0 + "#" + key, "http://127.0.0.1:1/s/" + id0 + "#" + key})
        EXPECT_EQ(email(base, group0, id0, link, 1).status, 400) << link.toStdString();
    // A share still uploading is not mailed either.
    ASSERT_EQ(create(base, hexId('f', 20), shareId('f', 20), 1, 16), 201);
    EXPECT_EQ(
        email(base, hexId('f', 20), shareId('f', 20), base + "/s/" + shareId('f', 20) + "#" + key, 1).status,
        400);
    EXPECT_TRUE(mailed.empty());

    // With its own links the attacker's address reaches 50 people a day, whatever its groups: 45, then
    // 5 of 10, then none.
    for (int g = 0; g < 4; ++g)
        ASSERT_EQ(email(base, hexId('f', g), shareId('f', g), own(g), 10).status, 200);
    ASSERT_EQ(email(base, hexId('f', 4), shareId('f', 4), own(4), 5).status, 200);
    const RelayResponse partly = email(base, hexId('f', 5), shareId('f', 5), own(5), 10);
    EXPECT_EQ(partly.status, 200);
    EXPECT_EQ((*partly.json())["sent"], 5);
    EXPECT_EQ(mailed.back().size(), 5);
    const RelayResponse limited = email(base, hexId('f', 6), shareId('f', 6), own(6), 1);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.code(), QStringLiteral("rate_limited"));

    // An honest person elsewhere mails its link; the relay's 55 a day are the last bound: 5 of 10 go.
    Forwarder honest(relay.port(), kHonest);
    const QString honestBase = honest.base(relay.url());
    const RelayResponse some = email(honestBase, hexId('f', 19), shareId('f', 19), own(19), 10);
    EXPECT_EQ(some.status, 200);
    EXPECT_EQ((*some.json())["sent"], 5);
    EXPECT_EQ(email(honestBase, hexId('f', 19), shareId('f', 19), own(19), 1).status, 429);
    // A new UTC day starts everyone afresh.
    clock.advance(24h);
    EXPECT_EQ(email(honestBase, hexId('f', 19), shareId('f', 19), own(19), 1).status, 200);
    qsizetype total = 0;
    for (const QStringList& to : mailed)
        total += to.size();
    EXPECT_EQ(total, 50 + 5 + 1);
}

// Attack 6: install codes. An address holds ten live ones; when the relay's are all out, the address
// holding the most gives its oldest up.
TEST_F(AddressSharesTest, AnAddressHoldsOnlyItsShareOfTheLiveInstallCodes) {
    const auto code = [&](const QString& baseUrl, int group) {
        return request(baseUrl, "POST", "/g/" + hexId('9', group) + "/install-code", relayToken('s'));
    };
    for (int g = 0; g < 10; ++g) {
        ASSERT_EQ(code(base, g).status, 201) << g;
        clock.advance(1s);
    }
    const RelayResponse limited = code(base, 10);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.code(), QStringLiteral("rate_limited"));
    Forwarder honest(relay.port(), kHonest);
    const QString honestBase = honest.base(relay.url());
    EXPECT_EQ(code(honestBase, 20).status, 201);

    web.settings().installCodesTotal = 11;
    const std::vector<IssuedInstallCode> first = web.installCodes(hexId('9', 0));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(code(honestBase, 21).status, 201);
    EXPECT_TRUE(web.installCodes(hexId('9', 0)).empty()) << "the attacker's oldest code gave way";
    EXPECT_EQ(web.installCodes(hexId('9', 1)).size(), 1u);
    // Now the honest address holds two and the attacker nine: the attacker cannot take one back.
    EXPECT_EQ(code(base, 0).status, 429);
}

// Attack 5, in the small: bodies held half sent. An address has its share in flight (503 busy before
// the body is read past it); when all bodies together reach their bound, the address holding the most
// gives way from its largest body.
TEST_F(AddressSharesTest, HeldBodiesOfOneAddressLeaveOthersTheirTurn) {
    // Bodies of one chunk each: an address holds two, all of them together four.
    relay.settings().memoryLimit = 16 * kSealedChunk;
    relay.settings().addresses.bodies = 2 * kSealedChunk;
    web.settings().bodyIdle = 120s; // the held bodies stay for the whole test
    web.settings().bodyGrace = 0ms; // and are behind their pace as soon as they stop
    const QString id = shareId('h');
    Forwarder honest(relay.port(), kHonest);
    const QString honestBase = honest.base(relay.url());
    ASSERT_EQ(create(honestBase, hexId('b'), id, 3, 3 * kSealedChunk), 201);

    const QByteArray path = "/g/" + hexId('b').toLatin1() + "/shares/" + id.toLatin1() + "/0/0";
    std::vector<std::unique_ptr<HeldBody>> held;
    for (int i = 0; i < 10; ++i)
        held.push_back(
            std::make_unique<HeldBody>(QHostAddress::LocalHost, relay.port(), path, kSealedChunk, 1000));
    ASSERT_TRUE(waitUntil([&] {
        return std::count_if(held.begin(), held.end(), [](const auto& h) { return h->status() == 503; }) == 8;
    }));
    EXPECT_TRUE(waitUntil([&] { return relay.memoryBudget().held == 2 * kSealedChunk; }));
    EXPECT_EQ(put(honestBase, hexId('b'), id, 0, randomBytes(kSealedChunk)).status, 200);

    // A third address holds its two too: the second would pass the bodies' bound but its reserve, and a
    // stalled body of the attacker gives way; a fourth takes the last chunk of the reserve. Then an
    // honest chunk takes the place of a stalled body of the address holding the most now, the third. A
    // body that stopped arriving is nobody's use.
    std::vector<std::unique_ptr<HeldBody>> more;
    for (int i = 0; i < 2; ++i)
        more.push_back(std::make_unique<HeldBody>(QHostAddress(QStringLiteral("127.0.0.3")), relay.port(),
                                                  path, kSealedChunk, 1000));
    ASSERT_TRUE(waitUntil([&] {
        return relay.memoryBudget().held == 3 * kSealedChunk &&
               std::count_if(held.begin(), held.end(),
                             [](const auto& h) { return h->ended() && h->status() == 0; }) == 1;
    }));
    more.push_back(std::make_unique<HeldBody>(QHostAddress(QStringLiteral("127.0.0.4")), relay.port(), path,
                                              kSealedChunk, 1000));
    ASSERT_TRUE(waitUntil([&] { return relay.memoryBudget().held == 4 * kSealedChunk; }));
    EXPECT_EQ(put(honestBase, hexId('b'), id, 1, randomBytes(kSealedChunk)).status, 200);
    int dropped = 0;
    EXPECT_TRUE(waitUntil([&] {
        dropped = 0;
        for (const auto* list : {&held, &more})
            for (const auto& h : *list)
                dropped += h->status() == 0 && h->ended() ? 1 : 0;
        return dropped == 2;
    })) << dropped;
}

// Strangers whose bodies arrive at a normal pace (none ever gives way here) take what they may of the
// bodies' total: each address its bound, together all but the reserve, and from the reserve only one chunk
// body each while they hold no more. Up to seven of them still leave an eighth address one whole chunk,
// which the honest client's PUT gets at its first try.
TEST_F(AddressSharesTest, StrangersWithBodiesAtANormalPaceLeaveAnotherAddressAWholeChunk) {
    web.settings().bodyGrace = 1h; // no body is ever behind its pace
    web.settings().bodyIdle = 1h;
    Forwarder honest(relay.port(), kHonest);
    const QString honestBase = honest.base(relay.url());
    const qint64 all = relay.settings().memoryLimit / 4;
    for (const int strangers : {1, 2, 7}) {
        SCOPED_TRACE(strangers);
        std::vector<std::unique_ptr<HeldBody>> bodies;
        for (int s = 0; s < strangers; ++s)
            for (int b = 0; b < 8; ++b)
                bodies.push_back(std::make_unique<HeldBody>(stranger(80 + 10 * strangers, s), relay.port(),
                                                            "/anything", kSealedChunk, 1000));
        int refused = 0;
        ASSERT_TRUE(waitUntil([&] {
            refused =
                int(std::count_if(bodies.begin(), bodies.end(), [](auto& b) { return b->status() == 503; }));
            return relay.memoryBudget().held / kSealedChunk + refused == qint64(bodies.size());
        }));
        const qint64 held = relay.memoryBudget().held;
        std::printf("%d strangers hold %lld MiB of bodies (%d refused)\n", strangers,
                    static_cast<long long>(held / kMiB), refused);
        EXPECT_LE(held, qint64(strangers) * relay.settings().addresses.bodies);
        if (strangers == 7) {
            // Outside the reserve of seven chunk bodies no whole chunk is left: the honest one is its.
            EXPECT_GT(held + kSealedChunk, all - 7 * kSealedChunk);
        }

        const QString group = hexId('e', strangers), id = shareId('e', strangers);
        ASSERT_EQ(create(honestBase, group, id, 1, kSealedChunk), 201);
        EXPECT_EQ(put(honestBase, group, id, 0, randomBytes(kSealedChunk)).status, 200);
        EXPECT_EQ(complete(honestBase, group, id), 200);
        bodies.clear();
        ASSERT_TRUE(waitUntil([&] { return relay.memoryBudget().held == 0; }));
    }
}

// Tiny shares: each is charged what its record, folder and chunk file take on the disk, so what a
// stranger may store bounds what its shares take there; a group holds only so many live shares.
TEST_F(AddressSharesTest, TinySharesAreChargedWhatTheyTakeOnDiskAndAGroupHoldsOnlySoMany) {
    relay.settings().addresses.shareBytes = kMiB;
    relay.settings().addresses.groupsPerHour = 0;
    shares.store().limits().groupShares = 40;
    shares.settings().mailer = [](const QStringList&, const QByteArray&) { return true; };
    const auto tiny = [&](int group, int n) {
        const QString id = shareId(char('A' + group), n);
        const int status = create(base, hexId('d', group), id, 1, 32);
        if (status == 201) {
            EXPECT_EQ(put(base, hexId('d', group), id, 0, randomBytes(32)).status, 200);
            EXPECT_EQ(complete(base, hexId('d', group), id), 200);
        }
        return status;
    };
    for (int n = 0; n < 40; ++n)
        ASSERT_EQ(tiny(0, n), 201) << n;
    EXPECT_EQ(tiny(0, 40), 507);
    EXPECT_EQ(lastCreate.code(), QStringLiteral("quota")) << "the group's live shares";
    // More groups, until the address's 1 MiB is taken.
    int made = 40, status = 201;
    for (int g = 1; g < 10 && status == 201; ++g)
        for (int n = 0; n < 40 && status == 201; ++n)
            made += (status = tiny(g, n)) == 201 ? 1 : 0;
    EXPECT_EQ(status, 507);
    EXPECT_EQ(lastCreate.code(), QStringLiteral("server"));
    const qint64 charged = shares.store().addressBytes(QStringLiteral("127.0.0.1"));
    const qint64 onDisk = diskUsage(shares.store().root());
    std::printf("%d shares of 16 bytes: charged %lld bytes, their folders and files take %lld\n", made,
                static_cast<long long>(charged), static_cast<long long>(onDisk));
    EXPECT_LE(charged, kMiB);
    EXPECT_LE(onDisk, charged);
    EXPECT_GT(made, 80) << "a share of 16 bytes is charged about 9 KiB";
    EXPECT_LT(made, 120);
    relay.settings().addresses.shareBytes = AddressLimits().shareBytes; // the honest client's 5 MiB

    honestClientGoesAboutItsBusiness(kSealedChunk);
}

// Relay-wide totals held in memory: sixteen strangers each announce a 4 MiB body and send none of it,
// and strangers hold 20 joined pairing rooms each (a /56 would hold its 256 /64s' worth the same way).
// The honest client's bodies take the place of stalled ones and are never dropped, and its waiting room
// outlives the quiet rooms of the strangers' joined pairs.
TEST_F(AddressSharesTest, StrangersHoldingBodiesAndRoomsLeaveTheHonestClientItsTurn) {
    relay.settings().maxRooms = 100;
    relay.settings().roomIdle = 300ms;
    web.settings().bodyGrace = 300ms;
    web.settings().bodyIdle = 120s;
    shares.settings().mailer = [](const QStringList&, const QByteArray&) { return true; };
    std::vector<std::unique_ptr<HeldBody>> bodies;
    for (int i = 0; i < 16; ++i)
        bodies.push_back(
            std::make_unique<HeldBody>(stranger(10, i), relay.port(), "/anything", kSealedChunk, 0));
    ASSERT_TRUE(waitUntil(
        [&] { return std::all_of(bodies.begin(), bodies.end(), [](const auto& b) { return b->sent(); }); }));

    // Seven strangers open and join as many rooms as they may: three take their twenty, the fourth what
    // is left outside the reserve, the others one room each of it.
    std::vector<std::unique_ptr<RawWebSocket>> rooms;
    int room = 0, joined = 0;
    const auto joinedRoom = [&](const QHostAddress& from) {
        auto first = std::make_unique<RawWebSocket>(), second = std::make_unique<RawWebSocket>();
        const int n = room++;
        if (!openFrom(*first, from, relay.port(), roomTarget(n))) return false;
        if (!openFrom(*second, from, relay.port(), roomTarget(n))) return false;
        rooms.push_back(std::move(first));
        rooms.push_back(std::move(second));
        return true;
    };
    for (int s = 0; s < 7; ++s)
        for (int r = 0; r < 20; ++r)
            joined += joinedRoom(stranger(30, s)) ? 1 : 0;
    std::printf("strangers' joined rooms: %d, some of them in place of others\n", joined);
    EXPECT_GE(joined, 3 * 20 + 15 + 3);

    // While the honest device waits in its room, new strangers fill the relay's rooms; once the joined
    // pairs have been quiet for a while, theirs give way, never the waiting one.
    honestClientGoesAboutItsBusiness(kSealedChunk, [&] {
        for (int s = 0; s < 30; ++s)
            EXPECT_TRUE(waitUntil([&] { return joinedRoom(stranger(60, s)); })) << s;
    });
    int dropped = 0;
    for (const auto& b : bodies)
        dropped += b->ended() && b->status() == 0 ? 1 : 0;
    std::printf("stalled bodies dropped for the honest ones: %d of 16\n", dropped);
    EXPECT_GE(dropped, 1);
    EXPECT_LE(relay.memoryBudget().held, relay.settings().memoryLimit);
}

// Relay-wide totals kept on disk and by the day: five strangers store what they may of a 64 MiB store,
// eleven send sixty e-mails each, and five take install codes. The honest client's share, e-mail and
// code still fit: each total's reserve is for addresses holding little of it.
TEST_F(AddressSharesTest, StrangersTakingTheStoreTheDaysMailAndTheCodesLeaveTheHonestClientItsTurn) {
    shares.store().limits().storeLimit = 64 * kMiB;
    relay.settings().addresses.shareBytes = 16 * kMiB;
    web.settings().installCodesTotal = 40;
    int mails = 0;
    shares.settings().mailer = [&](const QStringList& to, const QByteArray&) {
        mails += int(to.size());
        return true;
    };
    const QString key = QString::fromLatin1(relayToken('k'));
    Json many = Json::array();
    for (int i = 0; i < 10; ++i)
        many.push_back("p" + std::to_string(i) + "@example.com");
    for (int s = 0; s < 11; ++s) {
        Forwarder from(relay.port(), stranger(40, s));
        const QString at = from.base(relay.url()), group = hexId('c', s), id = shareId('m', s);
        ASSERT_EQ(create(at, group, id, 1, 32), 201);
        ASSERT_EQ(put(at, group, id, 0, randomBytes(32)).status, 200);
        ASSERT_EQ(complete(at, group, id), 200);
        RelaySendOptions body;
        body.json = Json{{"to", many}, {"link", ss(base + "/s/" + id + "#" + key)}, {"files", 1}};
        for (int r = 0; r < 6; ++r)
            request(at, "POST", "/g/" + group + "/shares/" + id + "/email", relayToken('s'), body);
    }
    std::printf("strangers reached %d of the day's 500 e-mails\n", mails);
    EXPECT_LT(mails, 500);

    // A small holder of this small store may hold 6.4 MiB (of the 10 GiB of the default store, 1 %),
    // and of its 40 install codes 4.
    relay.settings().addresses.smallPercent = 10;
    int stored = 0;
    for (int s = 0; s < 5; ++s) {
        Forwarder from(relay.port(), stranger(60, s));
        const QString at = from.base(relay.url());
        for (int n = 0; n < 5; ++n) {
            const QString group = hexId('5', s * 10 + n), id = shareId('5', s * 10 + n);
            if (create(at, group, id, 1, kSealedChunk) != 201) break;
            ASSERT_EQ(put(at, group, id, 0, randomBytes(kSealedChunk)).status, 200);
            ASSERT_EQ(complete(at, group, id), 200);
            ++stored;
        }
    }
    EXPECT_EQ(stored, 3 + 3 + 3 + 2 + 1);

    int codes = 0;
    for (int s = 0; s < 5; ++s) {
        Forwarder from(relay.port(), stranger(70, s));
        for (int n = 0; n < 10; ++n)
            codes += request(from.base(relay.url()), "POST", "/g/" + hexId('9', s * 10 + n) + "/install-code",
                             relayToken('s'))
                         .status == 201;
    }
    std::printf("strangers were given %d install codes, some in place of others\n", codes);
    EXPECT_GE(codes, 30 + 4 + 4);

    honestClientGoesAboutItsBusiness(256 * 1024);
    EXPECT_LE(shares.store().storedBytes(), shares.store().limits().storeLimit);
    EXPECT_LE(diskUsage(shares.store().root()), shares.store().limits().storeLimit);
}

// Attack 5 against the program: 100 bodies of 8 MiB announced and held from one address; an honest
// transfer between two devices elsewhere goes through (its speed against alone is bench/'s to measure).
TEST(AddressProgramTest, HeldBodiesDoNotStarveAnHonestTransfer) {
    RelayProgram relay({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(relay.waitForAddress().isValid());
    const quint16 port = relay.port();
    std::vector<std::unique_ptr<HeldBody>> held;
    for (int i = 0; i < 100; ++i)
        held.push_back(std::make_unique<HeldBody>(
            QHostAddress::LocalHost, port,
            "/g/" + hexId('a', i).toLatin1() + "/shares/" + shareId('h').toLatin1() + "/0/0", 8 * kMiB, 0));
    // The address has 16 MiB of bodies in flight: two are read, the others refused before their bodies.
    ASSERT_TRUE(waitUntil([&] {
        return std::count_if(held.begin(), held.end(), [](const auto& h) { return h->status() == 503; }) ==
               98;
    }));
    for (const auto& h : held)
        if (h->status() == 0) h->send(8 * kMiB - 1);
    ASSERT_TRUE(waitUntil(
        [&] { return std::all_of(held.begin(), held.end(), [](const auto& h) { return h->sent(); }); }));

    BlockingSocket sender, receiver;
    sender.setSource(kHonest);
    receiver.setSource(kHonest);
    const QString group = hexId('b'), from = kDevA, to = kDevB;
    ASSERT_EQ(receiver.open(port, groupTarget("", group, to), relayToken('h')), 101);
    ASSERT_EQ(sender.open(port, groupTarget("", group, from), relayToken('h')), 101);
    ASSERT_TRUE(sender.receive() && receiver.receive() && receiver.receive()); // hellos, presence
    EXPECT_EQ(transferTenMegabytes(sender, receiver, to), 40);
}

// --trusted-proxy: two clients behind the proxy are counted apart by their X-Forwarded-For; a client
// that is not the proxy is counted by its own address whatever the header says.
TEST(AddressProgramTest, ATrustedProxyNamesItsClientsAndNobodyElseCan) {
    RelayProgram relay({"--listen", "127.0.0.1:0", "--trusted-proxy", "127.0.0.1", "--address-rooms", "1"});
    ASSERT_TRUE(relay.waitForAddress().isValid());
    const quint16 port = relay.port();
    const auto forwardedFor = [](const char* address) {
        return RawWebSocket::Headers{{"X-Forwarded-For", QByteArray("203.0.113.50, ") + address}};
    };
    RawWebSocket first, second, stranger;
    EXPECT_TRUE(first.open(port, roomTarget(1), forwardedFor("198.51.100.1")));
    EXPECT_TRUE(second.open(port, roomTarget(2), forwardedFor("198.51.100.2")));
    RawWebSocket again;
    EXPECT_FALSE(again.open(port, roomTarget(3), forwardedFor("198.51.100.1"))) << "one room per address";
    EXPECT_TRUE(openFrom(stranger, kHonest, port, roomTarget(4), forwardedFor("198.51.100.3")));
    RawWebSocket strangerAgain;
    EXPECT_FALSE(openFrom(strangerAgain, kHonest, port, roomTarget(5), forwardedFor("198.51.100.4")))
        << "a client that is not the proxy chose its address";
}

// What an address was charged is kept with the relay's state: a restart hands it no fresh allowance.
TEST(AddressProgramTest, WhatAnAddressWasChargedOutlivesARestart) {
    QTemporaryDir data;
    const QStringList args = {"--listen",
                              "127.0.0.1:0",
                              "--data",
                              data.path(),
                              "--address-groups-per-hour",
                              "2",
                              "--address-install-codes",
                              "1",
                              "--installer",
                              QCoreApplication::applicationFilePath()};
    const auto open = [](quint16 port, int group) {
        BlockingSocket s;
        const int status = s.open(port, groupTarget("", hexId('e', group), kDevA), relayToken('e'));
        s.reset();
        return status;
    };
    const auto code = [](const QUrl& url, int group) {
        return request(shareHttpBase(url), "POST", "/g/" + hexId('e', group) + "/install-code",
                       relayToken('e'))
            .status;
    };
    {
        RelayProgram relay(args);
        const QUrl url = relay.waitForAddress();
        ASSERT_TRUE(url.isValid());
        ASSERT_EQ(open(relay.port(), 0), 101);
        ASSERT_EQ(open(relay.port(), 1), 101);
        ASSERT_EQ(code(url, 0), 201);
        ASSERT_TRUE(relay.stop());
    }
    RelayProgram relay(args);
    const QUrl url = relay.waitForAddress();
    ASSERT_TRUE(url.isValid());
    EXPECT_EQ(open(relay.port(), 2), 503) << "a third group within the hour";
    EXPECT_EQ(open(relay.port(), 1), 101) << "a known group";
    EXPECT_EQ(code(url, 1), 429) << "a second live install code";
}

} // namespace
} // namespace zuvo::relay::test
