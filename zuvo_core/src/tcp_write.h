#pragma once

// Writing frames to a plain TCP socket on the event loop with as little work as the system allows.

#include <QByteArray>
#include <QByteArrayView>
#include <QTcpSocket>

namespace zuvo {

// Writes `head` then `body` to a connected plain TCP socket (never a TLS one: the bytes bypass it). When
// nothing is queued on the socket both go to the system at once in one call, so a large frame is not
// split into a small segment and a large one, and the socket's queue never sees the bytes the system
// took. What the system does not take now is queued on the socket as usual (a large `body` shared, not
// copied) and flushed; a write error is then the socket's to report, as for any write. False when the
// socket refused the bytes.
bool writeFrame(QTcpSocket& socket, QByteArrayView head, const QByteArray& body);

} // namespace zuvo
