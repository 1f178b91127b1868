#pragma once

// File and task helpers shared by the application layer's tests.

#include <sys/stat.h>
#include <sys/time.h>

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "zuvo_core/src/events.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {

inline QByteArray readBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

inline unsigned modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline std::int64_t mtimeMs(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Makes `path` look as if it was last modified `ageMs` ago.
inline void setAge(const QString& path, std::int64_t ageMs) {
    const std::int64_t when = systemNowMs() - ageMs;
    timeval times[2];
    times[0].tv_sec = times[1].tv_sec = when / 1000;
    times[0].tv_usec = times[1].tv_usec = (when % 1000) * 1000;
    ASSERT_EQ(::utimes(QFile::encodeName(path).constData(), times), 0);
}

// How a task that runs on its own ended.
struct Outcome {
    bool done = false;
    std::exception_ptr error;
};

template <typename T> QCoro::Task<void> track(QCoro::Task<T> task, Outcome* outcome) {
    try {
        co_await std::move(task);
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

// Runs `task` to its end; the failure it ended with, if any. (Awaiting a failing task with
// `run` would never return.)
template <typename T> std::exception_ptr failureOf(QCoro::Task<T> task) {
    Outcome outcome;
    spawn(track(std::move(task), &outcome), "task");
    EXPECT_TRUE(waitUntil([&] { return outcome.done; }));
    return outcome.error;
}

// Starts `program` once per argument list, all at the same time, and waits until every one has ended;
// true when all of them exited normally with code 0.
inline bool runTogether(const QString& program, const std::vector<QStringList>& argumentLists) {
    std::vector<std::unique_ptr<QProcess>> processes;
    for (const auto& arguments : argumentLists) {
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(program, arguments);
        processes.push_back(std::move(p));
    }
    for (auto& p : processes)
        if (!p->waitForStarted()) return false;
    const auto ended = [&] {
        return std::all_of(processes.begin(), processes.end(),
                           [](auto& p) { return p->state() == QProcess::NotRunning; });
    };
    if (!waitUntil(ended, std::chrono::seconds(120))) return false;
    return std::all_of(processes.begin(), processes.end(),
                       [](auto& p) { return p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0; });
}

} // namespace zuvo::test
