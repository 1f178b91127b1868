/*
 * Speaks the client side of WebSocket directly on a TCP socket. `open` does the HTTP upgrade and
 * must come first; `send` then writes single frames exactly as asked, while `readEvents` drains
 * the socket through the frame reader into the public counters and lists. `waitForClose` repeats
 * that reading while the event loop runs.
 */
#include "zuvo_core/testsupport/raw_websocket.h"

#include <QHostAddress>

#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {

bool RawWebSocket::open(quint16 port, const QByteArray& target, const Headers& headers) {
    // Connected before the socket is opened, so that a peer hanging up early also ends the waits
    // on `ended`.
    QObject::connect(&tcp, &QTcpSocket::disconnected, [this] { ended = true; });
    tcp.connectToHost(QHostAddress::LocalHost, port);
    if (!waitUntil([&] { return tcp.state() == QAbstractSocket::ConnectedState; })) return false;
    QByteArray request = "GET " + target +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& [name, value] : headers)
        request += name + ": " + value + "\r\n";
    tcp.write(request + "\r\n");
    QByteArray head;
    // Reading line by line stops exactly at the blank line, so frames sent right behind the head
    // stay in the socket for `reader`.
    waitUntil([&] {
        while (tcp.canReadLine() && !head.endsWith("\r\n\r\n"))
            head += tcp.readLine();
        return head.endsWith("\r\n\r\n") || ended;
    });
    return head.startsWith("HTTP/1.1 101");
}

void RawWebSocket::send(bool fin, quint8 opcode, const QByteArray& payload, bool masked, quint8 reserved) {
    static const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
    unsigned char head[ws::kMaxHeaderSize];
    const qsizetype n = ws::writeHeader(head, fin, opcode, quint64(payload.size()), masked ? key : nullptr);
    // With fin, opcode 1 and reserved 0x40 the first byte turns from 0x81 into 0xC1.
    head[0] |= reserved;
    QByteArray body = payload;
    // `body` shares the caller's bytes until data() detaches it, so masking leaves `payload`
    // unchanged.
    if (masked) ws::applyMask(body.data(), body.constData(), body.size(), key);
    tcp.write(QByteArray(reinterpret_cast<const char*>(head), n) + body);
}

int RawWebSocket::waitForClose(std::chrono::milliseconds limit) {
    waitUntil(
        [&] {
            // Reading comes before the test of `ended`, so a close frame that arrived just ahead
            // of the disconnect is still seen.
            readEvents();
            return closeCode >= 0 || ended;
        },
        limit);
    readEvents();
    return closeCode;
}

void RawWebSocket::readEvents() {
    const ws::FrameReader::Read read = [this](char* dst, qint64 max) -> qint64 { return tcp.read(dst, max); };
    for (;;) {
        const auto e = reader.next(read);
        switch (e.kind) {
        // Stops at the close frame and leaves whatever follows it unread in this call.
        case ws::FrameReader::Event::Close:
            closeCode = e.code;
            return;
        case ws::FrameReader::Event::Pong:
            ++pongs;
            break;
        case ws::FrameReader::Event::Message:
            if (e.opcode == ws::kText)
                texts << reader.message();
            else
                ++binaries;
            break;
        // A ping is neither counted nor answered here.
        case ws::FrameReader::Event::Ping:
            break;
        default:
            return;
        }
    }
}

} // namespace zuvo::test
