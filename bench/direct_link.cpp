// Throughput of a direct link on the local network against the bare TCP connection under it, in the same
// run: two sockets on loopback in one process, 1 GiB from one to the other. The link is built by hand over
// a `SocketPipe` and passes its sealed handshake first; it then carries frames whose payload is a sealed
// data frame of a full chunk (262,184 bytes, sealed once and sent again and again: sealing is measured by
// bench_seal_chunk). The bare run writes blocks of the size of a whole link frame (262,204 bytes) and
// reads whatever arrives. Both keep at most the same number of bytes waiting in the sender's socket.
// Prints both rates and the ratio link / raw (targets: at least 0.8 GB/s, at least 0.4).
//
// 127.0.0.1 is not a private address, so no transfer would ever make a link there; it is used here only
// to measure the link itself.
//
//   bench_direct_link [--mib N] [--rounds R] [--queued BYTES]

#include <cstdio>
#include <functional>
#include <memory>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/lan_link.h"
#include "zuvo_core/src/link.h"

using namespace zuvo;

namespace {

constexpr qsizetype kPayload = dataFrameSize(kChunkSize); // 262,184
constexpr qsizetype kFrame = 4 + kIdSize + kPayload;      // 262,204

struct Settings {
    qint64 bytes = qint64(1) << 30;
    int rounds = 3;
    qint64 queued = 4 << 20; // most bytes left in the sender's socket before it waits
};

void waitFor(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 10'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
}

// A connected pair of sockets on 127.0.0.1.
struct Sockets {
    QTcpServer server;
    QTcpSocket* client = new QTcpSocket;
    QTcpSocket* accepted = nullptr;
    bool connect() {
        if (!server.listen(QHostAddress::LocalHost)) return false;
        client->connectToHost(QHostAddress::LocalHost, server.serverPort());
        waitFor([&] {
            if (!accepted && server.hasPendingConnections()) accepted = server.nextPendingConnection();
            return accepted && client->state() == QAbstractSocket::ConnectedState;
        });
        if (accepted) accepted->setParent(nullptr);
        return accepted && client->state() == QAbstractSocket::ConnectedState;
    }
};

// Runs the loop until `received` reaches `total`; the sender is topped up whenever its socket drains.
// Seconds taken, or -1 when the transfer stalled.
double timeTransfer(QTcpSocket* sendingSocket, const std::function<void()>& topUp, const qint64& received,
                    qint64 total, QEventLoop& loop) {
    QElapsedTimer clock;
    clock.start();
    const auto connection = QObject::connect(sendingSocket, &QTcpSocket::bytesWritten, topUp);
    QTimer guard;
    QObject::connect(&guard, &QTimer::timeout, &loop, [&] {
        std::fprintf(stderr, "stalled after %lld of %lld bytes\n", received, total);
        loop.exit(1);
    });
    guard.start(300'000);
    topUp();
    const int status = received >= total ? 0 : loop.exec();
    QObject::disconnect(connection);
    return status == 0 ? double(clock.nsecsElapsed()) / 1e9 : -1;
}

double runRaw(const Settings& s) {
    Sockets tcp;
    if (!tcp.connect()) return -1;
    tcp.client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    tcp.accepted->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const QByteArray block = randomBytes(kFrame);
    const qint64 blocks = s.bytes / kPayload;
    const qint64 total = blocks * kFrame;
    qint64 sent = 0, received = 0;
    QEventLoop loop;
    QObject::connect(tcp.accepted, &QTcpSocket::readyRead, [&] {
        received += tcp.accepted->readAll().size();
        if (received >= total) loop.exit(0);
    });
    auto topUp = [&] {
        while (sent < blocks && tcp.client->bytesToWrite() < s.queued) {
            tcp.client->write(block);
            ++sent;
        }
    };
    const double seconds = timeTransfer(tcp.client, topUp, received, total, loop);
    delete tcp.client;
    delete tcp.accepted;
    return seconds;
}

double runLink(const Settings& s) {
    Sockets tcp;
    if (!tcp.connect()) return -1;
    const GroupKeys keys = GroupKeys::derive(randomBytes(32));
    const QByteArray a = randomBytes(16), b = randomBytes(16);
    const QString transfer = hexEncode(randomBytes(16));
    auto sendingPipe = std::make_shared<SocketPipe>(tcp.client);
    auto receivingPipe = std::make_shared<SocketPipe>(tcp.accepted);
    auto sender = std::make_shared<Link>(LinkKind::lan, sendingPipe, keys.controlKey(), a);
    auto receiver = std::make_shared<Link>(LinkKind::lan, receivingPipe, keys.controlKey(), b);

    std::optional<bool> dialed, listened;
    auto dial = [](std::shared_ptr<Link> l, QByteArray peer, QString id,
                   std::optional<bool>& out) -> QCoro::Task<void> { out = co_await l->runDialer(peer, id); };
    auto listen = [](std::shared_ptr<Link> l, std::optional<bool>& out) -> QCoro::Task<void> {
        out = co_await l->runListener([](const QString&, const QString&) { return true; });
    };
    auto listening = listen(receiver, listened);
    auto dialing = dial(sender, b, transfer, dialed);
    waitFor([&] { return dialed && listened; });
    if (dialed != true || listened != true) {
        std::fprintf(stderr, "handshake failed\n");
        return -1;
    }

    const QByteArray payload = sealChunk(keys.xferKey(QByteArray(16, 'x')), a, b, QByteArray(16, 'x'), 0, 0,
                                         false, randomBytes(kChunkSize));
    const qint64 frames = s.bytes / kPayload;
    const qint64 total = frames * kPayload;
    qint64 sent = 0, received = 0;
    bool wrong = false;
    QEventLoop loop;
    receiver->setOnMessage([&](Link&, const QByteArray& m) {
        if (m.size() != kPayload) wrong = true;
        received += m.size();
        if (received >= total || wrong) loop.exit(wrong ? 1 : 0);
    });
    auto topUp = [&] {
        while (sent < frames && sendingPipe->socket()->bytesToWrite() < s.queued) {
            if (!sender->send(payload)) {
                loop.exit(1);
                return;
            }
            ++sent;
        }
    };
    const double seconds = timeTransfer(sendingPipe->socket(), topUp, received, total, loop);
    QCoro::waitFor(sender->close());
    QCoro::waitFor(receiver->close());
    return wrong ? -1 : seconds;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Settings s;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--mib")
            s.bytes = args[i + 1].toLongLong() << 20;
        else if (args[i] == "--rounds")
            s.rounds = args[i + 1].toInt();
        else if (args[i] == "--queued")
            s.queued = args[i + 1].toLongLong();
    }
    const double gb = double(s.bytes / kPayload * kPayload) / 1e9;
    std::printf("%.2f GB of payload over one loopback TCP connection, at most %lld bytes queued in the "
                "sender, best of %d rounds\n",
                gb, s.queued, s.rounds);
    double bestLink = 0, bestRaw = 0;
    for (int round = 0; round < s.rounds; ++round) {
        // Alternate the order so neither side always runs on a warm process.
        for (int which = 0; which < 2; ++which) {
            const bool link = (which + round) % 2 == 0;
            const double seconds = link ? runLink(s) : runRaw(s);
            if (seconds <= 0) {
                std::fprintf(stderr, "%s run failed\n", link ? "link" : "raw TCP");
                return 1;
            }
            const double rate = gb / seconds;
            std::printf("  round %d  %-8s %6.2f GB/s  (%.2f s)\n", round + 1, link ? "link" : "raw TCP", rate,
                        seconds);
            double& best = link ? bestLink : bestRaw;
            best = std::max(best, rate);
        }
    }
    std::printf("link     %6.2f GB/s\nraw TCP  %6.2f GB/s\nratio link/raw  %.2f\n", bestLink, bestRaw,
                bestLink / bestRaw);
    return 0;
}
