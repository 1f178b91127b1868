#pragma once

// The threads of this test process, and an end for the ones GStreamer's peer connections streamed on.

#include <chrono>

#include <QStringList>

namespace zuvo::test {

// The names of this process's threads, sorted.
QStringList threadNames();

// Ends the threads GStreamer's elements streamed on, which GLib's shared thread pool keeps for reuse, and
// waits until they are gone; false when one is still there after the (stretched) limit.
//
// OpenSSL frees a thread's own state (its error queue and random generators) when the thread ends, but
// removes the hook that does so when the process exits. A streaming thread that ran a connection's DTLS
// and ends during the exit (on a loaded machine it easily does) leaves that state behind, and the leak
// check reports it. So a test that ran peer connections ends their threads once the connections are
// closed, while the hook is still there.
bool streamingThreadsEnded(std::chrono::milliseconds limit = std::chrono::seconds(30));

// Fails the test unless every platform peer connection has closed and the streaming threads have ended.
void expectPeersAndTheirThreadsEnded();

} // namespace zuvo::test
