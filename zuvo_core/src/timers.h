#pragma once

// Timers that a component is given instead of starting Qt timers itself, so that its time can come from a
// clock that tests move by hand.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <qcoro/qcorotask.h>

#include "zuvo_core/src/events.h"

namespace zuvo {

// Where one-shot timers come from. `qtTimers()` runs them on the event loop's timers; `ManualTimers`
// runs them when a test moves its clock.
class TimerSource {
public:
    virtual ~TimerSource() = default;
    // Calls `fn` once, `d` from now (a zero or negative `d`: after the current event at the earliest),
    // unless the returned subscription is cancelled or destroyed first.
    [[nodiscard]] virtual Subscription start(Millis d, std::function<void()> fn) = 0;
    // The clock the timers follow, in milliseconds.
    virtual std::int64_t now() const = 0;
};

// The process's timers on the event loop, following the system clock.
std::shared_ptr<TimerSource> qtTimers();

// Timers that fire only when `advance` moves their clock past them.
class ManualTimers : public TimerSource {
public:
    explicit ManualTimers(ManualClock clock = ManualClock());

    [[nodiscard]] Subscription start(Millis d, std::function<void()> fn) override;
    std::int64_t now() const override { return m_clock.now(); }
    const ManualClock& clock() const { return m_clock; }

    // Moves the clock forward by `d`. Every timer that falls due on the way fires at its own due time
    // (the clock reads that time while it runs), in due order, timers due together in the order they were
    // started; a timer that a firing one starts fires too when it falls inside the step.
    void advance(Millis d);
    // Timers started and neither fired nor cancelled.
    std::size_t pending() const { return m_state->timers.size(); }

private:
    struct State {
        // Keyed by (due time, start order).
        std::map<std::pair<std::int64_t, std::uint64_t>, std::function<void()>> timers;
        std::uint64_t next = 0;
    };
    ManualClock m_clock;
    std::shared_ptr<State> m_state;
};

// Completes with true `d` from now on `timers`. The timer cannot be cancelled; it only completes.
Completion<bool> completionAfter(TimerSource& timers, Millis d);

// Waits for `c` at most `limit` on `timers`; true when `c` completed first.
QCoro::Task<bool> waitWithin(std::shared_ptr<TimerSource> timers, Completion<bool> c, Millis limit);

} // namespace zuvo
