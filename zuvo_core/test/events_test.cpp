/*
 * Pins down when the asynchronous building blocks run their listeners. Completions and async
 * streams hold results back until the event loop turns, so the tests first check that nothing has
 * arrived, then drain the loop and check again. Sync streams deliver inside the call itself.
 */
#include <gtest/gtest.h>

#include "zuvo_core/src/events.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace std::chrono_literals;

TEST(Completion, FirstCompleteWinsAndWaitersResumeAfterTheCurrentEvent) {
    Completion<int> c;
    std::vector<int> seen;
    // Each waiter takes its own copy of the completion, yet completing `c` resumes both, so copies
    // share one state.
    auto waiter = [](Completion<int> shared, std::vector<int>& out) -> QCoro::Task<void> {
        out.push_back(co_await shared);
    };
    auto t1 = waiter(c, seen);
    auto t2 = waiter(c, seen);
    EXPECT_TRUE(c.complete(7));
    EXPECT_FALSE(c.complete(8));
    EXPECT_TRUE(seen.empty()); // not inside complete()
    test::drainEvents();
    EXPECT_EQ(seen, (std::vector<int>{7, 7}));
    EXPECT_EQ(c.value(), 7);
}

TEST(Completion, WaitWithinGivesNoneAfterTheLimit) {
    Completion<int> never;
    EXPECT_EQ(test::run(waitWithin(never, 20ms)), std::nullopt);
    Completion<int> soon;
    QTimer::singleShot(5, [soon]() mutable { soon.complete(3); });
    EXPECT_EQ(test::run(waitWithin(soon, 5s)), 3);
}

TEST(Stream, SyncDeliversInsideAddAsyncAfterTheEventThenCloses) {
    SyncStream<int> sync;
    AsyncStream<int> async;
    std::vector<int> a, b;
    bool done = false;
    auto s1 = sync.listen([&](int v) { a.push_back(v); });
    auto s2 = async.listen([&](int v) { b.push_back(v); }, [&] { done = true; });
    sync.add(1);
    async.add(1);
    async.add(2);
    // Closing does not discard what is already queued: 1 and 2 still arrive, while the 3 added
    // afterwards is dropped.
    async.close();
    async.add(3);
    EXPECT_EQ(a, std::vector<int>{1});
    EXPECT_TRUE(b.empty());
    test::drainEvents();
    EXPECT_EQ(b, (std::vector<int>{1, 2}));
    EXPECT_TRUE(done);
}

TEST(Stream, CancelledSubscriptionHearsNothing) {
    AsyncStream<int> s;
    int count = 0;
    {
        // The subscription's lifetime is the registration, so leaving this block unsubscribes.
        auto sub = s.listen([&](int) { ++count; });
        EXPECT_TRUE(s.hasListener());
    }
    EXPECT_FALSE(s.hasListener());
    s.add(1);
    test::drainEvents();
    EXPECT_EQ(count, 0);
}

TEST(Spawn, ExceptionIsCaughtAndLogged) {
    test::LogCapture log;
    spawn(
        []() -> QCoro::Task<void> {
            // Suspending first makes the throw happen after `spawn` has returned, where no caller
            // could catch it. The lambda must stay captureless, because its closure is destroyed
            // while the coroutine still sleeps.
            co_await sleepFor(1ms);
            throw std::runtime_error("boom");
        }(),
        "test");
    ASSERT_TRUE(test::waitUntil([&] { return !log.text().isEmpty(); }));
    EXPECT_EQ(log.text(), "test failed: boom\n");
}
