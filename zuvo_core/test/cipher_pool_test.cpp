// Data chunks sealed and opened on the worker pool: whatever the pool's size (0 = on the event loop), and
// with chunks taking turns between the pool and the loop (as when the loop is busy only now and then), the
// frames on the wire, their order, the acknowledgements and the files written are the same. And the pool's
// hand-over to the loop: each job's result reaches the coroutine awaiting it on the loop, jobs start in the
// order given, a job awaited after it finished (or was waited for) gives its result at once, and a pool that
// goes away with jobs still queued and awaited runs them all and resumes their coroutines on the loop
// afterwards.

#include <numeric>
#include <thread>

#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include "zuvo_core/src/cipher_pool.h"
#include "zuvo_core/test/receiver_fixture.h"

using namespace zuvo;
using namespace zuvo::test;
using namespace std::chrono_literals;

namespace {

// 21 chunks, the last one short, so the window of 16 fills and chunks are sealed ahead of it.
constexpr qsizetype kPoolFileSize = 20 * kChunkSize + 1000;

QByteArray poolPattern(qsizetype size, int seed) {
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 131 + seed * 17 + i / 7919) & 0xff);
    return out;
}

// What a chunk's frame must be: sealed on the loop, without the pool.
QByteArray loopSealed(const GroupKeys& keys, const QString& id, const QByteArray& from, const QByteArray& to,
                      int file, std::int64_t chunk, bool last, const QByteArray& content) {
    const QByteArray tid = hexDecode(id);
    return sealChunk(keys.xferKey(tid), from, to, tid, std::uint16_t(file), std::uint32_t(chunk), last,
                     content.mid(chunk * kChunkSize, kChunkSize));
}

// A pool size, and whether chunks take turns between the pool and the loop.
struct PoolCase {
    int threads = 0;
    bool takingTurns = false;
};

std::ostream& operator<<(std::ostream& out, const PoolCase& c) {
    return out << c.threads << (c.takingTurns ? " threads, taking turns" : " threads");
}

void configurePool(ZuvoConfig& c, const PoolCase& pool) {
    c.cipherThreads = pool.threads;
    if (pool.takingTurns) c.offloadCipher = [turn = std::make_shared<int>(0)] { return (*turn)++ % 2 == 0; };
}

// The node sends; the scripted peer receives and acknowledges each frame as it comes.
struct PoolSendTest : ReceiverFixture, ::testing::WithParamInterface<PoolCase> {
    void configure(ZuvoConfig& c) override { configurePool(c, GetParam()); }
};

TEST_P(PoolSendTest, FramesAreTheLoopsOwnInChunkOrder) {
    const QByteArray big = poolPattern(kPoolFileSize, 1), small = poolPattern(5000, 2);
    const QString dir = home.sub(QStringLiteral("out"));
    writeFile(dir + "/big.bin", big);
    writeFile(dir + "/empty", QByteArray());
    writeFile(dir + "/small.bin", small);
    const std::vector<QByteArray> contents = {big, QByteArray(), small};
    auto t = node->send(peer->id(),
                        {OutgoingFile::fromPath(dir + "/big.bin"), OutgoingFile::fromPath(dir + "/empty"),
                         OutgoingFile::fromPath(dir + "/small.bin")});
    ASSERT_TRUE(peer->waitControl("offer"));
    Json accept = acceptMessage(t->id(), std::nullopt, std::nullopt);
    ASSERT_TRUE(peer->sendControl(nodeId(), accept));

    // Every frame is acknowledged as it comes, so the window opens and closes all along.
    size_t acked = 0;
    const size_t total = 21 + 1 + 1;
    while (acked < total) {
        ASSERT_TRUE(waitUntil([&] { return peer->dataFrames().size() > acked; })) << acked;
        const auto frames = peer->dataFrames();
        for (; acked < frames.size(); ++acked) {
            const auto& h = *frames[acked].data;
            ASSERT_TRUE(peer->sendControl(nodeId(), ackMessage(t->id(), h.file, std::int64_t(h.chunk) + 1)));
        }
    }
    ASSERT_TRUE(peer->waitControl("done"));
    ASSERT_TRUE(peer->sendControl(nodeId(), receivedMessage(t->id())));
    ASSERT_TRUE(waitUntil([&] { return t->isFinished(); }));
    EXPECT_TRUE(t->result().value().succeeded);

    const auto frames = peer->dataFrames();
    ASSERT_EQ(frames.size(), total);
    size_t i = 0;
    for (int f = 0; f < 3; ++f) {
        const std::int64_t count = chunkCount(contents[f].size());
        for (std::int64_t c = 0; c < count; ++c, ++i) {
            const auto& h = *frames[i].data;
            EXPECT_EQ(h.file, f) << i;
            EXPECT_EQ(h.chunk, c) << i;
            EXPECT_EQ(frames[i].payload, loopSealed(peer->keys(), t->id(), hexDecode(nodeId()),
                                                    peer->idBytes(), f, c, c == count - 1, contents[f]))
                << "frame " << i;
        }
    }
}

// A file that changed size after the offer: chunks are read by position (on a worker with a pool), so
// the frames that leave are the loop's own, in chunk order, and the transfer fails as a failed read: no
// frame carries bytes past the file's new end, and a file that grew is never announced as done.
TEST_P(PoolSendTest, AFileThatChangesSizeFailsTheTransfer) {
    const QByteArray big = poolPattern(kPoolFileSize, 5);
    struct Case {
        const char* name;
        QByteArray now;      // the file's content when the transfer reads it
        std::int64_t fewest; // frames that leave at least, and at most
        std::int64_t most;   // (how many of a grown file's do depends on how far ahead chunks are sealed)
    };
    const Case cases[] = {
        {"shrunk", big.left(3 * kChunkSize + 10), 3, 3},
        {"grown", big + "more", 0, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer->frames.clear();
        const QString path = home.sub(QStringLiteral("changes")) + "/" + c.name + ".bin";
        writeFile(path, big);
        auto t = node->send(peer->id(), {OutgoingFile::fromPath(path)});
        ASSERT_TRUE(peer->waitControl("offer"));
        writeFile(path, c.now);
        ASSERT_TRUE(peer->sendControl(nodeId(), acceptMessage(t->id(), std::nullopt, std::nullopt)));
        size_t acked = 0;
        while (!t->isFinished()) {
            if (!waitUntil([&] { return t->isFinished() || peer->dataFrames().size() > acked; })) break;
            const auto frames = peer->dataFrames();
            for (; acked < frames.size(); ++acked) {
                const auto& h = *frames[acked].data;
                ASSERT_TRUE(
                    peer->sendControl(nodeId(), ackMessage(t->id(), h.file, std::int64_t(h.chunk) + 1)));
            }
        }
        ASSERT_TRUE(t->isFinished());
        EXPECT_EQ(t->result().value(), TransferResult::failure(TransferFailureReason::io));
        // The cancel comes after every frame that left.
        ASSERT_TRUE(peer->waitControl("cancel"));
        EXPECT_TRUE(peer->controls("done").empty());
        const auto frames = peer->dataFrames();
        EXPECT_GE(std::int64_t(frames.size()), c.fewest);
        EXPECT_LE(std::int64_t(frames.size()), c.most);
        for (std::size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(frames[i].payload, loopSealed(peer->keys(), t->id(), hexDecode(nodeId()),
                                                    peer->idBytes(), 0, std::int64_t(i), i == 20, big))
                << "frame " << i;
    }
}

// The scripted peer sends the same frames (same transfer, same nonces) to a node with each pool size.
struct PoolReceiveTest : ReceiverFixture, ::testing::WithParamInterface<PoolCase> {
    void configure(ZuvoConfig& c) override { configurePool(c, GetParam()); }
};

TEST_P(PoolReceiveTest, TheSameFramesGiveTheSameAcksAndFile) {
    const QString id = QStringLiteral("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    const QByteArray big = poolPattern(kPoolFileSize, 3), small = poolPattern(5000, 4);
    const std::vector<TransferFile> files = {file("big.bin", big.size()), file("small.bin", small.size())};
    ASSERT_TRUE(peer->sendControl(nodeId(), offer(id, files)));
    const auto reply = answer(id);
    ASSERT_TRUE(reply && reply->value("t", "") == "accept");

    auto send = [&](int f, std::int64_t c, const QByteArray& content) {
        const std::int64_t count = chunkCount(content.size());
        ASSERT_TRUE(peer->sendRaw(nodeId(), loopSealed(peer->keys(), id, peer->idBytes(), hexDecode(nodeId()),
                                                       f, c, c == count - 1, content)));
    };
    // All at once: six chunks, one that does not open (another group's key), a repeat, then the rest.
    for (std::int64_t c = 0; c < 6; ++c)
        send(0, c, big);
    const GroupKeys other = GroupKeys::derive(QByteArray(32, '\x44'));
    ASSERT_TRUE(peer->sendRaw(nodeId(),
                              loopSealed(other, id, peer->idBytes(), hexDecode(nodeId()), 0, 6, false, big)));
    send(0, 3, big);
    for (std::int64_t c = 6; c < 21; ++c)
        send(0, c, big);
    send(1, 0, small);
    ASSERT_TRUE(peer->sendControl(nodeId(), doneMessage(id)));
    ASSERT_TRUE(peer->waitControl("received"));

    std::vector<std::pair<std::int64_t, std::int64_t>> acks;
    for (const auto& a : controlsFor(*peer, "ack", id))
        acks.emplace_back(a["file"].get<std::int64_t>(), a["next"].get<std::int64_t>());
    std::vector<std::pair<std::int64_t, std::int64_t>> expected;
    for (std::int64_t c = 1; c <= 6; ++c)
        expected.emplace_back(0, c);
    expected.emplace_back(0, 6); // the repeat is answered with the position
    for (std::int64_t c = 7; c <= 21; ++c)
        expected.emplace_back(0, c);
    expected.emplace_back(1, 1);
    EXPECT_EQ(acks, expected);
    EXPECT_EQ(readAll(finalDir(id) + "/big.bin"), big);
    EXPECT_EQ(readAll(finalDir(id) + "/small.bin"), small);
}

// Chunks written into a file that takes nothing (its place in the staging folder leads to /dev/full):
// the transfer fails as io and none of them is acknowledged, however many were written at once.
TEST_P(PoolReceiveTest, AChunkThatCannotBeWrittenIsNeverAcknowledged) {
    const QString id = QStringLiteral("1f1e2d3c4b5a69788796a5b4c3d2e1f0");
    const QByteArray big = poolPattern(kPoolFileSize, 6);
    ASSERT_TRUE(peer->sendControl(nodeId(), offer(id, {file("big.bin", big.size())})));
    const auto reply = answer(id);
    ASSERT_TRUE(reply && reply->value("t", "") == "accept");
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), staging(id) + "/big.bin"));
    TransferPtr t;
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& p : published)
            if (p->id() == id) t = p;
        return bool(t);
    }));

    for (std::int64_t c = 0; c < 8; ++c)
        ASSERT_TRUE(peer->sendRaw(
            nodeId(), loopSealed(peer->keys(), id, peer->idBytes(), hexDecode(nodeId()), 0, c, false, big)));
    ASSERT_TRUE(waitUntil([&] { return t->isFinished(); }));
    EXPECT_EQ(t->result().value(), TransferResult::failure(TransferFailureReason::io));
    ASSERT_TRUE(peer->waitControl("cancel"));
    EXPECT_EQ(controlsFor(*peer, "cancel", id)[0]["reason"], "io");
    EXPECT_TRUE(controlsFor(*peer, "ack", id).empty());
    EXPECT_FALSE(QFileInfo::exists(staging(id)));
}

const PoolCase kPoolCases[] = {{0}, {1}, {4}, {4, true}};
INSTANTIATE_TEST_SUITE_P(PoolSizes, PoolSendTest, ::testing::ValuesIn(kPoolCases));
INSTANTIATE_TEST_SUITE_P(PoolSizes, PoolReceiveTest, ::testing::ValuesIn(kPoolCases));

} // namespace

// ---- The hand-over to the loop ------------------------------------------------------------------------

namespace {

// Awaits `job` and records its result and the thread the coroutine went on in.
QCoro::Task<void> cipherJobAwait(CipherJob job, std::shared_ptr<std::optional<bool>> result,
                                 std::shared_ptr<QThread*> resumedOn) {
    const bool ok = co_await job.result();
    *resumedOn = QThread::currentThread();
    *result = ok;
}

bool cipherJobOutcome(int i) {
    if (i % 7 == 3) throw std::runtime_error("the job throws");
    return i % 3 != 0;
}

} // namespace

// Half the jobs start only when a worker is free: none of them is left waiting for a wake-up.
TEST(CipherJobs, EachResultReachesItsCoroutineOnTheLoopAndJobsStartInOrder) {
    constexpr int kJobs = 300;
    for (const int threads : {1, 2, 4}) {
        SCOPED_TRACE(threads);
        std::mutex orderLock;
        std::vector<int> started;
        CipherPool pool(threads);
        std::vector<CipherJob> jobs;
        std::vector<std::shared_ptr<std::optional<bool>>> results;
        std::vector<std::shared_ptr<QThread*>> threadsOf;
        for (int i = 0; i < kJobs; ++i) {
            jobs.push_back(pool.run(
                [i, &orderLock, &started] {
                    {
                        const std::lock_guard<std::mutex> held(orderLock);
                        started.push_back(i);
                    }
                    return cipherJobOutcome(i);
                },
                i % 2 ? CipherPool::Start::whenFree : CipherPool::Start::now));
            results.push_back(std::make_shared<std::optional<bool>>());
            threadsOf.push_back(std::make_shared<QThread*>(nullptr));
            // Some coroutines come when their job is long done, most while it is queued or running.
            if (i % 50 == 0) jobs.back().wait();
            cipherJobAwait(jobs.back(), results.back(), threadsOf.back());
        }
        // The same jobs awaited again, in order, by one coroutine (most are done by now).
        const auto inOrder = run([&]() -> QCoro::Task<std::vector<bool>> {
            std::vector<bool> out;
            for (const CipherJob& job : jobs)
                out.push_back(co_await job.result());
            co_return out;
        }());
        ASSERT_TRUE(waitUntil([&] {
            return std::all_of(results.begin(), results.end(), [](const auto& r) { return r->has_value(); });
        }));
        for (int i = 0; i < kJobs; ++i) {
            bool expected = false;
            try {
                expected = cipherJobOutcome(i);
            } catch (const std::exception&) {
            }
            EXPECT_EQ(**results[i], expected) << i;
            EXPECT_EQ(inOrder[std::size_t(i)], expected) << i;
            EXPECT_EQ(*threadsOf[i], QThread::currentThread()) << i;
            EXPECT_TRUE(jobs[std::size_t(i)].isFinished());
        }
        // One worker runs them one after the other in the order given; several take them in that order.
        if (threads == 1) {
            std::vector<int> given(kJobs);
            std::iota(given.begin(), given.end(), 0);
            EXPECT_EQ(started, given);
        }
    }
    // A job that was never given to a pool gives false at once.
    EXPECT_FALSE(run(CipherJob().result()));
}

TEST(CipherJobs, APoolThatGoesAwayRunsEveryJobAndItsAwaitersResumeOnTheLoop) {
    auto pool = std::make_unique<CipherPool>(1);
    std::atomic<bool> go{false};
    std::atomic<int> ran{0};
    // The first job holds the only worker, so the others are still queued when the pool goes away.
    auto first = pool->run([&] {
        while (!go.load())
            std::this_thread::yield();
        ++ran;
        return true;
    });
    std::vector<std::shared_ptr<std::optional<bool>>> results;
    auto resumedOn = std::make_shared<QThread*>(nullptr);
    for (int i = 0; i < 20; ++i) {
        results.push_back(std::make_shared<std::optional<bool>>());
        // The coroutines' tasks are let go of at once: they still run to their end.
        cipherJobAwait(pool->run([&, i] {
            ++ran;
            return i % 2 == 0;
        }),
                       results.back(), resumedOn);
    }
    go = true;
    pool.reset();
    EXPECT_EQ(ran.load(), 21);
    EXPECT_TRUE(first.isFinished());
    // Not inside the pool's destructor: on the loop, afterwards.
    for (const auto& result : results)
        EXPECT_FALSE(result->has_value());
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(results.begin(), results.end(), [](const auto& r) { return r->has_value(); });
    }));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(**results[std::size_t(i)], i % 2 == 0) << i;
    EXPECT_EQ(*resumedOn, QThread::currentThread());
    EXPECT_TRUE(run(first.result()));
}

// The loop counts as busy until a span has been measured. An idle loop becomes busy once it has spent
// three quarters of a span working; a busy one (helped by the workers) stays busy while it spends at least
// two fifths of a span working.
TEST(CipherJobs, ALoopBecomesBusyWorkingMostOfASpanAndStaysBusyWorkingSomeOfIt) {
    constexpr std::int64_t ms = 1'000'000;
    struct Reading {
        std::int64_t wall, cpu;
        bool busy;
    };
    const Reading readings[] = {
        {0, 0, true},                   // nothing measured yet
        {5 * ms, 0, true},              // too soon to judge
        {40 * ms, 20 * ms, true},       // half of the span: stays busy
        {80 * ms, 30 * ms, false},      // a quarter
        {85 * ms, 80 * ms, false},      // too soon: the last judgement stands
        {120 * ms, 58 * ms, false},     // seven tenths: not yet busy again
        {160 * ms, 90 * ms, true},      // four fifths
        {200 * ms, 106 * ms, true},     // two fifths exactly
        {10'200 * ms, 206 * ms, false}, // a long span, nearly all of it waiting
    };
    CipherPool::LoadGauge gauge;
    for (const Reading& r : readings) {
        SCOPED_TRACE(r.wall / ms);
        if (gauge.due(r.wall)) gauge.measure(r.wall, r.cpu);
        EXPECT_EQ(gauge.busy(), r.busy);
    }

    // On a real thread: busy at first, idle once it has slept through a span.
    bool atFirst = false, afterSleep = true;
    std::thread([&] {
        atFirst = CipherPool::loopIsBusy();
        std::this_thread::sleep_for(60ms);
        afterSleep = CipherPool::loopIsBusy();
    }).join();
    EXPECT_TRUE(atFirst);
    EXPECT_FALSE(afterSleep);
}
