#pragma once

// Helpers for tests that run on the Qt event loop.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

namespace zuvo::test {

// The limits of waits in tests are written for an idle machine running the plain build. Every wait
// stretches its limit by this factor: ZUVO_TEST_TIME_SCALE (a number >= 1, for a loaded machine; 1 when
// unset) times 3 in the sanitizer build, whose programs run several times slower. A limit only bounds how
// long a failing test takes to fail, so stretching it costs a passing test nothing.
double timeScale();

// `limit` stretched by timeScale(): the bound to give any wait of a test (a process, a socket, a task).
std::chrono::milliseconds scaled(std::chrono::milliseconds limit);
// The same in whole milliseconds, for Qt's waits that take an int (QProcess::waitForFinished and such).
int scaledMs(std::chrono::milliseconds limit);

// Runs the event loop until `pred` holds or scaled(`limit`) passes; returns the final value of `pred`.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs the event loop for `d` (only for letting queued events pass, never to wait for a result).
void spinFor(std::chrono::milliseconds d);

// Runs the event loop until every event queued so far has been handled.
void drainEvents();

namespace detail {
template <typename T> using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;

// What a task run by `run` left behind. Shared with the task, which may outlive a `run` that gave up.
template <typename T> struct RunState {
    std::optional<Slot<T>> value;
    std::exception_ptr error;
    bool done = false;
    QPointer<QEventLoop> loop;
};

// QCoro::waitFor never returns when the task throws; this wrapper ends normally and keeps the error.
template <typename T> QCoro::Task<void> guarded(QCoro::Task<T> task, std::shared_ptr<RunState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->value = true;
        } else {
            state->value = co_await std::move(task);
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->loop) state->loop->quit();
}

// Runs the event loop until the task behind `state` has ended or scaled(`limit`) has passed; then fails the
// test with a message (by throwing) if it has not ended.
void waitForRun(bool& done, QPointer<QEventLoop>& loop, std::chrono::milliseconds limit);
} // namespace detail

// Runs a task to completion on the event loop and returns its value; an exception of the task is
// thrown here. A task still running after scaled(`limit`) fails the test with a message (rather than hanging
// until ctest's timeout).
template <typename T>
T run(QCoro::Task<T>&& task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto state = std::make_shared<detail::RunState<T>>();
    auto wrapper = detail::guarded<T>(std::move(task), state);
    detail::waitForRun(state->done, state->loop, limit);
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

// A fresh temporary folder; HOME, ZUVO_STATE_DIR and ZUVO_DOWNLOAD_DIR point inside it while it lives.
class TestHome {
public:
    TestHome();
    ~TestHome();
    QString path() const { return m_dir.path(); }
    QString sub(const QString& name) const; // creates the folder

private:
    QTemporaryDir m_dir;
    QByteArray m_oldHome;
};

// Collects the text of every logged message while it lives; messages still reach the previous handler.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const QString& text() const { return m_text; }
    bool contains(const QString& part) const { return m_text.contains(part); }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message);
    QString m_text;
    QtMessageHandler m_previous = nullptr;
};

} // namespace zuvo::test
