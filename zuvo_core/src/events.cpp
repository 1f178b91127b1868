/*
 * Posts work to the Qt event loop and builds timed, combined and detached waits on it. Copies of a
 * `Completion` share one state, so a timer or callback holding a copy finishes the one being
 * awaited. Detached tasks run inside a wrapper that counts them and logs what they throw.
 */
#include "zuvo_core/src/events.h"

#include <QDateTime>
#include <QMetaObject>

#include "zuvo_core/src/log.h"
#include "zuvo_core/src/spawned_tasks.h"

namespace zuvo {

void postToLoop(std::function<void()> fn) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

std::int64_t systemNowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

Completion<bool> timerCompletion(Millis d) {
    Completion<bool> c;
    QTimer::singleShot(std::max<Millis>(d, Millis(0)), QCoreApplication::instance(),
                       [c]() mutable { c.complete(true); });
    return c;
}

QCoro::Task<bool> waitAny(std::vector<Completion<bool>> completions, std::optional<Millis> limit) {
    for (auto& c : completions)
        if (c.isCompleted()) co_return true;
    // Whoever completes `done` first sets the result: with a 50 ms limit and a completion at 30 ms
    // it is true. An empty list without a limit never resumes.
    Completion<bool> done;
    for (auto& c : completions)
        c.then([done](const bool&) mutable { done.complete(true); });
    std::shared_ptr<QTimer> timer;
    if (limit) {
        timer = std::make_shared<QTimer>();
        timer->setSingleShot(true);
        QObject::connect(timer.get(), &QTimer::timeout, [done]() mutable { done.complete(false); });
        timer->start(std::max<Millis>(*limit, Millis(0)));
    }
    const bool woken = co_await done;
    if (timer) timer->stop();
    co_return woken;
}

namespace {
int g_runningSpawned = 0;

// Counts one spawned task for as long as its wrapper's frame lives.
struct SpawnCount {
    SpawnCount() { ++g_runningSpawned; }
    ~SpawnCount() { --g_runningSpawned; }
    SpawnCount(const SpawnCount&) = delete;
    SpawnCount& operator=(const SpawnCount&) = delete;
};
} // namespace

int runningSpawnedTasks() {
    return g_runningSpawned;
}

void spawn(QCoro::Task<void> task, const char* what) {
    // The wrapper coroutine owns the task; it runs eagerly and ends on its own.
    [](QCoro::Task<void> t, const char* label) -> QCoro::Task<void> {
        // Lives in the coroutine frame, so the count drops only when the task has ended, even by
        // an exception.
        const SpawnCount counted;
        try {
            co_await std::move(t);
        } catch (const std::exception& e) {
            // `label` is a kept pointer, not a copy, so its text must outlive the task.
            qCWarning(lcCore).noquote() << label << "failed:" << e.what();
        } catch (...) {
            qCWarning(lcCore).noquote() << label << "failed";
        }
    }(std::move(task), what);
}

std::shared_ptr<QTimer> singleShot(Millis d, std::function<void()> fn) {
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    QTimer* raw = timer.get();
    QObject::connect(raw, &QTimer::timeout, raw, std::move(fn));
    timer->start(std::max<Millis>(d, Millis(0)));
    // The caller holds the only owner: dropping it before the timeout destroys the timer, and `fn`
    // never runs.
    return timer;
}

} // namespace zuvo
