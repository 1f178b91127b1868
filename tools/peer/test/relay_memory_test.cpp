// The relay program's memory against hostile clients and a stopped reader, read from the kernel
// (resident and peak resident memory of the zuvo-relay process), with two real devices transferring
// through the same relay afterwards.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QTimer>

#include "tools/peer/test/processes.h"
#include "zuvo_core/src/ws_frame.h"
#include "zuvo_core/testsupport/raw_websocket.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace std::chrono_literals;

namespace zuvo::test {
namespace {

// A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM").
qint64 procStatus(qint64 pid, const QByteArray& field) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ')[0].toLongLong() * 1024;
    return -1;
}

QByteArray hex32(int n) {
    return QByteArray::number(n, 16).rightJustified(32, '0');
}

// The group endpoint of a group nobody has used yet: any client gets in, its token binds the group.
QByteArray strangerTarget(int n) {
    return "/g/" + hex32(0xf000 + n) + "?d=" + hex32(1) + "&v=1";
}
RawWebSocket::Headers strangerAuth(int n) {
    return {{"Authorization",
             "Bearer " + QByteArray(32, char('a' + n % 26))
                             .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)}};
}

class RelayMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test holds a thousand sockets of its own.
        rlimit limit = {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);

        // Limits scaled down where a test would otherwise wait or need much memory: 24 unfinished
        // messages of the default 8 MiB cap would pass the default 256 MiB bound.
        ASSERT_TRUE(relay.start(home.sub(QStringLiteral("relay")), 0,
                                {QStringLiteral("--memory-limit"), QString::number(kMemoryLimit),
                                 QStringLiteral("--head-timeout"), QStringLiteral("1000")}));
        ASSERT_TRUE(desk.start(relay.url()));
        ASSERT_TRUE(pocket.start(relay.url()));
        ASSERT_TRUE(pairAndMeet(desk, pocket));
        pocketId = pocket.id();
    }

    void TearDown() override {
        for (PeerProcess* p : {&desk, &pocket})
            if (p->running()) {
                p->resume();
                EXPECT_EQ(p->quit(), std::optional<int>(0)) << p->name().toStdString();
            }
        relay.kill();
    }

    static constexpr qint64 kMemoryLimit = 48 * kMiB;

    qint64 relayResident() const { return procStatus(relay.pid(), "VmRSS"); }
    qint64 relayPeak() const { return procStatus(relay.pid(), "VmHWM"); }

    // Desk sends a fresh folder to Pocket; it must land byte for byte.
    void normalTransfer(const QString& name, qint64 size) {
        const QString folder = home.sub(QStringLiteral("out/") + name);
        writeFile(folder + QStringLiteral("/data.bin"), size, std::uint64_t(size));
        const auto d0 = desk.mark(), p0 = pocket.mark();
        desk.command({{"cmd", "send"}, {"peer", pocketId.toStdString()}, {"paths", {folder.toStdString()}}});
        const auto received = pocket.waitFor(
            [](const Json& e) { return e.value("ev", "") == "received" && e["ok"] == true; }, 300s, p0);
        ASSERT_TRUE(received) << "the transfer after the hostile clients never landed";
        const auto sent = desk.waitForEvent("sent", 60s, d0);
        ASSERT_TRUE(sent);
        EXPECT_EQ((*sent)["ok"], true);
        const QString landed = pocket.incomingDir() + QLatin1Char('/') +
                               QString::fromStdString((*received)["transfer"]) + QLatin1Char('/') + name +
                               QStringLiteral("/data.bin");
        EXPECT_TRUE(sameBytes(folder + QStringLiteral("/data.bin"), landed));
    }

    TestHome home;
    RelayProcess relay;
    PeerProcess desk{QStringLiteral("Desk"), home.sub(QStringLiteral("desk"))};
    PeerProcess pocket{QStringLiteral("Pocket"), home.sub(QStringLiteral("pocket"))};
    QString pocketId;
};

// 24 sockets, each sending one fragmented message that never ends (up to 60 MiB each).
void unfinishedMessages(quint16 port) {
    std::vector<std::unique_ptr<RawWebSocket>> sockets;
    for (int i = 0; i < 24; ++i) {
        auto s = std::make_unique<RawWebSocket>();
        ASSERT_TRUE(s->open(port, strangerTarget(i), strangerAuth(i)));
        sockets.push_back(std::move(s));
    }
    const QByteArray fragment = hex32(2).left(16) + QByteArray(kMiB - 16, 'h');
    std::vector<qint64> sent(sockets.size(), 0);
    // Each socket gets its next fragment once the previous one left the test's buffer.
    EXPECT_TRUE(waitUntil(
        [&] {
            bool allDone = true;
            for (size_t i = 0; i < sockets.size(); ++i) {
                RawWebSocket& s = *sockets[i];
                s.readEvents();
                if (s.closeCode >= 0 || s.ended || sent[i] >= 60 * kMiB) continue;
                allDone = false;
                if (s.tcp.bytesToWrite() > 0) continue;
                s.send(false, sent[i] == 0 ? ws::kBinary : ws::kContinuation, fragment);
                sent[i] += fragment.size();
            }
            return allDone;
        },
        120s));
    for (const auto& s : sockets) {
        EXPECT_TRUE(s->closeCode == ws::kTooBig || s->closeCode == ws::kPolicyViolation) << s->closeCode;
    }
}

// 1,017 sockets that send a request head a byte at a time and never finish it; a device connecting
// meanwhile still gets in.
void endlessHeads(quint16 port, PeerProcess& pocket, const QString& relayUrl) {
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    int closed = 0;
    for (int i = 0; i < 1017; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        QObject::connect(s.get(), &QTcpSocket::disconnected, [&] { ++closed; });
        s->connectToHost(QHostAddress::LocalHost, port);
        s->write("G");
        sockets.push_back(std::move(s));
    }
    QTimer trickle;
    QObject::connect(&trickle, &QTimer::timeout, [&] {
        for (const auto& s : sockets)
            if (s->state() == QAbstractSocket::ConnectedState) s->write("E");
    });
    trickle.start(300);
    // A device that comes online now is served.
    ASSERT_EQ(pocket.quit(), std::optional<int>(0));
    ASSERT_TRUE(pocket.start(relayUrl));
    pocket.command({{"cmd", "connect"}});
    const auto online = pocket.waitFor(
        [](const Json& e) { return e.value("ev", "") == "status" && e["status"] == "online"; }, 60s);
    EXPECT_TRUE(online) << "a device was refused while the endless heads were open";
    EXPECT_TRUE(waitUntil([&] { return closed == int(sockets.size()); }, 60s)) << closed << " closed";
}

// A device that never reads while another sends to it as fast as it can: the relay stops reading
// from the sender instead of holding what it sent.
void neverReads(quint16 port) {
    RawWebSocket reader, writer;
    const RawWebSocket::Headers auth = strangerAuth(99);
    const QByteArray group = hex32(0xbeef);
    ASSERT_TRUE(reader.open(port, "/g/" + group + "?d=" + hex32(2) + "&v=1", auth));
    ASSERT_TRUE(writer.open(port, "/g/" + group + "?d=" + hex32(1) + "&v=1", auth));
    reader.tcp.setReadBufferSize(64 * 1024); // the test's side stops reading too once this is full
    const QByteArray message = QByteArray::fromHex(hex32(2)) + QByteArray(256 * 1024, 'n');
    qint64 queued = 0;
    // 256 MiB go into the writer's buffer as fast as the relay takes them; the relay takes a few MiB
    // and then stops reading, so most of it stays in the test's buffer.
    while (queued < 256 * kMiB) {
        writer.send(true, ws::kBinary, message);
        queued += message.size();
    }
    waitUntil([&] { return writer.tcp.bytesToWrite() == 0; }, 3s);
    EXPECT_GT(writer.tcp.bytesToWrite(), 128 * kMiB) << "the relay read on while its recipient did not";
}

TEST_F(RelayMemoryTest, HostileClientsLeaveTheRelaySmallAndTheDevicesServed) {
    struct Case {
        const char* name;
        std::function<void()> act;
    };
    const quint16 port = relay.port();
    // The relay holds what it counts: no more than its bound above what it held when idle (a little
    // more for its pools and the heap's own slack).
    const qint64 allowed = relayResident() + kMemoryLimit + 16 * kMiB;
    const std::vector<Case> cases = {
        {"24 unfinished fragmented messages of 60 MiB", [&] { unfinishedMessages(port); }},
        {"1,017 request heads that never end", [&] { endlessHeads(port, pocket, relay.url()); }},
        {"an unmasked frame",
         [&] {
             RawWebSocket s;
             ASSERT_TRUE(s.open(port, strangerTarget(50), strangerAuth(50)));
             s.send(true, ws::kPing, "ping", false);
             EXPECT_EQ(s.waitForClose(), ws::kProtocolError);
             EXPECT_EQ(s.pongs, 0);
         }},
        {"a device that never reads", [&] { neverReads(port); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.act();
        normalTransfer(QString::fromLatin1(c.name).left(2).trimmed() + QStringLiteral("x"), 20 * kMiB + 7);
        EXPECT_LT(relayPeak(), allowed) << "peak resident memory of the relay";
    }
}

TEST_F(RelayMemoryTest, AStoppedReaderKeepsTheRelayFlatAndGetsEverythingAfterwards) {
    const QString folder = home.sub(QStringLiteral("out/slow"));
    writeFile(folder + QStringLiteral("/big.bin"), 200 * kMiB + 11, 77);
    const auto p0 = pocket.mark();
    desk.command({{"cmd", "send"}, {"peer", pocketId.toStdString()}, {"paths", {folder.toStdString()}}});
    ASSERT_TRUE(pocket.waitFor(
        [](const Json& e) {
            return e.value("ev", "") == "progress" && e["direction"] == "in" && e["bytes"].get<qint64>() > 0;
        },
        120s, p0));
    // The receiving device stops reading its socket for 5 s while its peer goes on sending.
    pocket.pause();
    const qint64 before = relayResident();
    qint64 highest = before;
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] { highest = std::max(highest, relayResident()); });
    sample.start(10);
    spinFor(5s);
    sample.stop();
    pocket.resume();
    EXPECT_LT(highest - before, 32 * kMiB) << "the relay grew while the reader was stopped";

    const auto received = pocket.waitFor(
        [](const Json& e) { return e.value("ev", "") == "received" && e["ok"] == true; }, 300s, p0);
    ASSERT_TRUE(received);
    expectSingleCopy(pocket.incomingDir(), folder);
}

} // namespace
} // namespace zuvo::test
