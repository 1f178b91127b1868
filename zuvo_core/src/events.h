#pragma once

// Event-loop primitives shared by the whole system. Everything here runs on the one Qt event loop of
// the main thread; nothing is thread-safe, by design.

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotask.h>

namespace zuvo {

using Millis = std::chrono::milliseconds;

// Runs `fn` after the current event, on the main event loop.
void postToLoop(std::function<void()> fn);

// Wall clock in milliseconds since the epoch. Every time check goes through one of these so that tests
// can move time without sleeping.
using Clock = std::function<std::int64_t()>;
std::int64_t systemNowMs();
inline Clock systemClock() {
    return &systemNowMs;
}

// A clock that tests advance by hand.
class ManualClock {
public:
    explicit ManualClock(std::int64_t start = 1'700'000'000'000)
        : m_now(std::make_shared<std::int64_t>(start)) {}
    std::int64_t now() const { return *m_now; }
    void advance(Millis d) { *m_now += d.count(); }
    void set(std::int64_t ms) { *m_now = ms; }
    Clock clock() const {
        auto p = m_now;
        return [p] { return *p; };
    }

private:
    std::shared_ptr<std::int64_t> m_now;
};

namespace detail {
inline void resumeLater(std::coroutine_handle<> h) {
    postToLoop([h] { h.resume(); });
}
} // namespace detail

// A one-shot completion that any number of parties may await or watch. The first `complete` wins;
// later ones are ignored. Copies share one state. Awaiting coroutines resume after the current event,
// never inside the completing call, so completers can finish their own work first.
template <typename T> class Completion {
    struct State {
        std::optional<T> value;
        std::vector<std::coroutine_handle<>> waiters;
        std::vector<std::function<void(const T&)>> callbacks;
    };

public:
    Completion() : m_state(std::make_shared<State>()) {}

    bool complete(T value) {
        if (m_state->value) return false;
        m_state->value = std::move(value);
        auto waiters = std::move(m_state->waiters);
        auto callbacks = std::move(m_state->callbacks);
        m_state->waiters.clear();
        m_state->callbacks.clear();
        for (auto h : waiters)
            detail::resumeLater(h);
        for (auto& cb : callbacks)
            cb(*m_state->value);
        return true;
    }

    bool isCompleted() const { return m_state->value.has_value(); }
    // Only valid once completed.
    const T& value() const { return *m_state->value; }
    std::optional<T> peek() const { return m_state->value; }

    // Runs `cb` synchronously inside `complete` (or at once when already complete).
    void then(std::function<void(const T&)> cb) const {
        if (m_state->value)
            cb(*m_state->value);
        else
            m_state->callbacks.push_back(std::move(cb));
    }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->value.has_value(); }
        void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
        T await_resume() const { return *state->value; }
    };
    Awaiter operator co_await() const { return Awaiter{m_state}; }

private:
    std::shared_ptr<State> m_state;
};

// A one-shot wake-up without a value.
class Waker {
public:
    void wake() { m_c.complete(true); }
    bool isWoken() const { return m_c.isCompleted(); }
    Completion<bool> completion() const { return m_c; }
    auto operator co_await() const { return m_c.operator co_await(); }

private:
    Completion<bool> m_c;
};

// Completes after `d` (a zero or negative duration completes after the current event).
Completion<bool> timerCompletion(Millis d);

// Suspends the calling coroutine for `d`.
inline QCoro::Task<void> sleepFor(Millis d) {
    co_await timerCompletion(d);
}

// Waits for `c` at most `limit`; none when the limit ran out first.
template <typename T> QCoro::Task<std::optional<T>> waitWithin(Completion<T> c, Millis limit) {
    if (c.isCompleted()) co_return c.value();
    Completion<bool> done;
    c.then([done](const T&) mutable { done.complete(true); });
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, [done]() mutable { done.complete(false); });
    timer->start(std::max<Millis>(limit, Millis(0)));
    co_await done;
    timer->stop();
    if (c.isCompleted()) co_return c.value();
    co_return std::nullopt;
}

// Waits until one of the completions is done or `limit` passes; true when one completed.
QCoro::Task<bool> waitAny(std::vector<Completion<bool>> completions,
                          std::optional<Millis> limit = std::nullopt);

// Cancels a stream listener when destroyed (or on `cancel`). Move-only.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : m_cancel(std::move(cancel)) {}
    Subscription(Subscription&& o) noexcept : m_cancel(std::exchange(o.m_cancel, nullptr)) {}
    Subscription& operator=(Subscription&& o) noexcept {
        if (this != &o) {
            cancel();
            m_cancel = std::exchange(o.m_cancel, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }
    void cancel() {
        if (auto c = std::exchange(m_cancel, nullptr)) c();
    }
    bool active() const { return bool(m_cancel); }

private:
    std::function<void()> m_cancel;
};

// A broadcast stream. Sync streams call listeners inside `add`; async streams deliver each event after the
// current event, to the listeners subscribed at delivery time, in order. `close` ends the stream after
// the events already added; later adds are ignored.
//
// A stream that keeps events until listened to (`keepUntilListened`) holds what would reach nobody and
// hands it, in order and ahead of anything newer, to the listeners present after the current event once
// one subscribes. For a single consumer that may subscribe later than its producer starts.
template <typename T> class Stream {
    struct Listener {
        std::uint64_t id;
        std::function<void(const T&)> onEvent;
        std::function<void()> onDone;
    };
    struct State {
        bool async;
        bool closed = false;    // no more adds accepted
        bool delivered = false; // the close itself was delivered
        bool keep = false;      // events that reach nobody wait for the next listener
        bool flushing = false;  // a hand-over of kept events is scheduled
        std::uint64_t nextId = 1;
        std::vector<Listener> listeners;
        std::deque<T> kept;
    };

public:
    explicit Stream(bool async) : m_state(std::make_shared<State>()) { m_state->async = async; }

    [[nodiscard]] Subscription listen(std::function<void(const T&)> onEvent,
                                      std::function<void()> onDone = {}) {
        auto state = m_state;
        if (state->delivered) {
            if (onDone) {
                if (state->async)
                    postToLoop(onDone);
                else
                    onDone();
            }
            return {};
        }
        const auto id = state->nextId++;
        state->listeners.push_back({id, std::move(onEvent), std::move(onDone)});
        std::weak_ptr<State> weak = state;
        if (!state->kept.empty() && !state->flushing) {
            state->flushing = true;
            postToLoop([weak] {
                if (auto s = weak.lock()) {
                    s->flushing = false;
                    flushKept(s);
                }
            });
        }
        return Subscription([weak, id] {
            if (auto s = weak.lock())
                std::erase_if(s->listeners, [id](const Listener& l) { return l.id == id; });
        });
    }

    // Keep events that reach nobody until someone listens (see above). Set before the first `add`.
    void keepUntilListened() { m_state->keep = true; }

    bool hasListener() const { return !m_state->listeners.empty(); }
    bool isClosed() const { return m_state->closed; }

    void add(const T& event) {
        if (m_state->closed) return;
        if (!m_state->async) {
            deliver(m_state, event);
            return;
        }
        auto state = m_state;
        postToLoop([state, event] { deliver(state, event); });
    }

    void close() {
        if (m_state->closed) return;
        m_state->closed = true;
        auto state = m_state;
        auto finish = [state] {
            // Kept events go to a listener that is already there; with none, they are dropped.
            flushKept(state);
            state->kept.clear();
            state->delivered = true;
            auto listeners = std::move(state->listeners);
            state->listeners.clear();
            for (auto& l : listeners)
                if (l.onDone) l.onDone();
        };
        if (m_state->async)
            postToLoop(finish);
        else
            finish();
    }

private:
    static void deliver(const std::shared_ptr<State>& state, const T& event) {
        if (state->keep && (state->listeners.empty() || !state->kept.empty())) {
            // Older events still wait: this one queues behind them.
            state->kept.push_back(event);
            if (!state->listeners.empty()) flushKept(state);
            return;
        }
        deliverNow(state, event);
    }

    static void flushKept(const std::shared_ptr<State>& state) {
        while (!state->kept.empty() && !state->listeners.empty()) {
            T event = std::move(state->kept.front());
            state->kept.pop_front();
            deliverNow(state, event);
        }
    }

    static void deliverNow(const std::shared_ptr<State>& state, const T& event) {
        // Copy the ids first: a listener may subscribe or cancel others while being called.
        std::vector<std::uint64_t> ids;
        for (auto& l : state->listeners)
            ids.push_back(l.id);
        for (auto id : ids) {
            auto it = std::find_if(state->listeners.begin(), state->listeners.end(),
                                   [id](const Listener& l) { return l.id == id; });
            if (it == state->listeners.end()) continue;
            auto fn = it->onEvent; // keep alive while it runs
            if (fn) fn(event);
        }
    }

    std::shared_ptr<State> m_state;
};

template <typename T> class SyncStream : public Stream<T> {
public:
    SyncStream() : Stream<T>(false) {}
};

template <typename T> class AsyncStream : public Stream<T> {
public:
    AsyncStream() : Stream<T>(true) {}
};

// Starts a task without awaiting it. Exceptions never reach the event loop: they are logged here.
void spawn(QCoro::Task<void> task, const char* what);

// Runs `fn` once when `guard` still lives after `d`. Returns the timer so the owner can stop it.
std::shared_ptr<QTimer> singleShot(Millis d, std::function<void()> fn);

} // namespace zuvo
