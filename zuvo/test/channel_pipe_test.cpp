// The pipe over a peer-to-peer data channel: slices, the high and low water marks, the queue limit,
// draining on close, failures and tear-down, on a scripted channel and timers moved by hand.

#include <gtest/gtest.h>

#include "zuvo/p2p/pipe.h"
#include "zuvo/test/fake_rtc.h"
#include "zuvo/test/link_sides.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace zuvo::test;
using namespace std::chrono_literals;

namespace {

// Stands in for the pipe's release callback and counts its calls. The pointer is a parameter, so
// it is copied into the coroutine's frame and does not depend on the lambda that made the call.
QCoro::Task<void> count(int* calls) {
    ++*calls;
    co_return;
}

// Puts one pipe on an open scripted channel and records what comes out of it: received bytes, ends
// of the input and calls of the release callback. Time moves only through `advance`, so the tests
// can check both sides of a deadline.
class ChannelPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        channel->open();
        pipe = ChannelPipe::create(
            channel, [this] { return count(&closedCalls); }, PipeTuning{}, timers);
        input = pipe->input().listen([this](const QByteArray& chunk) { received += chunk; },
                                     [this](const std::optional<QString>& error) {
                                         ++ends;
                                         endError = error;
                                     });
    }
    // Sends the test still holds fail, as they would on a channel that goes: none waits past the test.
    void TearDown() override {
        while (channel->heldSends() > 0)
            channel->finishSend(false);
        // Lets the failed sends be handled while the fixture still exists, since the pipe's
        // callbacks write to its members through `this`.
        drainEvents();
    }

    // Moves the timers in steps of 10 ms, letting queued events run after each step.
    void advance(Millis d) {
        // Small steps let a timer that is set by a queued event fire later within the same call.
        // The last step is cut to fit: 99 ms is nine steps of 10 ms and one of 9 ms.
        for (Millis done{0}; done < d; done += 10ms) {
            timers->advance(std::min<Millis>(10ms, d - done));
            drainEvents();
        }
    }

    // A call that does not throw is recorded as a failure without stopping the test. An exception
    // of another type is not caught here and fails the test through the framework.
    void expectStateError(const std::function<void()>& fn, const char* message) {
        try {
            fn();
            ADD_FAILURE() << "no error, expected " << message;
        } catch (const StateError& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(message));
        }
    }

    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
    std::shared_ptr<ChannelPipe> pipe;
    Subscription input;
    int closedCalls = 0;
    QByteArray received;
    int ends = 0;
    // Empty both before the input ends and after an end without error, so the tests read it
    // together with `ends`.
    std::optional<QString> endError;
};

// A repeatable pattern of 3, 10, 17 and so on, wrapping at 256 (index 36 gives 255, index 37 gives
// 6), so neighbouring bytes differ and a lost or doubled byte shows in a comparison.
QByteArray bytes(qsizetype n) {
    QByteArray out(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        out[i] = char(i * 7 + 3);
    return out;
}

} // namespace

TEST_F(ChannelPipeTest, WritesSlicesOfAtMost65536BytesInOrder) {
    const auto data = bytes(100'000);
    pipe->add(data);
    drainEvents();
    // 100,000 − 65,536 = 34,464: the last slice is sent short, without padding.
    EXPECT_EQ(channel->sent, (std::vector<qint64>{65'536, 34'464}));
    EXPECT_EQ(channel->sentBytes, data);
    EXPECT_EQ(pipe->queued(), 0);
    EXPECT_EQ(pipe->unreported(), 100'000); // completed, not yet seen in a report
}

TEST_F(ChannelPipeTest, ASynchronousSenderPausesAtTheHighWaterMarkAndResumesAtTheLowOne) {
    // Sends complete inside the channel's call and the channel never reports: the completed bytes still
    // count, so exactly 2,097,152 bytes (32 slices) go out before the pipe pauses.
    pipe->add(bytes(3 * 1'048'576));
    drainEvents();
    // 3 MiB makes 48 slices; 32 × 65,536 = 2,097,152 reaches the high-water mark, leaving 16
    // slices queued.
    EXPECT_EQ(channel->sent.size(), 32u);
    EXPECT_TRUE(pipe->isPaused());
    EXPECT_EQ(pipe->estimate(), 2'097'152);

    channel->report(524'289); // a report clears the unreported bytes; still above the low-water mark
    EXPECT_EQ(channel->sent.size(), 32u);
    EXPECT_TRUE(pipe->isPaused());

    // The low-water mark itself is enough to resume. The 1,048,576 bytes left bring the estimate
    // to 1,572,864, so the pipe does not pause again.
    channel->report(524'288);
    drainEvents();
    EXPECT_FALSE(pipe->isPaused());
    EXPECT_EQ(channel->sent.size(), 48u); // the remaining 1 MiB fits under the high-water mark
    EXPECT_EQ(pipe->queued(), 0);
    EXPECT_EQ(timers->pending(), 0u); // the poll timer stops once the queue is empty
}

TEST_F(ChannelPipeTest, AnEstimateOfExactlyTheHighWaterMarkPauses) {
    // The mark is compared before a slice goes, not with the slice added: at 2,097,151 the ten
    // bytes are still sent although they pass the mark, and with nothing left queued the pipe does
    // not count as paused. One byte more and they stay queued.
    for (const qint64 buffered : {qint64(2'097'151), qint64(2'097'152)}) {
        SCOPED_TRACE(buffered);
        auto ch = std::make_shared<FakeChannel>();
        ch->open();
        ch->setBuffered(buffered);
        int closed = 0;
        auto p = ChannelPipe::create(
            ch, [&closed] { return count(&closed); }, PipeTuning{}, timers);
        p->add(bytes(10));
        drainEvents();
        EXPECT_EQ(ch->sent.size(), buffered < 2'097'152 ? 1u : 0u);
        EXPECT_EQ(p->isPaused(), buffered == 2'097'152);
        // Tears the pipe down within this round, because its callback refers to `closed`, which
        // dies with the loop body.
        p->fail(QStringLiteral("done"));
        drainEvents();
    }
}

TEST_F(ChannelPipeTest, APausedPipePollsEvery100MsAndAFailedQueryIsTriedAgain) {
    channel->setBuffered(2'097'152);
    pipe->add(bytes(10));
    drainEvents();
    ASSERT_TRUE(pipe->isPaused());
    channel->failRefresh = true;
    // The first query comes a full 100 ms after the pause, not at once; a failed one leaves the
    // pipe paused and the polling running.
    advance(99ms);
    EXPECT_EQ(channel->refreshes, 0);
    advance(1ms);
    EXPECT_EQ(channel->refreshes, 1);
    EXPECT_TRUE(channel->sent.empty());

    channel->failRefresh = false;
    // The next query finds an empty buffer, which is below the low-water mark, so the ten bytes go
    // out without the channel reporting by itself.
    channel->refreshTo = 0;
    advance(100ms);
    EXPECT_EQ(channel->refreshes, 2);
    EXPECT_EQ(channel->sent, (std::vector<qint64>{10}));
    EXPECT_EQ(pipe->unreported(), 10);
    EXPECT_EQ(timers->pending(), 0u);
}

TEST_F(ChannelPipeTest, SendsInFlightCountUntilTheChannelReports) {
    channel->holdSends = true;
    // One byte over the high-water mark makes 33 slices, the last of a single byte, which has to
    // wait.
    pipe->add(bytes(2'097'152 + 1));
    drainEvents();
    EXPECT_EQ(channel->heldSends(), 32u);
    EXPECT_EQ(pipe->inFlight(), 2'097'152);
    // Finishing a send moves its bytes from in flight to unreported. The sum stays at 2,097,152,
    // so completion alone does not resume the pipe.
    while (channel->heldSends() > 0)
        channel->finishSend();
    drainEvents();
    EXPECT_EQ(pipe->inFlight(), 0);
    EXPECT_EQ(pipe->unreported(), 2'097'152);
    EXPECT_EQ(channel->sent.size(), 32u); // still paused: completed sends count as unreported
    // A report clears the unreported bytes, and the one-byte slice leaves within this very call:
    // no events are drained before the check.
    channel->report(0);
    EXPECT_EQ(channel->sent.size(), 33u);
}

TEST_F(ChannelPipeTest, PassingTheQueueLimitFailsThePipe) {
    channel->setBuffered(2'097'152); // paused from the start, so everything stays queued
    pipe->add(bytes(33'554'432));    // exactly the limit is taken
    EXPECT_FALSE(pipe->isClosing());
    // The limit is inclusive, so byte 33,554,433 is the first refused. This call throws `pipe
    // overflow` and brings the pipe down; the later one meets a pipe already closed and gets the
    // other message.
    expectStateError([&] { pipe->add(bytes(1)); }, "pipe overflow");
    drainEvents();
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(endError, QStringLiteral("p2p: write queue passed 33554432 bytes"));
    EXPECT_EQ(pipe->queued(), 0);
    EXPECT_TRUE(channel->isClosed());
    EXPECT_EQ(closedCalls, 1);
    expectStateError([&] { pipe->add(bytes(1)); }, "pipe closed");
}

TEST_F(ChannelPipeTest, FailuresEndTheInputWithTheirReasonAndTearDownWithoutLinger) {
    struct Case {
        const char* name;
        std::function<void(ChannelPipe&, FakeChannel&)> cause;
        std::optional<QString> error;
    };
    // Each cause runs against a fresh pipe. The first three end the input with a reason, prefixed
    // with `p2p: `; a channel that closes by itself is an ordinary end and carries none.
    const std::vector<Case> cases = {
        {"text message", [](ChannelPipe&, FakeChannel& ch) { ch.receiveText(); },
         QStringLiteral("p2p: text message on the channel")},
        {"send fails",
         [](ChannelPipe& p, FakeChannel& ch) {
             ch.failSends = true;
             p.add("x");
         },
         QStringLiteral("p2p: send failed")},
        {"fail", [](ChannelPipe& p, FakeChannel&) { p.fail(QStringLiteral("connection failed")); },
         QStringLiteral("p2p: connection failed")},
        {"channel closes on its own",
         [](ChannelPipe&, FakeChannel& ch) { ch.setState(RtcChannelState::closing); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ch = std::make_shared<FakeChannel>();
        ch->open();
        int closed = 0;
        auto p = ChannelPipe::create(
            ch, [&closed] { return count(&closed); }, PipeTuning{}, timers);
        int ended = 0;
        std::optional<QString> error;
        auto sub = p->input().listen([](const QByteArray&) {},
                                     [&](const std::optional<QString>& e) {
                                         ++ended;
                                         error = e;
                                     });
        c.cause(*p, *ch);
        drainEvents(); // no time passes: no linger
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(p->isTornDown());
        EXPECT_EQ(closed, 1);
        EXPECT_TRUE(p->done().isCompleted());
        ch->receive("late"); // dropped: the pipe let go of the channel
        // A second failure must not run the release callback again, so the count below stays at
        // one.
        p->fail(QStringLiteral("again"));
        drainEvents();
        EXPECT_EQ(closed, 1);
    }
}

TEST_F(ChannelPipeTest, ReceivedBytesReachTheInputUntilTearDown) {
    channel->receive("ab");
    channel->receive("cd");
    EXPECT_EQ(received, QByteArray("abcd"));
    pipe->fail(QStringLiteral("gone"));
    // Arrives before queued events have run: the input stops taking bytes as soon as `fail` is
    // called, not when the tear-down has finished.
    channel->receive("ef");
    drainEvents();
    EXPECT_EQ(received, QByteArray("abcd"));
}

TEST_F(ChannelPipeTest, CloseWithNothingLeftTearsDownAfterTheLinger) {
    auto close = pipe->close();
    drainEvents();
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(endError, std::nullopt);
    EXPECT_TRUE(channel->isClosed()); // the drain completed at once
    EXPECT_EQ(channel->refreshes, 0);
    // The channel is closed already, but the release callback waits out a linger of 100 ms: not
    // yet at 90, called at 100.
    advance(90ms);
    EXPECT_EQ(closedCalls, 0);
    advance(10ms);
    EXPECT_EQ(closedCalls, 1);
    EXPECT_TRUE(pipe->done().isCompleted());
    expectStateError([&] { pipe->add("x"); }, "pipe closed");
}

TEST_F(ChannelPipeTest, CloseWaitsForTheChannelBufferPollingEvery100Ms) {
    pipe->add(bytes(1000));
    channel->setBuffered(1000);
    auto close = pipe->close();
    // Writing is refused from the moment `close` is called, even while the drain is still waiting
    // for the channel.
    expectStateError([&] { pipe->add("x"); }, "pipe closed");
    // Queries fall at 100, 200 and 300 ms after the close. The third finds the buffer empty and
    // closes the channel; the linger then puts the release at 400 ms.
    advance(100ms);
    EXPECT_EQ(channel->refreshes, 1);
    advance(50ms);
    EXPECT_EQ(channel->refreshes, 1);
    advance(50ms);
    EXPECT_EQ(channel->refreshes, 2);
    EXPECT_FALSE(channel->isClosed());
    channel->refreshTo = 0; // the buffer empties: the drain completes at the next query
    advance(100ms);
    EXPECT_TRUE(channel->isClosed());
    EXPECT_EQ(channel->sentBytes.size(), 1000);
    advance(100ms);
    EXPECT_EQ(closedCalls, 1);
    EXPECT_EQ(timers->pending(), 0u);
}

TEST_F(ChannelPipeTest, ADrainGivesUpAfterTwoSecondsAndDropsWhatIsLeft) {
    channel->setBuffered(2'097'152); // the channel never empties
    pipe->add(bytes(200'000));
    auto close = pipe->close();
    // Queries at 100 to 1,900 ms make 19. The twentieth falls on the two-second limit, where the
    // channel is closed although its buffer is still full.
    advance(1990ms);
    EXPECT_FALSE(channel->isClosed());
    EXPECT_EQ(channel->refreshes, 19);
    advance(10ms);
    EXPECT_TRUE(channel->isClosed());
    EXPECT_EQ(channel->refreshes, 20);
    EXPECT_TRUE(channel->sent.empty());
    EXPECT_EQ(pipe->queued(), 0);
    advance(100ms);
    EXPECT_EQ(closedCalls, 1);
    EXPECT_EQ(ends, 1);
    // Giving up on the drain still counts as an ordinary close: the 200,000 queued bytes are
    // dropped, yet the input's end carries no error.
    EXPECT_EQ(endError, std::nullopt);
}

TEST_F(ChannelPipeTest, CloseAfterFailDoesNothing) {
    pipe->fail(QStringLiteral("connection closed"));
    drainEvents();
    EXPECT_EQ(closedCalls, 1);
    auto close = pipe->close();
    // Longer than the two-second drain and the linger together, so a second tear-down started by
    // `close` would show up in the counts below.
    advance(3s);
    EXPECT_EQ(closedCalls, 1);
    EXPECT_EQ(channel->closes, 1);
    EXPECT_EQ(endError, QStringLiteral("p2p: connection closed"));
}

namespace {

// A channel whose sends arrive, after the current event, at the channel it is wired to.
class WiredChannel : public FakeChannel {
public:
    // Weak because the two channels point at each other; shared pointers would form a cycle and
    // keep both alive.
    std::weak_ptr<FakeChannel> other;
    QCoro::Task<void> send(QByteArray bytes) override {
        sent.push_back(bytes.size());
        std::weak_ptr<FakeChannel> to = other;
        // Delivery through the event loop keeps the receiving pipe from running inside the
        // sender's call. The event holds its own weak pointer rather than `this`, so it may
        // outlive the sending channel, and it does nothing if the receiver is gone.
        postToLoop([to, bytes] {
            if (auto channel = to.lock()) channel->receive(bytes);
        });
        co_return;
    }
    QCoro::Task<void> close() override {
        auto closing = FakeChannel::close();
        co_await std::move(closing);
        std::weak_ptr<FakeChannel> to = other;
        // The far side learns of the close as a state change of its own channel, the same way a
        // pipe sees a channel that closes by itself.
        postToLoop([to] {
            if (auto channel = to.lock()) channel->setState(RtcChannelState::closed);
        });
    }
};

} // namespace

TEST(ChannelPipeLink, ALinkHandshakesAndCarriesLargeFramesOverTwoPipes) {
    auto timers = std::make_shared<ManualTimers>();
    auto a = std::make_shared<WiredChannel>();
    auto b = std::make_shared<WiredChannel>();
    a->other = b;
    b->other = a;
    a->open();
    b->open();
    // Shared by both pipes, so a value of 2 means that both ends have been released.
    int closed = 0;
    auto pipeA = ChannelPipe::create(
        a, [&closed] { return count(&closed); }, PipeTuning{}, timers);
    auto pipeB = ChannelPipe::create(
        b, [&closed] { return count(&closed); }, PipeTuning{}, timers);
    const QByteArray key = randomBytes(32);
    const QByteArray idA = randomBytes(16);
    const QByteArray idB = randomBytes(16);
    auto dialer = std::make_shared<Link>(LinkKind::p2p, pipeA, key, idA);
    auto listener = std::make_shared<Link>(LinkKind::p2p, pipeB, key, idB);
    std::optional<bool> dialed, listened;
    const QString transferId = hexEncode(randomBytes(16));
    // Both sides run as separate tasks, since a handshake needs its two ends to make progress
    // together. The dialer is given the listener's id; the listener is given none.
    spawn(runLinkSide(listener, std::nullopt, transferId, &listened), "listen");
    spawn(runLinkSide(dialer, idB, transferId, &dialed), "dial");
    ASSERT_TRUE(waitUntil([&] { return dialed && listened; }));
    ASSERT_TRUE(*dialed && *listened);

    QList<QByteArray> got;
    listener->setOnMessage([&](Link&, const QByteArray& payload) { got.append(payload); });
    QByteArray payload = bytes(300'000);
    payload[0] = 2;
    ASSERT_TRUE(dialer->send(payload));
    ASSERT_TRUE(waitUntil([&] { return !got.isEmpty(); }));
    EXPECT_EQ(got.front(), payload);
    // The 300,000-byte message cannot fit one slice, so this checks that the limit holds for what
    // the link writes too.
    for (const auto size : a->sent)
        EXPECT_LE(size, 65'536);

    // Closing one end drains, closes its channel and, after the linger, releases; the other end sees its
    // channel close and its link's input end.
    auto closing = dialer->close();
    // The linger runs on the manual timers, so the wait has to move them itself; otherwise the
    // closing end would not be released and the count would not reach 2.
    ASSERT_TRUE(waitUntil([&] {
        timers->advance(10ms);
        return closed == 2;
    }));
    EXPECT_TRUE(listener->isClosed());
}
