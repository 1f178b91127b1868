#include "zuvo_core/src/tcp_write.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include "zuvo_core/src/heap.h"

namespace zuvo {

bool writeFrame(QTcpSocket& socket, QByteArrayView head, const QByteArray& body) {
    qint64 sent = 0;
    const qintptr fd = socket.socketDescriptor();
    if (fd >= 0 && socket.bytesToWrite() == 0 && socket.state() == QAbstractSocket::ConnectedState) {
        iovec parts[2] = {{const_cast<char*>(head.data()), size_t(head.size())},
                          {const_cast<char*>(body.constData()), size_t(body.size())}};
        msghdr message{};
        message.msg_iov = head.isEmpty() ? parts + 1 : parts;
        message.msg_iovlen = head.isEmpty() ? 1 : 2;
        // Not blocking, and no SIGPIPE for a connection the peer closed: the socket reports that below.
        const ssize_t n = ::sendmsg(int(fd), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent = n;
    }
    if (sent < head.size()) {
        const qint64 left = head.size() - sent;
        if (socket.write(head.data() + sent, left) != left) return false;
        sent = head.size();
    }
    const qint64 bodyFrom = sent - head.size();
    if (bodyFrom < body.size()) {
        // QIODevice keeps a large QByteArray written whole as a shared chunk of its queue.
        const QByteArray rest = sharedSlice(body, bodyFrom, body.size() - bodyFrom);
        if (socket.write(rest) != rest.size()) return false;
    }
    if (socket.bytesToWrite() > 0) socket.flush();
    return true;
}

} // namespace zuvo
