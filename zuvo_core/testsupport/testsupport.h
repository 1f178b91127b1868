#pragma once

// Helpers for tests that run on the Qt event loop.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

namespace zuvo::test {

// Runs the event loop until `pred` holds or `limit` passes; returns the final value of `pred`.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs the event loop for `d` (only for letting queued events pass, never to wait for a result).
void spinFor(std::chrono::milliseconds d);

// Runs the event loop until every event queued so far has been handled.
void drainEvents();

namespace detail {
// QCoro::waitFor never returns when the task throws; this wrapper ends normally and keeps the error.
template <typename T> using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
template <typename T>
QCoro::Task<std::optional<Slot<T>>> guarded(QCoro::Task<T> task, std::exception_ptr& error) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return true;
        } else {
            co_return co_await std::move(task);
        }
    } catch (...) {
        error = std::current_exception();
    }
    co_return std::nullopt;
}
} // namespace detail

// Runs a task to completion on the event loop and returns its value; an exception of the task is
// thrown here.
template <typename T> T run(QCoro::Task<T>&& task) {
    std::exception_ptr error;
    auto result = QCoro::waitFor(detail::guarded<T>(std::move(task), error));
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}
inline void run(QCoro::Task<void>&& task) {
    std::exception_ptr error;
    QCoro::waitFor(detail::guarded<void>(std::move(task), error));
    if (error) std::rethrow_exception(error);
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
