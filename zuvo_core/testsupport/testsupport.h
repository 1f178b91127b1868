#pragma once

// Helpers for tests that run on the Qt event loop.

#include <chrono>
#include <functional>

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

// Runs a task to completion on the event loop and returns its value.
template <typename T> T run(QCoro::Task<T>&& task) { return QCoro::waitFor(std::move(task)); }
inline void run(QCoro::Task<void>&& task) { QCoro::waitFor(std::move(task)); }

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

} // namespace zuvo::test
