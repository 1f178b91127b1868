// Real processes: zuvo-relay and zuvo-peer started as programs, talking over loopback sockets, killed
// the hard way in the middle of a transfer.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include "tools/peer/test/processes.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace std::chrono_literals;

namespace zuvo::test {
namespace {

class PeerProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(relay.start(home.sub(QStringLiteral("relay"))));
        ASSERT_TRUE(desk.start(relay.url()));
        ASSERT_TRUE(pocket.start(relay.url()));
        ASSERT_TRUE(pairAndMeet(desk, pocket));
        deskId = desk.id();
        pocketId = pocket.id();
    }

    void TearDown() override {
        // Every process is stopped here, also when a test failed halfway.
        for (PeerProcess* p : {&desk, &pocket})
            if (p->running()) {
                EXPECT_EQ(p->quit(), std::optional<int>(0)) << p->name().toStdString();
            }
        relay.kill();
    }

    void send(PeerProcess& from, const QString& to, const QString& folder) {
        from.command({{"cmd", "send"}, {"peer", to.toStdString()}, {"paths", {folder.toStdString()}}});
    }

    static bool isIn(const Json& e) { return e.value("ev", "") == "progress" && e["direction"] == "in"; }

    // Waits until `receiver` reports an incoming transfer part-way: some bytes in, not all.
    static std::optional<Json> waitPartWay(PeerProcess& receiver, std::size_t from = 0) {
        return receiver.waitFor(
            [](const Json& e) {
                return isIn(e) && e["state"] == "transferring" && e["bytes"].get<std::int64_t>() > 0 &&
                       e["bytes"] < e["total"];
            },
            120s, from);
    }

    static QStringList stagingFolders(PeerProcess& receiver) {
        return QDir(receiver.incomingDir() + QStringLiteral("/.partial"))
            .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }

    // Kills the relay and starts it again on the same port and state, once both devices saw it go and
    // `whileDown` ran.
    void restartRelay(const std::function<void()>& whileDown = {}) {
        relay.kill();
        const auto deskMark = desk.mark(), pocketMark = pocket.mark();
        auto offline = [](const Json& e) { return e.value("ev", "") == "status" && e["status"] != "online"; };
        ASSERT_TRUE(desk.waitFor(offline, 60s, deskMark));
        ASSERT_TRUE(pocket.waitFor(offline, 60s, pocketMark));
        if (whileDown) whileDown();
        ASSERT_TRUE(relay.start(home.sub(QStringLiteral("relay")), relay.port()));
        auto online = [](const Json& e) { return e.value("ev", "") == "status" && e["status"] == "online"; };
        EXPECT_TRUE(desk.waitFor(online, 120s, deskMark));
        EXPECT_TRUE(pocket.waitFor(online, 120s, pocketMark));
    }

    static void expectSent(PeerProcess& sender, std::size_t from = 0) {
        const auto sent = sender.waitForEvent("sent", 300s, from);
        ASSERT_TRUE(sent) << sender.name().toStdString() << " never finished sending";
        EXPECT_EQ((*sent)["ok"], true) << sent->dump();
        EXPECT_EQ(sender.eventsOf("sent").size(), 1u);
    }

    // Waits for the transfer that lands; earlier attempts that broke off may have ended as failures.
    static Json expectReceived(PeerProcess& receiver, std::size_t files) {
        auto ok = [](const Json& e) { return e.value("ev", "") == "received" && e["ok"] == true; };
        const auto received = receiver.waitFor(ok, 300s);
        EXPECT_TRUE(received) << receiver.name().toStdString() << " never received the files";
        if (!received) return {};
        EXPECT_EQ((*received)["paths"].size(), files);
        for (const Json& p : (*received)["paths"])
            EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(p.get<std::string>()))) << p;
        for (const Json& e : receiver.eventsOf("received"))
            if (e != *received) {
                EXPECT_EQ(e["ok"], false) << "a second copy arrived: " << e.dump();
            }
        return *received;
    }

    // A folder large enough that a transfer of it over loopback is still running when a test steps in.
    QString bigFolder() {
        const QString root = home.sub(QStringLiteral("out/big"));
        writeFile(root + QStringLiteral("/first.bin"), 24 * kMiB + 5, 1);
        writeFile(root + QStringLiteral("/inner/second.bin"), 176 * kMiB + 3, 2);
        writeFile(root + QStringLiteral("/inner/last.txt"), 1000, 3);
        return root;
    }

    void restartPocketWith(const QStringList& options);

    // The first progress of the transfer that finally succeeded on `receiver` says where it started.
    static std::int64_t startOfFinalTransfer(PeerProcess& receiver, const Json& received) {
        for (const Json& e : receiver.events())
            if (isIn(e) && e["transfer"] == received["transfer"]) return e["bytes"].get<std::int64_t>();
        return -1;
    }

    TestHome home;
    RelayProcess relay;
    PeerProcess desk{QStringLiteral("Desk"), home.sub(QStringLiteral("desk"))};
    PeerProcess pocket{QStringLiteral("Pocket"), home.sub(QStringLiteral("pocket"))};
    QString deskId;
    QString pocketId;
};

TEST_F(PeerProcessTest, FoldersCrossBothWaysAtOnceByteForByte) {
    const QString alpha = home.sub(QStringLiteral("out/alpha"));
    writeFile(alpha + QStringLiteral("/empty"), 0, 1);
    writeFile(alpha + QStringLiteral("/one chunk.bin"), 262144, 2);
    writeFile(alpha + QStringLiteral("/one chunk and a byte.bin"), 262145, 3);
    writeFile(alpha + QStringLiteral("/a/b/c/deep.txt"), 4321, 4);
    writeFile(alpha + QStringLiteral("/a/Grüße ✓.txt"), 77, 5);
    writeFile(alpha + QStringLiteral("/a/b/several.bin"), 3 * kMiB + 7, 6);
    const QString beta = home.sub(QStringLiteral("out/beta"));
    writeFile(beta + QStringLiteral("/video.mp4"), 9 * kMiB + 1, 7);
    writeFile(beta + QStringLiteral("/docs/readme.md"), 12, 8);

    send(desk, pocketId, alpha);
    send(pocket, deskId, beta);

    expectSent(desk);
    expectSent(pocket);
    expectReceived(pocket, 6);
    expectReceived(desk, 2);
    expectSingleCopy(pocket.incomingDir(), alpha);
    expectSingleCopy(desk.incomingDir(), beta);
}

// "Delete group on all devices" leaves both devices alone; the first pairing after it takes at once,
// whichever of the two shows the code.
TEST_F(PeerProcessTest, TheFirstPairingAfterTheGroupWasDeletedSucceedsInEitherRole) {
    for (const bool deskShows : {true, false}) {
        SCOPED_TRACE(deskShows ? "the deleting device shows the code" : "the deleting device joins");
        const auto deskMark = desk.mark(), pocketMark = pocket.mark();
        desk.command({{"cmd", "delete-group"}});
        auto deleted = [](const Json& e) {
            return e.value("ev", "") == "status" && e["status"] == "groupDeleted";
        };
        ASSERT_TRUE(desk.waitFor(deleted, 60s, deskMark));
        ASSERT_TRUE(pocket.waitFor(deleted, 60s, pocketMark));
        EXPECT_TRUE(desk.eventsOf("error").empty()) << desk.eventsOf("error").front().dump();

        ASSERT_TRUE(deskShows ? pairAndMeet(desk, pocket) : pairAndMeet(pocket, desk));
    }
}

// "Delete group on all devices" while the relay is down forgets the group on this device at once and
// keeps the deletion; the relay hears of it once it is back (with the device running all along, or started
// again meanwhile), the other device unpairs then, and the deletion is no longer kept. Pairing anew works.
TEST_F(PeerProcessTest, AGroupDeletedWhileTheRelayWasDownReachesTheOtherDeviceOnceItIsBack) {
    const QString stateFile = desk.stateDir() + QStringLiteral("/zuvo_state.json");
    auto keptDeletion = [&] {
        QFile file(stateFile);
        if (!file.open(QIODevice::ReadOnly)) return false;
        const Json state = Json::parse(file.readAll().toStdString(), nullptr, false);
        return state.is_object() && state.contains("zuvo.groupDeletions");
    };
    auto status = [](const char* word) {
        return [word](const Json& e) { return e.value("ev", "") == "status" && e["status"] == word; };
    };
    for (const bool restartDesk : {false, true}) {
        SCOPED_TRACE(restartDesk ? "the deleting device started again" : "the deleting device kept running");
        const auto deskMark = desk.mark(), pocketMark = pocket.mark();
        relay.kill();
        auto offline = [](const Json& e) { return e.value("ev", "") == "status" && e["status"] != "online"; };
        ASSERT_TRUE(desk.waitFor(offline, 60s, deskMark));
        ASSERT_TRUE(pocket.waitFor(offline, 60s, pocketMark));

        desk.command({{"cmd", "delete-group"}});
        ASSERT_TRUE(desk.waitFor(status("groupDeleted"), 120s, deskMark));
        ASSERT_TRUE(desk.waitForEvent("error", 60s, deskMark))
            << "the deletion did not say it went unconfirmed";
        EXPECT_TRUE(keptDeletion());
        if (restartDesk) {
            ASSERT_EQ(desk.quit(), std::optional<int>(0));
        }

        ASSERT_TRUE(relay.start(home.sub(QStringLiteral("relay")), relay.port()));
        if (restartDesk) {
            ASSERT_TRUE(desk.start(relay.url()));
        }
        EXPECT_TRUE(pocket.waitFor(status("groupDeleted"), 60s, pocketMark))
            << "the other device never unpaired";
        EXPECT_TRUE(waitUntil([&] { return !keptDeletion(); }, 60s))
            << "the confirmed deletion is still kept";

        ASSERT_TRUE(pairAndMeet(desk, pocket));
        deskId = desk.id();
    }
}

TEST_F(PeerProcessTest, ReceiverKilledMidTransferResumesFromItsStaging) {
    const QString big = bigFolder();
    send(desk, pocketId, big);
    const auto partWay = waitPartWay(pocket);
    ASSERT_TRUE(partWay) << "the transfer never got under way";

    // Stopped first, so it writes nothing more between the decision and the kill.
    const auto deskMark = desk.mark();
    pocket.pause();
    pocket.kill();
    ASSERT_TRUE(pocket.eventsOf("received").empty()) << "the transfer ended before the kill";
    const QStringList staged =
        QDir(pocket.incomingDir() + QStringLiteral("/.partial")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(staged.size(), 1) << "the transfer left no staging folder";
    // The new process starts once the relay has seen the old one go (the sender then hears that the
    // receiver left instead of waiting for its acknowledgements to stall).
    ASSERT_TRUE(waitSeenOffline(desk, pocketId, deskMark));

    ASSERT_TRUE(pocket.start(relay.url()));
    pocket.command({{"cmd", "connect"}});

    expectSent(desk);
    const Json received = expectReceived(pocket, 3);
    EXPECT_GT(startOfFinalTransfer(pocket, received), 0) << "the restarted receiver began again from zero";
    expectSingleCopy(pocket.incomingDir(), big);
}

// The receiver is killed once its first file is whole, and its record of whole files is found emptied
// (as a kill in the middle of rewriting it used to leave it): the resume still keeps that file, read
// through instead of taken from the record, and receives only what follows it.
TEST_F(PeerProcessTest, AnEmptiedRecordOfWholeFilesStillKeepsThemOnResume) {
    const QString big = bigFolder();
    const std::int64_t firstSize = QFileInfo(big + QStringLiteral("/first.bin")).size();
    send(desk, pocketId, big);
    const auto pastFirst = pocket.waitFor(
        [&](const Json& e) {
            return isIn(e) && e["state"] == "transferring" && e["bytes"].get<std::int64_t>() > firstSize &&
                   e["bytes"] < e["total"];
        },
        120s);
    ASSERT_TRUE(pastFirst) << "the transfer never got past its first file";
    const auto deskMark = desk.mark();
    pocket.pause();
    pocket.kill();
    ASSERT_TRUE(pocket.eventsOf("received").empty()) << "the transfer ended before the kill";
    const QStringList staged = stagingFolders(pocket);
    ASSERT_EQ(staged.size(), 1) << "the transfer left no staging folder";
    QFile record(pocket.incomingDir() + QStringLiteral("/.partial/") + staged[0] +
                 QStringLiteral("/.zuvo-partial.complete"));
    ASSERT_TRUE(record.open(QIODevice::ReadWrite));
    ASSERT_TRUE(record.readAll().startsWith("0\n")) << "the first file was not noted as whole";
    ASSERT_TRUE(record.resize(0));
    record.close();
    ASSERT_TRUE(waitSeenOffline(desk, pocketId, deskMark));

    ASSERT_TRUE(pocket.start(relay.url()));
    pocket.command({{"cmd", "connect"}});
    expectSent(desk);
    const Json received = expectReceived(pocket, 3);
    EXPECT_GE(startOfFinalTransfer(pocket, received), firstSize) << "the whole first file was received again";
    expectSingleCopy(pocket.incomingDir(), big);
}

TEST_F(PeerProcessTest, RelayKilledMidTransferComesBackAndTheTransferCompletes) {
    const QString big = bigFolder();
    send(desk, pocketId, big);
    ASSERT_TRUE(waitPartWay(pocket)) << "the transfer never got under way";

    // Same port, same group state.
    restartRelay([&] {
        EXPECT_TRUE(desk.eventsOf("sent").empty()) << "the transfer ended before the relay went away";
    });

    expectSent(desk);
    const Json received = expectReceived(pocket, 3);
    EXPECT_GT(startOfFinalTransfer(pocket, received), 0) << "the receiver began again from zero";
    expectSingleCopy(pocket.incomingDir(), big);
}

// The sender goes away in the middle and comes back at once, knowing nothing of that send (the receiver
// may still be waiting for it); the same folder is sent again, and that transfer, cut off in its turn,
// resumes where the receiver stands. What the first send left on the receiver is of no use to anyone
// from then on and does not stay behind.
TEST_F(PeerProcessTest, ASenderThatCameBackLeavesNoStagingOfTheSendItReplaced) {
    const QString big = bigFolder();
    send(desk, pocketId, big);
    const auto first = waitPartWay(pocket);
    ASSERT_TRUE(first) << "the first send never got under way";
    desk.pause();
    desk.kill();
    ASSERT_EQ(stagingFolders(pocket).size(), 1) << "the first send left no staging folder";

    ASSERT_TRUE(desk.start(relay.url()));
    desk.command({{"cmd", "connect"}});
    ASSERT_TRUE(waitOnline(desk, pocketId));
    send(desk, pocketId, big);
    auto secondPartWay = [&](const Json& e) {
        return isIn(e) && e["transfer"] != (*first)["transfer"] && e["state"] == "transferring" &&
               e["bytes"].get<std::int64_t>() > 0 && e["bytes"] < e["total"];
    };
    ASSERT_TRUE(pocket.waitFor(secondPartWay, 120s)) << "the second send never got under way";
    restartRelay();

    expectSent(desk);
    const Json received = expectReceived(pocket, 3);
    EXPECT_GT(startOfFinalTransfer(pocket, received), 0) << "the second send was not resumed";
    // The first send has ended on the receiver by now, at the latest when the relay went away.
    ASSERT_TRUE(pocket.waitFor(
        [&](const Json& e) {
            return e.value("ev", "") == "received" && e["transfer"] == (*first)["transfer"];
        },
        60s));
    expectSingleCopy(pocket.incomingDir(), big);
}

// The receiver quits while the write of a chunk it opened on its event loop is held back (a disk that
// does not answer): the quit ends within its bound for pending writes instead of waiting for the disk,
// and the sender's retry resumes on what the receiver left, every file whole.
TEST_F(PeerProcessTest, AQuitWhileAWriteIsHeldEndsAndTheResumeIsWhole) {
    ASSERT_EQ(pocket.quit(), std::optional<int>(0));
    pocket.arguments = QStringList{QStringLiteral("--cipher-offload"), QStringLiteral("never"),
                                   QStringLiteral("--late-write"), QStringLiteral("1:1:120000")};
    ASSERT_TRUE(pocket.start(relay.url()));
    pocket.command({{"cmd", "connect"}});
    ASSERT_TRUE(waitOnline(desk, pocketId));
    const QString folder = home.sub(QStringLiteral("out/held"));
    for (int i = 0; i < 3; ++i)
        writeFile(folder + QStringLiteral("/f%1.bin").arg(i), 3 * kMiB + i, std::uint64_t(50 + i));
    send(desk, pocketId, folder);
    ASSERT_TRUE(pocket.waitForEvent("late-write", 120s)) << "the held write never came";

    const auto deskMark = desk.mark();
    QElapsedTimer quitting;
    quitting.start();
    ASSERT_EQ(pocket.quit(), std::optional<int>(0)) << "the quit waited for the held write";
    std::printf("[ peer processes ] quit with a chunk write held: the process ended %lld ms later\n",
                static_cast<long long>(quitting.elapsed()));
    EXPECT_TRUE(pocket.eventsOf("late-write-end").empty());
    ASSERT_TRUE(waitSeenOffline(desk, pocketId, deskMark));

    pocket.arguments.clear();
    ASSERT_TRUE(pocket.start(relay.url()));
    pocket.command({{"cmd", "connect"}});
    expectSent(desk);
    expectReceived(pocket, 3);
    expectSingleCopy(pocket.incomingDir(), folder);
}

// Restarts the receiver with `options` (three cipher workers, every chunk handed to them, and the way
// its writes are slowed) and waits until the devices see each other again.
void PeerProcessTest::restartPocketWith(const QStringList& options) {
    ASSERT_EQ(pocket.quit(), std::optional<int>(0));
    pocket.arguments = QStringList{QStringLiteral("--cipher-threads"), QStringLiteral("3"),
                                   QStringLiteral("--cipher-offload"), QStringLiteral("always")} +
                       options;
    ASSERT_TRUE(pocket.start(relay.url()));
    pocket.command({{"cmd", "connect"}});
    ASSERT_TRUE(waitOnline(desk, pocketId));
    ASSERT_TRUE(waitOnline(pocket, deskId));
}

// While one of a program's writes is held (a disk that does not answer for a while), the program's own
// sends still leave: a send of 100 KiB started once the hold began finishes before the hold ends, which
// is 2 s, in each of ten rounds. No cipher worker waits with the held write.
TEST_F(PeerProcessTest, AHeldWriteNeverHoldsBackTheSameProgramsSend) {
    const auto hold = test::scaledMs(2s);
    restartPocketWith({QStringLiteral("--late-write"), QStringLiteral("0:1:%1").arg(hold)});
    if (HasFatalFailure()) return;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const QString in = home.sub(QStringLiteral("out/in%1").arg(round)) + QStringLiteral("/in.bin");
        const QString out = home.sub(QStringLiteral("out/back%1").arg(round)) + QStringLiteral("/back.bin");
        writeFile(in, 300 * 1024, std::uint64_t(60 + round)); // two chunks: the second one's write is held
        writeFile(out, 100 * 1024, std::uint64_t(80 + round));
        const auto pocketMark = pocket.mark(), deskMark = desk.mark();
        send(desk, pocketId, in);
        ASSERT_TRUE(pocket.waitForEvent("late-write", 60s, pocketMark)) << "the held write never came";
        send(pocket, deskId, out);

        const auto sent = pocket.waitForEvent("sent", 60s, pocketMark);
        ASSERT_TRUE(sent) << "the send never finished";
        EXPECT_EQ((*sent)["ok"], true) << sent->dump();
        const auto& events = pocket.events();
        const auto at = [&](const char* ev) {
            std::size_t i = pocketMark;
            while (i < events.size() && events[i].value("ev", "") != ev)
                ++i;
            return i;
        };
        EXPECT_LT(at("sent"), at("late-write-end")) << "the send waited for the held write";

        ASSERT_TRUE(pocket.waitForEvent("late-write-end", 60s, pocketMark));
        auto ok = [](const Json& e) { return e.value("ev", "") == "received" && e["ok"] == true; };
        ASSERT_TRUE(pocket.waitFor(ok, 60s, pocketMark)) << "the held file never arrived";
        ASSERT_TRUE(desk.waitFor(ok, 60s, deskMark)) << "the send never arrived";
    }
}

// Every write of the receiver is slow (a disk slow for every file), and four transfers arrive at once,
// each file small enough that all its chunks are sent at once: the files take turns at the writers. From
// the moment a transfer is announced, and between any two of its writes, no more than a few chunks of
// other files are written; none waits for another file to be written whole first.
TEST_F(PeerProcessTest, FilesTakeTurnsAtWritesThatAreAllSlow) {
    restartPocketWith({QStringLiteral("--slow-writes"), QStringLiteral("300")});
    if (HasFatalFailure()) return;
    constexpr int kFiles = 4;
    constexpr int kChunks = 9;
    for (int i = 0; i < kFiles; ++i) {
        const QString folder = home.sub(QStringLiteral("out/slow%1").arg(i));
        writeFile(folder + QStringLiteral("/f.bin"), 2 * kMiB + 1, std::uint64_t(90 + i));
        send(desk, pocketId, folder);
    }
    ASSERT_TRUE(waitUntil([&] { return desk.eventsOf("sent").size() >= kFiles; }, 300s));
    for (const Json& e : desk.eventsOf("sent"))
        EXPECT_EQ(e["ok"], true) << e.dump();
    EXPECT_EQ(pocket.eventsOf("incoming").size(), std::size_t(kFiles)) << "a transfer had to start again";

    // Writes are counted as they begin; each transfer's wait is the count of other writes since it was
    // announced or since its own write before.
    constexpr std::size_t kFew = 2 * kFiles;
    std::map<std::string, std::size_t> since;
    std::size_t writes = 0, longest = 0;
    for (const Json& e : pocket.events()) {
        const std::string ev = e.value("ev", "");
        if (ev != "incoming" && ev != "write") continue;
        const std::string transfer = e["transfer"].get<std::string>();
        if (ev == "write") {
            const std::size_t waited = writes - since.try_emplace(transfer, writes).first->second;
            longest = std::max(longest, waited);
            EXPECT_LE(waited, kFew) << transfer << " waited while " << waited << " other chunks were written";
            ++writes;
        }
        since[transfer] = writes;
    }
    EXPECT_EQ(writes, std::size_t(kFiles * kChunks));
    std::printf("[ peer processes ] four files, every write 300 ms late: a file waited at most %zu writes\n",
                longest);
}

} // namespace
} // namespace zuvo::test
