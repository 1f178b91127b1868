/*
 * Moves the calling thread into a new network namespace and back again. The constructor saves a
 * descriptor of the current namespace, unshares, then raises loopback through `sh`. A step that
 * fails leaves its reason in m_error, and the destructor undoes only what was reached.
 */
#include "zuvo_core/testsupport/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zuvo::test {

NetworkNamespace::NetworkNamespace() {
    // Namespaces belong to threads: /proc/self would name the main thread's.
    m_original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_original < 0) {
        m_error = QStringLiteral("cannot open /proc/thread-self/ns/net: ") +
                  QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        m_error = QStringLiteral("unshare(CLONE_NEWNET) failed (needs root or CAP_SYS_ADMIN): ") +
                  QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    m_entered = true;
    // A fresh namespace has only loopback, and it is down.
    if (!sh(QStringLiteral("ip link set lo up")))
        m_error = QStringLiteral("`ip` is missing or failed (package iproute2)");
}

NetworkNamespace::~NetworkNamespace() {
    if (m_entered) ::setns(m_original, CLONE_NEWNET);
    if (m_original >= 0) ::close(m_original);
}

bool NetworkNamespace::sh(const QString& command) {
    // The braces make the redirection cover the whole command: without them, in `a; b` only b
    // would be silenced.
    const int status = std::system(
        (QStringLiteral("{ ") + command + QStringLiteral("; } >/dev/null 2>&1")).toLocal8Bit().constData());
    return status == 0;
}

} // namespace zuvo::test
