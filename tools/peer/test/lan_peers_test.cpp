// Two zuvo-peer devices with local-network links, each in a network namespace of its own, joined by a
// veth pair; the relay listens on the first namespace's end of the pair. A transfer runs on the TCP link
// between them and one side ends it: the other side must hear of it over that link (or the relay),
// whatever the link still carries when it closes. And a receiver that ends while one of its chunk
// writes is late (killed, or told to quit) resumes without a gap in any file.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include "tools/peer/test/processes.h"
#include "zuvo_core/testsupport/netns.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace std::chrono_literals;

namespace zuvo::test {
namespace {

constexpr qint64 kLanPeersFileSize = 1024 * kMiB;

class LanPeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ns.error().isEmpty()) GTEST_SKIP() << ns.error().toStdString();
        other = QStringLiteral("zuvo-lan-%1").arg(QCoreApplication::applicationPid());
        ns.sh(QStringLiteral("ip netns delete ") + other);
        const QString in = QStringLiteral("ip netns exec ") + other + QLatin1Char(' ');
        if (!ns.sh(QStringLiteral("ip netns add ") + other)) GTEST_SKIP() << "cannot add a network namespace";
        made = true;
        if (!ns.sh(QStringLiteral("ip link add va type veth peer name vb netns ") + other) ||
            !ns.sh(QStringLiteral("ip addr add 10.78.0.1/24 dev va")) ||
            !ns.sh(QStringLiteral("ip link set va up")) ||
            !ns.sh(in + QStringLiteral("ip addr add 10.78.0.2/24 dev vb")) ||
            !ns.sh(in + QStringLiteral("ip link set vb up")) ||
            !ns.sh(in + QStringLiteral("ip link set lo up")))
            GTEST_SKIP() << "cannot join the namespaces with a veth pair";
        relay.host = QStringLiteral("10.78.0.1");
        ASSERT_TRUE(relay.start(home.sub(QStringLiteral("relay"))));
        for (PeerProcess* p : {&desk, &pocket})
            p->arguments = QStringList{QStringLiteral("--direct"), QStringLiteral("lan")};
        pocket.wrapper =
            QStringList{QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), other};
    }

    void TearDown() override {
        for (PeerProcess* p : {&desk, &pocket})
            if (p->running()) {
                EXPECT_EQ(p->quit(), std::optional<int>(0)) << p->name().toStdString();
            }
        relay.kill();
        if (mounted) ns.sh(QStringLiteral("umount -l ") + pocket.incomingDir());
        if (made) ns.sh(QStringLiteral("ip netns delete ") + other);
    }

    // Starts both devices and pairs them. With `roomFor` the receiver's incoming folder is a file system
    // of that many bytes, so that writing more fails.
    void startPeers(qint64 roomFor = 0) {
        if (roomFor > 0) {
            ASSERT_TRUE(QDir().mkpath(pocket.incomingDir()));
            if (!ns.sh(QStringLiteral("mount -t tmpfs -o size=%1 tmpfs %2")
                           .arg(roomFor)
                           .arg(pocket.incomingDir())))
                GTEST_SKIP() << "cannot mount a small file system";
            mounted = true;
        }
        ASSERT_TRUE(desk.start(relay.url()));
        ASSERT_TRUE(pocket.start(relay.url()));
        ASSERT_TRUE(pairAndMeet(desk, pocket));
        pocketId = pocket.id();
    }

    // A large file that costs nothing to make (it holds zeros and no blocks on disk).
    QString bigFile() {
        const QString path = home.sub(QStringLiteral("out")) + QStringLiteral("/big.bin");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(kLanPeersFileSize));
        return path;
    }

    // The first progress of `peer` that shows the transfer on the link part-way.
    static std::optional<Json> partWayOnTheLink(PeerProcess& peer, const std::string& direction) {
        return peer.waitFor(
            [&](const Json& e) {
                return e.value("ev", "") == "progress" && e["direction"] == direction && e["path"] == "lan" &&
                       e["bytes"].get<std::int64_t>() > 0 && e["bytes"] < e["total"];
            },
            120s);
    }

    // After one side ended the transfer: how the other side's end reads, and what is left on the receiver.
    void expectEndedOnBothSides(const Json& sent, const Json& received, const std::string& reason,
                                bool senderEnded) {
        EXPECT_EQ(sent["ok"], false) << sent.dump();
        EXPECT_EQ(sent["reason"], reason) << sent.dump();
        EXPECT_EQ(sent["byPeer"], !senderEnded) << sent.dump();
        EXPECT_EQ(received["ok"], false) << received.dump();
        EXPECT_EQ(received["reason"], reason) << received.dump();
        EXPECT_EQ(received["byPeer"], senderEnded) << received.dump();
        EXPECT_NE(std::find(sent["via"].begin(), sent["via"].end(), "lan"), sent["via"].end()) << sent.dump();
        // The sender does not try again, and nothing lands.
        EXPECT_EQ(desk.eventsOf("sent").size(), 1u);
        for (const Json& e : desk.eventsOf("progress"))
            EXPECT_NE(e["state"], "retrying") << e.dump();
        EXPECT_EQ(pocket.eventsOf("incoming").size(), 1u);
        const QDir incoming(pocket.incomingDir());
        EXPECT_EQ(incoming.entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList())
            << "a transfer landed";
        EXPECT_EQ(QDir(incoming.filePath(QStringLiteral(".partial")))
                      .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList())
            << "the staging folder stayed";
    }

    static void note(const char* what, const QElapsedTimer& since) {
        std::printf("[ lan peers ] %s: the other side ended %lld ms later\n", what,
                    static_cast<long long>(since.elapsed()));
    }

    void sendBigFile() {
        desk.command(
            {{"cmd", "send"}, {"peer", pocketId.toStdString()}, {"paths", {bigFile().toStdString()}}});
    }

    // Sends the large file and has one side cancel it once it runs part-way on the link.
    void cancelOnTheLink(bool senderCancels) {
        startPeers();
        sendBigFile();
        PeerProcess& canceller = senderCancels ? desk : pocket;
        const auto partWay = partWayOnTheLink(canceller, senderCancels ? "out" : "in");
        ASSERT_TRUE(partWay) << "the transfer never got under way on the link";
        QElapsedTimer since;
        since.start();
        canceller.command({{"cmd", "cancel"}, {"transfer", (*partWay)["transfer"]}});
        const auto sent = desk.waitForEvent("sent", 60s);
        const auto received = pocket.waitForEvent("received", 60s);
        ASSERT_TRUE(sent && received);
        note(senderCancels ? "sender cancelled" : "receiver cancelled", since);
        expectEndedOnBothSides(*sent, *received, "user", senderCancels);
    }

    // A folder of `count` files of 300 KiB: two chunks each, both large enough to be opened and written
    // on the workers.
    QString smallFiles(int count) {
        const QString root = home.sub(QStringLiteral("out/many"));
        for (int i = 0; i < count; ++i)
            writeFile(root + QStringLiteral("/f%1.bin").arg(i, 3, 10, QLatin1Char('0')), kSmallFileSize,
                      std::uint64_t(100 + i));
        return root;
    }

    // The files of full length in a staging folder.
    static int wholeFilesIn(const QString& staging) {
        int whole = 0;
        for (const auto& [rel, size] : filesBelow(staging))
            if (!rel.startsWith(QLatin1Char('.')) && size == kSmallFileSize) ++whole;
        return whole;
    }

    // The receiver's write of the first chunk of the first file is held back while the chunks after it
    // are opened and the next files written; then the receiver ends (`kill`: SIGKILL, else "quit") and
    // starts again, and the sender's retry resumes on what it left. Every file must land whole.
    void endWhileAWriteIsLate(bool kill) {
        // Killed: the write would wait a minute. Quitting waits for it (it takes a few seconds).
        // Three workers whatever the machine's cores: with one, the held write would hold every other
        // file back too and nothing could overtake it.
        pocket.arguments << QStringLiteral("--cipher-threads") << QStringLiteral("3")
                         << QStringLiteral("--cipher-offload") << QStringLiteral("always")
                         << QStringLiteral("--late-write")
                         << (kill ? QStringLiteral("0:0:60000") : QStringLiteral("0:0:2000"));
        startPeers();
        const QString folder = smallFiles(40);
        desk.command({{"cmd", "send"}, {"peer", pocketId.toStdString()}, {"paths", {folder.toStdString()}}});
        ASSERT_TRUE(pocket.waitForEvent("late-write", 120s)) << "the held-back write never came";
        const auto incoming = pocket.waitForEvent("incoming", 10s);
        ASSERT_TRUE(incoming);
        const QString staging = pocket.incomingDir() + QStringLiteral("/.partial/") +
                                QString::fromStdString((*incoming)["transfer"].get<std::string>());
        // Later files are written meanwhile: chunks of one file wait for the one before, other files not.
        ASSERT_TRUE(waitUntil([&] { return wholeFilesIn(staging) >= 3; }, 60s))
            << "no later file was written while the first waited";
        const auto deskMark = desk.mark();
        if (kill) {
            pocket.pause();
            pocket.kill();
        } else {
            ASSERT_EQ(pocket.quit(), std::optional<int>(0));
        }
        ASSERT_TRUE(pocket.eventsOf("received").empty() || pocket.eventsOf("received")[0]["ok"] == false);
        // Started again once the relay has seen the old process go.
        ASSERT_TRUE(waitSeenOffline(desk, pocketId, deskMark));
        pocket.arguments = QStringList{QStringLiteral("--direct"), QStringLiteral("lan")};
        ASSERT_TRUE(pocket.start(relay.url()));
        pocket.command({{"cmd", "connect"}});
        const auto sent = desk.waitForEvent("sent", 300s);
        ASSERT_TRUE(sent) << "the sender never finished";
        EXPECT_EQ((*sent)["ok"], true) << sent->dump();
        ASSERT_TRUE(pocket.waitFor(
            [](const Json& e) { return e.value("ev", "") == "received" && e["ok"] == true; }, 120s));
        expectSingleCopy(pocket.incomingDir(), folder);
    }

    // Whether `transfer` moved in `events` [from, to): a progress with bytes in it, or its successful end.
    static bool movedBetween(const std::vector<Json>& events, const Json& transfer, std::size_t from,
                             std::size_t to) {
        for (std::size_t i = from; i < to && i < events.size(); ++i) {
            const Json& e = events[i];
            if (e.value("transfer", Json()) != transfer) continue;
            const std::string ev = e.value("ev", "");
            if (ev == "progress" && e["bytes"].get<std::int64_t>() > 0) return true;
            if ((ev == "sent" || ev == "received") && e["ok"] == true) return true;
        }
        return false;
    }

    static std::size_t indexOf(const std::vector<Json>& events, const std::string& ev) {
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i].value("ev", "") == ev) return i;
        return events.size();
    }

    static constexpr qint64 kSmallFileSize = 300 * 1024;

    NetworkNamespace ns;
    QString other;
    bool made = false;
    bool mounted = false;
    TestHome home;
    RelayProcess relay;
    PeerProcess desk{QStringLiteral("Desk"), home.sub(QStringLiteral("desk"))};
    PeerProcess pocket{QStringLiteral("Pocket"), home.sub(QStringLiteral("pocket"))};
    QString pocketId;
};

TEST_F(LanPeersTest, TheReceiversCancelOnTheLinkEndsTheSenderAtOnce) {
    cancelOnTheLink(false);
}

TEST_F(LanPeersTest, TheSendersCancelOnTheLinkEndsTheReceiverAtOnceAndRemovesItsStaging) {
    cancelOnTheLink(true);
}

TEST_F(LanPeersTest, AReceiverWhoseDiskIsFullEndsTheSenderWithIo) {
    startPeers(48 * kMiB);
    sendBigFile();
    const auto received = pocket.waitForEvent("received", 120s);
    ASSERT_TRUE(received) << "the receiver never ended";
    QElapsedTimer since;
    since.start();
    const auto sent = desk.waitForEvent("sent", 60s);
    ASSERT_TRUE(sent);
    note("receiver's disk full", since);
    expectEndedOnBothSides(*sent, *received, "io", false);
}

TEST_F(LanPeersTest, ATransferThatMovedOntoTheLinkSaysSoInItsFinalEvents) {
    startPeers();
    const QString folder = home.sub(QStringLiteral("out/small"));
    writeFile(folder + QStringLiteral("/a.bin"), 6 * kMiB + 1, 21);
    desk.command({{"cmd", "send"}, {"peer", pocketId.toStdString()}, {"paths", {folder.toStdString()}}});
    const auto sent = desk.waitForEvent("sent", 120s);
    const auto received = pocket.waitFor(
        [](const Json& e) { return e.value("ev", "") == "received" && e["ok"] == true; }, 120s);
    ASSERT_TRUE(sent && received);
    EXPECT_EQ((*sent)["ok"], true) << sent->dump();
    for (const Json* e : {&*sent, &*received}) {
        EXPECT_EQ((*e)["path"], "lan") << e->dump();
        EXPECT_EQ((*e)["via"].back(), "lan") << e->dump();
    }
    expectSingleCopy(pocket.incomingDir(), folder);
}

TEST_F(LanPeersTest, AReceiverKilledWhileAChunkWriteIsLateResumesWithEveryFileWhole) {
    endWhileAWriteIsLate(true);
}

TEST_F(LanPeersTest, AReceiverThatQuitsWhileAChunkWriteIsLateResumesWithEveryFileWhole) {
    endWhileAWriteIsLate(false);
}

// One chunk write of the receiver is held 20 s (a disk that stalls on one file). Three more transfers
// to the receiver and one from it, all started while the write is held, move on meanwhile: each shows
// progress before the hold ends, so no worker of the receiver waits for the held write. No send is
// refused "busy", and the held file arrives whole once its write goes through.
TEST_F(LanPeersTest, AHeldWriteHoldsBackOnlyItsOwnFile) {
    pocket.arguments << QStringLiteral("--cipher-threads") << QStringLiteral("3")
                     << QStringLiteral("--cipher-offload") << QStringLiteral("always")
                     << QStringLiteral("--late-write") << QStringLiteral("1:1:20000");
    startPeers();
    const QString deskId = desk.id();
    std::map<QString, QString> sent; // file name -> the file sent
    const QString heldFolder = home.sub(QStringLiteral("out/held"));
    for (const auto& [name, size] : {std::pair{QStringLiteral("a.bin"), 2 * kMiB + 1},
                                     std::pair{QStringLiteral("b.bin"), 8 * kMiB + 3}}) {
        sent[name] = heldFolder + QLatin1Char('/') + name;
        writeFile(sent[name], size, std::uint64_t(size));
    }
    // The other transfers' files are made first: during the hold there is only sending to do.
    QStringList others;
    for (int i = 0; i < 3; ++i) {
        const QString name = QStringLiteral("in%1.bin").arg(i);
        sent[name] = home.sub(QStringLiteral("out/in%1").arg(i)) + QLatin1Char('/') + name;
        writeFile(sent[name], 32 * kMiB + i, std::uint64_t(30 + i));
        others << sent[name];
    }
    const QString back = home.sub(QStringLiteral("out/back")) + QStringLiteral("/back.bin");
    writeFile(back, 32 * kMiB + 7, 40);
    sent[QStringLiteral("back.bin")] = back;

    desk.command({{"cmd", "send"}, {"peer", pocketId.toStdString()}, {"paths", {heldFolder.toStdString()}}});
    ASSERT_TRUE(pocket.waitForEvent("late-write", 120s)) << "the held write never came";
    for (const QString& path : others)
        desk.command({{"cmd", "send"}, {"peer", pocketId.toStdString()}, {"paths", {path.toStdString()}}});
    pocket.command({{"cmd", "send"}, {"peer", deskId.toStdString()}, {"paths", {back.toStdString()}}});
    ASSERT_TRUE(pocket.waitForEvent("late-write-end", 120s));

    // Every transfer that started during the hold moved before it ended.
    const std::vector<Json> events = pocket.events();
    const std::size_t start = indexOf(events, "late-write"), end = indexOf(events, "late-write-end");
    int incomingMoved = 0;
    for (const Json& e : pocket.eventsOf("incoming"))
        if (e["files"] == 1) {
            EXPECT_TRUE(movedBetween(events, e["transfer"], start, end)) << e.dump();
            ++incomingMoved;
        }
    EXPECT_EQ(incomingMoved, 3) << "not every transfer to the receiver started during the hold";
    bool outgoingMoved = false;
    for (std::size_t i = start; i < end; ++i)
        if (events[i].value("ev", "") == "progress" && events[i]["direction"] == "out")
            outgoingMoved = outgoingMoved || movedBetween(events, events[i]["transfer"], start, end);
    EXPECT_TRUE(outgoingMoved) << "the receiver's own send stood still during the hold";

    // Then every send finishes, none refused.
    ASSERT_TRUE(waitUntil([&] { return desk.eventsOf("sent").size() >= 4; }, 300s));
    ASSERT_TRUE(pocket.waitForEvent("sent", 300s));
    for (PeerProcess* p : {&desk, &pocket}) {
        for (const Json& e : p->eventsOf("sent"))
            EXPECT_EQ(e["ok"], true) << p->name().toStdString() << ": " << e.dump();
        for (const Json& e : p->events())
            EXPECT_NE(e.value("reason", Json()), "busy") << p->name().toStdString() << ": " << e.dump();
    }
    ASSERT_TRUE(
        desk.waitFor([](const Json& e) { return e.value("ev", "") == "received" && e["ok"] == true; }, 120s));
    std::map<QString, int> landed;
    auto check = [&](PeerProcess& receiver) {
        for (const Json& e : receiver.eventsOf("received"))
            if (e["ok"] == true)
                for (const Json& p : e["paths"]) {
                    const QString path = QString::fromStdString(p.get<std::string>());
                    const QString name = QFileInfo(path).fileName();
                    ++landed[name];
                    EXPECT_TRUE(sent.count(name) && sameBytes(sent[name], path))
                        << name.toStdString() << " differs";
                }
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            int ok = 0;
            for (const Json& e : pocket.eventsOf("received"))
                ok += e["ok"] == true;
            return ok >= 4;
        },
        120s));
    check(pocket);
    check(desk);
    for (const auto& [name, path] : sent)
        EXPECT_EQ(landed[name], 1) << name.toStdString();
}

} // namespace
} // namespace zuvo::test
