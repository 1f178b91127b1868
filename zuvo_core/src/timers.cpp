/*
 * Runs one-shot callbacks on Qt's event loop or on a clock moved by hand, and builds awaitable
 * waits on either. Starting a timer returns a Subscription that owns it: dropping that cancels the
 * timer, so callers must keep it until the callback has run. The hand-moved timers sit in a map
 * ordered by due time, which advance empties from the front.
 */
#include "zuvo_core/src/timers.h"

#include <QTimer>

namespace zuvo {

namespace {

class QtTimerSource : public TimerSource {
public:
    Subscription start(Millis d, std::function<void()> fn) override {
        // Deleted later rather than at once: a timer's own callback may cancel it while it fires.
        std::shared_ptr<QTimer> timer(new QTimer, [](QTimer* t) {
            t->stop();
            t->deleteLater();
        });
        timer->setSingleShot(true);
        QObject::connect(timer.get(), &QTimer::timeout, timer.get(), std::move(fn));
        timer->start(std::max<Millis>(d, Millis(0)));
        return Subscription([timer]() mutable { timer.reset(); });
    }
    std::int64_t now() const override { return systemNowMs(); }
};

} // namespace

std::shared_ptr<TimerSource> qtTimers() {
    static const auto source = std::make_shared<QtTimerSource>();
    return source;
}

ManualTimers::ManualTimers(ManualClock clock)
    : m_clock(std::move(clock)), m_state(std::make_shared<State>()) {}

Subscription ManualTimers::start(Millis d, std::function<void()> fn) {
    // The counter keeps keys unique and breaks ties. With the clock at 1000, two timers of 50 get
    // (1050, 0) and (1050, 1) and fire in that order.
    const auto key = std::make_pair(m_clock.now() + std::max<Millis>(d, Millis(0)).count(), m_state->next++);
    m_state->timers.emplace(key, std::move(fn));
    // Weak, so a subscription that outlives the timers cancels nothing instead of touching freed
    // state.
    std::weak_ptr<State> weak = m_state;
    return Subscription([weak, key] {
        if (auto s = weak.lock()) s->timers.erase(key);
    });
}

void ManualTimers::advance(Millis d) {
    const auto target = m_clock.now() + d.count();
    for (;;) {
        // Looked up afresh each round, since a callback may start or cancel timers. Advancing by
        // 100 from 1000, a timer firing at 1050 that starts one of 30 sees it fire at 1080; one of
        // 60 is due at 1110 and stays.
        auto it = m_state->timers.begin();
        if (it == m_state->timers.end() || it->first.first > target) break;
        m_clock.set(std::max(m_clock.now(), it->first.first));
        auto fn = std::move(it->second);
        m_state->timers.erase(it);
        fn();
    }
    m_clock.set(target);
}

Completion<bool> completionAfter(TimerSource& timers, Millis d) {
    Completion<bool> c;
    // The timer keeps itself alive until it fires, then lets go of itself.
    auto holder = std::make_shared<Subscription>();
    *holder = timers.start(d, [c, holder]() mutable {
        c.complete(true);
        holder->cancel();
    });
    return c;
}

QCoro::Task<bool> waitWithin(std::shared_ptr<TimerSource> timers, Completion<bool> c, Millis limit) {
    if (c.isCompleted()) co_return true;
    // Both the watched completion and the timer complete this one, and the first sets the result.
    // The local timer subscription is dropped on return, which cancels a limit not yet reached.
    Completion<bool> done;
    c.then([done](const bool&) mutable { done.complete(true); });
    auto timer = timers->start(limit, [done]() mutable { done.complete(false); });
    const bool first = co_await done;
    co_return first;
}

} // namespace zuvo
