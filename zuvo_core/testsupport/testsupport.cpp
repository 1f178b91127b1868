/*
 * Gives tests bounded waiting on the Qt event loop, a temporary home and log capture. The waits
 * pass their limits through `scaled`, so one factor stretches them together, and they process
 * events while waiting, so handlers and coroutines can run inside them. TestHome and LogCapture
 * change state of the whole process and undo it in their destructors.
 */
#include "zuvo_core/testsupport/testsupport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include <QDir>

#include "zuvo_core/src/spawned_tasks.h"
#include "zuvo_core/testsupport/test_exit.h"

namespace zuvo::test {

double timeScale() {
    // Computed on the first call and then fixed, so later changes to the variable have no effect.
    static const double scale = [] {
#if defined(__SANITIZE_ADDRESS__)
        constexpr double build = 3;
#else
        constexpr double build = 1;
#endif
        bool ok = false;
        const double machine = qEnvironmentVariable("ZUVO_TEST_TIME_SCALE").toDouble(&ok);
        // A variable of 2 gives 6 in the sanitizer build and 2 elsewhere. Unset, unreadable or
        // below 1, it counts as 1.
        return build * (ok && machine >= 1 ? machine : 1);
    }();
    return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
    return std::chrono::milliseconds(std::llround(double(limit.count()) * timeScale()));
}

int scaledMs(std::chrono::milliseconds limit) {
    // Clamped while still 64 bits wide, because a stretched limit may not fit an int.
    return int(std::min<std::int64_t>(scaled(limit).count(), std::numeric_limits<int>::max()));
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto bound = scaled(limit).count();
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        // Asks once more after the deadline, since the last events handled may have made it true.
        if (t.elapsed() > bound) return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

void spinFor(std::chrono::milliseconds d) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < d.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

namespace detail {
// A task that never suspends is done before a loop exists to quit, hence the early return.
// Otherwise the task's quit() ends exec() with 0 and the timer ends it with 1. `loop` is a
// QPointer, so it turns null when `events` dies, and a task finishing after the throw does not
// touch a dead loop.
void waitForRun(bool& done, QPointer<QEventLoop>& loop, std::chrono::milliseconds limit) {
    if (done) return;
    limit = scaled(limit);
    QEventLoop events;
    loop = &events;
    QTimer::singleShot(limit, &events, [&events] { events.exit(1); });
    if (events.exec() == 0) return;
    throw std::runtime_error("test::run: the task did not finish within " + std::to_string(limit.count()) +
                             " ms");
}
} // namespace detail

void drainEvents() {
    // Handlers may queue further events, so several passes are made; the fixed number keeps
    // endless reposting from hanging the test.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void letSpawnedTasksEnd() {
#if defined(__SANITIZE_ADDRESS__)
    if (!waitUntil([] { return runningSpawnedTasks() == 0; }, std::chrono::seconds(5)))
        std::fprintf(stderr, "%d spawned task(s) still running at exit\n", runningSpawnedTasks());
    // Objects whose deletion was queued by the tasks' last steps.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The destructors that just ran may have queued events of their own.
    drainEvents();
#endif
}

TestHome::TestHome() {
    m_oldHome = qgetenv("HOME");
    qputenv("HOME", m_dir.path().toUtf8());
    qputenv("ZUVO_STATE_DIR", (m_dir.path() + "/state").toUtf8());
    qputenv("ZUVO_DOWNLOAD_DIR", (m_dir.path() + "/downloads").toUtf8());
}

TestHome::~TestHome() {
    // Restored before m_dir is destroyed and its folder removed, so HOME does not point at a
    // deleted folder.
    qputenv("HOME", m_oldHome);
    qunsetenv("ZUVO_STATE_DIR");
    qunsetenv("ZUVO_DOWNLOAD_DIR");
}

QString TestHome::sub(const QString& name) const {
    // Creates missing parents as well, so `name` may be a nested path such as a/b.
    QDir(m_dir.path()).mkpath(name);
    return m_dir.path() + "/" + name;
}

namespace {
// Qt's message handler is a plain function with no context argument, so the static `handle` finds
// its object through this pointer.
LogCapture* g_capture = nullptr; // the innermost capture; messages come on the one thread
} // namespace

LogCapture::LogCapture() : m_previous(qInstallMessageHandler(&LogCapture::handle)) {
    g_capture = this;
}

LogCapture::~LogCapture() {
    qInstallMessageHandler(m_previous);
    g_capture = nullptr;
}

void LogCapture::handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (!g_capture) return;
    // Stored before it is passed on, one line feed after each message, so `contains` can also
    // match across messages.
    g_capture->m_text += message + QLatin1Char('\n');
    if (g_capture->m_previous) g_capture->m_previous(type, context, message);
}

} // namespace zuvo::test
