// The zuvo-relay program under hostile load: clients that hold memory (a pairing room that sends before
// its partner came, devices flooding peers that never read) and clients that open room after room. The
// relay serves an honest pair meanwhile, stays within its memory bound and forgets what it used.
// Speeds and memory are printed; the test asserts only on what came through and on memory.

#include <atomic>
#include <thread>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include "tools/relay/test/relay_test_support.h"
#include "zuvo_core/src/ws_frame.h"

using namespace zuvo::relay;
using namespace zuvo::relay::test;
namespace ws = zuvo::ws;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kLoadMiB = 1024 * 1024;

QByteArray loadGroupTarget(const QString& group, const QString& device) {
    return groupTarget("", group, device);
}

// Largest resident memory of the relay seen so far, read every few milliseconds from another thread.
class MemoryWatch {
public:
    explicit MemoryWatch(const RelayProgram& relay) : m_relay(relay) {
        m_thread = std::thread([this] {
            while (!m_stop) {
                m_highest = std::max<qint64>(m_highest, m_relay.memory("VmRSS"));
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~MemoryWatch() {
        m_stop = true;
        m_thread.join();
    }
    qint64 highest() const { return m_highest; }

private:
    const RelayProgram& m_relay;
    std::atomic<bool> m_stop = false;
    std::atomic<qint64> m_highest = 0;
    std::thread m_thread;
};

// One device sends 10 MB to another in data-message sized pieces; seconds until the last arrived whole,
// or a negative value when the transfer broke.
double honestTransfer(quint16 port, const QString& group, int round) {
    const QString from = hexId('1', round), to = hexId('2', round);
    BlockingSocket sender, receiver;
    if (receiver.open(port, loadGroupTarget(group, to), relayToken('h')) != 101) return -1;
    if (sender.open(port, loadGroupTarget(group, from), relayToken('h')) != 101) return -1;
    // Each side's hello, and the receiver's presence notice, come first.
    if (!sender.receive() || !receiver.receive() || !receiver.receive()) return -2;
    constexpr int kPieces = 40;
    constexpr qsizetype kPiece = 262'144 + 40;
    QElapsedTimer clock;
    clock.start();
    std::thread writer([&] {
        for (int i = 0; i < kPieces; ++i)
            if (!sender.send(ws::kBinary,
                             QByteArray::fromHex(to.toLatin1()) + QByteArray(kPiece, char('a' + i % 26))))
                return;
    });
    int good = 0;
    for (int i = 0; i < kPieces; ++i) {
        quint8 op = 0;
        const auto message = receiver.receive(&op);
        if (!message) break;
        if (op == ws::kBinary && message->size() == 16 + kPiece &&
            message->left(16).toHex() == from.toLatin1() && message->at(16) == char('a' + i % 26))
            ++good;
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    sender.shutdown();
    writer.join();
    return good == kPieces ? seconds : -3;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

TEST(RelayLoadTest, HoardersAndFloodersNeitherStarveAnHonestPairNorPassTheMemoryBound) {
    // The attackers' 40 groups are new and from one address: the bound on groups per address is off, so
    // that what is measured is the per-group and per-socket budgets.
    RelayProgram relay({"--listen", "127.0.0.1:0", "--address-groups-per-hour", "0"});
    ASSERT_TRUE(relay.waitForAddress().isValid());
    const quint16 port = relay.port();
    const qint64 memoryLimit = 256 * kLoadMiB;
    const QString honestGroup = hexId('b');

    std::vector<double> alone;
    for (int round = 0; round < 5; ++round) {
        alone.push_back(honestTransfer(port, honestGroup, round));
        ASSERT_GT(alone.back(), 0) << "the transfer alone failed: " << alone.back();
    }

    MemoryWatch watch(relay);
    std::vector<std::thread> attackers;
    std::vector<std::unique_ptr<BlockingSocket>> sockets;
    std::atomic<qint64> hoarded = 0;

    // A pairing room whose partner never comes, sent 256 MiB.
    auto hoarder = std::make_unique<BlockingSocket>();
    ASSERT_EQ(hoarder->open(port, "/j/" + hexId('f').toLatin1()), 101);
    attackers.emplace_back([s = hoarder.get(), &hoarded] {
        const QByteArray piece(256 * 1024, 'H');
        while (hoarded < 256 * kLoadMiB && s->send(ws::kBinary, piece))
            hoarded += piece.size();
    });
    sockets.push_back(std::move(hoarder));

    // 40 groups, each with a device that floods a peer that never reads (half of them with messages of
    // the largest size a device may send).
    for (int i = 0; i < 40; ++i) {
        const QString group = hexId('d', i);
        auto reader = std::make_unique<BlockingSocket>();
        reader->setReceiveBuffer(16 * 1024);
        ASSERT_EQ(reader->open(port, loadGroupTarget(group, kDevB), relayToken('f')), 101);
        auto writer = std::make_unique<BlockingSocket>();
        ASSERT_EQ(writer->open(port, loadGroupTarget(group, kDevA), relayToken('f')), 101);
        const qsizetype size = i % 2 ? 8 * kLoadMiB - 16 : kLoadMiB;
        attackers.emplace_back([s = writer.get(), size] {
            const QByteArray message = QByteArray::fromHex(kDevB.toLatin1()) + QByteArray(size, 'F');
            while (s->send(ws::kBinary, message)) {
            }
        });
        sockets.push_back(std::move(reader));
        sockets.push_back(std::move(writer));
    }
    // The attack is in place once the relay holds half its budget for it.
    ASSERT_TRUE(waitUntil([&] { return relay.memory("VmRSS") > memoryLimit / 2; }, 120s));

    std::vector<double> attacked;
    for (int round = 5; round < 10; ++round) {
        attacked.push_back(honestTransfer(port, honestGroup, round));
        EXPECT_GT(attacked.back(), 0) << "the transfer under attack failed: " << attacked.back();
    }
    const qint64 highest = watch.highest();
    for (const auto& s : sockets)
        s->shutdown();
    for (std::thread& t : attackers)
        t.join();

    std::printf("honest 10 MB transfer: alone %.3f s, under attack %.3f s (speed ratio %.2f, at least 0.5 "
                "wanted); relay's resident memory at most %.1f MiB with a %lld MiB bound; the room hoarder "
                "got %.1f MiB in\n",
                median(alone), median(attacked), median(alone) / median(attacked), double(highest) / kLoadMiB,
                memoryLimit / kLoadMiB, double(hoarded) / kLoadMiB);
    EXPECT_LT(highest, memoryLimit + 32 * kLoadMiB);
}

// One client opens 30,000 pairing rooms and leaves each at once; once their lifetime has passed the relay
// has forgotten them and is back to the memory it had.
TEST(RelayLoadTest, UsedRoomsAreForgottenAfterTheirLifetime) {
    // One address opens them all, one after another: no bound on the rooms it holds.
    RelayProgram relay({"--listen", "127.0.0.1:0", "--room-ttl", "10000", "--address-rooms", "0"});
    ASSERT_TRUE(relay.waitForAddress().isValid());
    const quint16 port = relay.port();
    // Zero-padded numbers: every room a different identifier.
    auto roomTarget = [](int i) { return "/j/" + hexId('0', i).toLatin1(); };
    auto join = [&](int i) {
        BlockingSocket s;
        const int status = s.open(port, roomTarget(i));
        s.reset();
        return status;
    };
    // The relay's memory once it has served rooms before (what it allocates once is not counted).
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(join(100'000 + i), 101);
    ASSERT_TRUE(waitUntil([&] { return join(100'499) == 101; }, 60s)) << "the warm-up rooms are remembered";
    const qint64 before = relay.memory("VmRSS");

    QElapsedTimer clock;
    clock.start();
    constexpr int kRooms = 30'000;
    for (int i = 0; i < kRooms; ++i)
        ASSERT_EQ(join(i), 101) << i;
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    const qint64 full = relay.memory("VmRSS");
    // A used room stays closed while its lifetime lasts.
    const int remembered = join(kRooms - 1);
    // The last room is forgotten once its lifetime has passed, and every room before it with it.
    ASSERT_TRUE(waitUntil([&] { return join(kRooms - 1) == 101; }, 60s));
    qint64 after = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
            after = relay.memory("VmRSS");
            return after <= before + 2 * kLoadMiB;
        },
        10s))
        << "the relay kept " << (after - before) / 1024 << " KiB after its rooms were forgotten";
    EXPECT_EQ(remembered, 409);
    std::printf("%d rooms in %.1f s: the relay grew from %.1f to %.1f MiB and went back to %.1f MiB\n",
                kRooms, seconds, double(before) / kLoadMiB, double(full) / kLoadMiB,
                double(after) / kLoadMiB);
}

// 5,000 new groups with a data folder: each costs the same, however many there are already (the
// figures are printed). Then groups are created while the relay is killed (SIGKILL): started again on
// the same folder, it knows every group it had answered.
TEST(RelayLoadTest, NewGroupsCostTheSameWithADataFolderAndAKillLosesNoneAnswered) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QStringList args = {"--listen", "127.0.0.1:0", "--data", dir.path(), "--address-groups-per-hour",
                              "0"};
    auto groupOf = [](int i) { return hexId('0', 0x1000000 + i); };
    auto create = [&](quint16 port, int i) {
        BlockingSocket s;
        const int status = s.open(port, groupTarget("", groupOf(i), kDevA), relayToken('g'));
        s.reset();
        return status;
    };
    auto relay = std::make_unique<RelayProgram>(args);
    ASSERT_TRUE(relay->waitForAddress().isValid());

    constexpr int kGroups = 5'000;
    std::vector<double> perThousand;
    QElapsedTimer clock;
    for (int i = 0; i < kGroups; ++i) {
        if (i % 1000 == 0) clock.start();
        ASSERT_EQ(create(relay->port(), i), 101) << i;
        if (i % 1000 == 999) perThousand.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::printf("new groups with a data folder: %.3f ms each for the first thousand, %.3f ms for the last "
                "(ratio %.2f, at most 3 wanted)\n",
                perThousand.front() / 1000, perThousand.back() / 1000,
                perThousand.back() / perThousand.front());

    // Groups created one after another while the relay is killed in the middle of it.
    std::atomic<int> answered = kGroups;
    std::thread creator([&, port = relay->port()] {
        while (answered < 100'000 && create(port, answered) == 101)
            ++answered;
    });
    ASSERT_TRUE(waitUntil([&] { return answered >= kGroups + 1000; }, 120s));
    relay->kill();
    creator.join();

    relay = std::make_unique<RelayProgram>(args);
    ASSERT_TRUE(relay->waitForAddress().isValid());
    // A group the relay knows is bound to its token: another one is refused.
    int lost = 0;
    for (int i = 0; i < answered; ++i) {
        BlockingSocket s;
        const int status = s.open(relay->port(), groupTarget("", groupOf(i), kDevA), relayToken('w'));
        s.reset();
        lost += status != 401;
    }
    EXPECT_EQ(lost, 0) << "of " << answered << " groups answered before the kill";
}

} // namespace
