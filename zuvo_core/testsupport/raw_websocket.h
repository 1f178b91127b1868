#pragma once

// A WebSocket client written by hand over a QTcpSocket, so a test can send what no well-behaved client
// would (unmasked frames, reserved bits, endless fragments) and see exactly what came back.

#include <chrono>
#include <utility>

#include <QByteArray>
#include <QList>
#include <QTcpSocket>

#include "zuvo_core/src/ws_frame.h"

namespace zuvo::test {

class RawWebSocket {
public:
    using Headers = QList<std::pair<QByteArray, QByteArray>>;

    // Sends an upgrade request for `target` on 127.0.0.1:`port` with `headers` added; true once the
    // answer's head says 101.
    bool open(quint16 port, const QByteArray& target, const Headers& headers = {});
    // One frame; masked with a fixed key unless `masked` is false; `reserved` is or-ed into the first byte.
    void send(bool fin, quint8 opcode, const QByteArray& payload, bool masked = true, quint8 reserved = 0);
    // Reads what arrived until the peer's close frame or the end of the connection; the close code, or
    // -1 without one.
    int waitForClose(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads every complete frame that arrived.
    void readEvents();

    QTcpSocket tcp;
    ws::FrameReader reader{ws::FrameReader::Role::Client, 64 << 20};
    int closeCode = -1;
    int pongs = 0;
    int binaries = 0;
    QList<QByteArray> texts;
    bool ended = false;
};

} // namespace zuvo::test
