// Timers driven by a clock that the test moves.

#include <gtest/gtest.h>

#include "zuvo_core/src/timers.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace zuvo::test;
using namespace std::chrono_literals;

// One advance of 300ms takes the clock from 1000 to 1300 and stops at each due time on the way. a1
// and a2 are both due at 1100 and keep their start order, while b, though started first, waits
// until 1200.
TEST(ManualTimers, FireInDueOrderAtTheirOwnTimeIncludingOnesStartedOnTheWay) {
    ManualTimers timers(ManualClock(1000));
    std::vector<std::pair<std::string, std::int64_t>> fired;
    auto note = [&](std::string name) { return [&, name] { fired.emplace_back(name, timers.now()); }; };
    auto b = timers.start(200ms, note("b"));
    auto a1 = timers.start(100ms, note("a1"));
    auto a2 = timers.start(100ms, note("a2"));
    auto cancelled = timers.start(50ms, note("never"));
    Subscription chained;
    // Due at 1150, this callback starts a timer for 1170, still inside the running advance, so it
    // must fire before b.
    auto c = timers.start(150ms, [&] {
        fired.emplace_back("c", timers.now());
        chained = timers.start(20ms, note("chained"));
    });
    // Due at 1301, one millisecond past the advance, so it alone stays pending.
    auto late = timers.start(301ms, note("late"));
    cancelled.cancel();
    timers.advance(300ms);
    EXPECT_EQ(fired, (std::vector<std::pair<std::string, std::int64_t>>{
                         {"a1", 1100}, {"a2", 1100}, {"c", 1150}, {"chained", 1170}, {"b", 1200}}));
    EXPECT_EQ(timers.now(), 1300);
    EXPECT_EQ(timers.pending(), 1u);
    timers.advance(1ms);
    EXPECT_EQ(fired.back().first, "late");
    EXPECT_EQ(timers.pending(), 0u);
}

TEST(ManualTimers, WaitWithinEndsAtTheLimitOrWhenTheCompletionComesFirst) {
    auto timers = std::make_shared<ManualTimers>();
    for (const bool completes : {true, false}) {
        Completion<bool> c;
        std::optional<bool> result;
        // The coroutine takes everything as parameters, which its frame keeps across the
        // suspension.
        auto wait = [](std::shared_ptr<TimerSource> t, Completion<bool> done,
                       std::optional<bool>* out) -> QCoro::Task<void> {
            auto waiting = waitWithin(t, done, 2s);
            *out = co_await std::move(waiting);
        };
        spawn(wait(timers, c, &result), "wait");
        timers->advance(1999ms);
        drainEvents();
        EXPECT_FALSE(result);
        // With 1ms left, completing gives true; otherwise the last millisecond ends the wait with
        // false.
        if (completes) c.complete(true);
        timers->advance(1ms);
        drainEvents();
        EXPECT_EQ(result, completes);
    }
}
