#pragma once

// A network namespace of the test's own, for tests of local-network links.

#include <QString>

namespace zuvo::test {

// Moves the calling thread (the test's event-loop thread, where every socket of the test is made) into a
// fresh network namespace, and back when destroyed. Commands run by `sh` start in the namespace too.
class NetworkNamespace {
public:
    NetworkNamespace();
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // Empty when the namespace is usable; otherwise why not (for GTEST_SKIP).
    const QString& error() const { return m_error; }
    // Runs a shell command in the namespace, its output discarded; true when it succeeded.
    bool sh(const QString& command);

private:
    int m_original = -1;
    bool m_entered = false;
    QString m_error;
};

} // namespace zuvo::test
