// Throughput of a peer-to-peer link against a local-network link, in the same run: two WebRTC peer
// connections in one process (GStreamer's webrtcbin, host candidates on 127.0.0.1 only, no STUN server)
// set up by two peer-to-peer providers whose signals are handed across directly, then a link over the
// data channel that passes its sealed handshake and carries frames whose payload is a sealed data frame
// of a full chunk (262,184 bytes, sealed once and sent again and again). The baseline is the same link
// over a loopback TCP connection. The sender keeps at most --queued bytes waiting in its pipe.
// Prints both rates and the ratio p2p / lan (no target yet).
//
//   bench_p2p_link [--mib N] [--rounds R] [--queued BYTES]

#include <cstdio>
#include <functional>
#include <memory>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "zuvo/p2p/p2p.h"
#include "zuvo/p2p/webrtc_plugin.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/lan_link.h"
#include "zuvo_core/src/link.h"

using namespace zuvo;

namespace {

constexpr qsizetype kPayload = dataFrameSize(kChunkSize); // 262,184

struct Settings {
    qint64 bytes = qint64(256) << 20;
    int rounds = 3;
    qint64 queued = 4 << 20;
};

bool waitFor(const std::function<bool()>& done, int limitMs = 30'000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    return done();
}

QCoro::Task<void> connectOne(P2pProvider* provider, DirectLinkRequest request,
                             std::shared_ptr<DirectPipe>* out, bool* done) {
    auto connecting = provider->connect(std::move(request));
    *out = co_await std::move(connecting);
    *done = true;
}

// Two pipes joined by a peer-to-peer data channel.
std::pair<std::shared_ptr<DirectPipe>, std::shared_ptr<DirectPipe>> p2pPipes(P2pProvider& a, P2pProvider& b) {
    DirectLinkRequest offerer, answerer;
    offerer.id = answerer.id = hexEncode(randomBytes(16));
    offerer.initiator = true;
    auto toAnswerer = answerer.signals;
    auto toOfferer = offerer.signals;
    offerer.sendSignal = [toAnswerer](const Json& s) mutable { toAnswerer.add(s); };
    answerer.sendSignal = [toOfferer](const Json& s) mutable { toOfferer.add(s); };
    std::shared_ptr<DirectPipe> pa, pb;
    bool da = false, db = false;
    auto ta = connectOne(&a, offerer, &pa, &da);
    auto tb = connectOne(&b, answerer, &pb, &db);
    waitFor([&] { return da && db; });
    return {pa, pb};
}

// Two pipes joined by a loopback TCP connection.
std::pair<std::shared_ptr<DirectPipe>, std::shared_ptr<DirectPipe>> tcpPipes() {
    static QTcpServer server;
    if (!server.isListening() && !server.listen(QHostAddress::LocalHost)) return {};
    auto* client = new QTcpSocket;
    client->connectToHost(QHostAddress::LocalHost, server.serverPort());
    QTcpSocket* accepted = nullptr;
    waitFor([&] {
        if (!accepted && server.hasPendingConnections()) accepted = server.nextPendingConnection();
        return accepted && client->state() == QAbstractSocket::ConnectedState;
    });
    if (!accepted) return {};
    accepted->setParent(nullptr);
    return {std::make_shared<SocketPipe>(client), std::make_shared<SocketPipe>(accepted)};
}

// Seconds to carry the payload over a link on the two pipes, or -1.
double runLink(const Settings& s, LinkKind kind, std::shared_ptr<DirectPipe> sendingPipe,
               std::shared_ptr<DirectPipe> receivingPipe) {
    if (!sendingPipe || !receivingPipe) return -1;
    const GroupKeys keys = GroupKeys::derive(randomBytes(32));
    const QByteArray a = randomBytes(16), b = randomBytes(16);
    const QString transfer = hexEncode(randomBytes(16));
    auto sender = std::make_shared<Link>(kind, sendingPipe, keys.controlKey(), a);
    auto receiver = std::make_shared<Link>(kind, receivingPipe, keys.controlKey(), b);
    std::optional<bool> dialed, listened;
    auto dial = [](std::shared_ptr<Link> l, QByteArray peer, QString id,
                   std::optional<bool>* out) -> QCoro::Task<void> {
        auto t = l->runDialer(peer, id);
        *out = co_await std::move(t);
    };
    auto listen = [](std::shared_ptr<Link> l, std::optional<bool>* out) -> QCoro::Task<void> {
        auto t = l->runListener([](const QString&, const QString&) { return true; });
        *out = co_await std::move(t);
    };
    auto listening = listen(receiver, &listened);
    auto dialing = dial(sender, b, transfer, &dialed);
    if (!waitFor([&] { return dialed && listened; }) || dialed != true || listened != true) {
        std::fprintf(stderr, "handshake failed\n");
        return -1;
    }
    const QByteArray payload = sealChunk(keys.xferKey(QByteArray(16, 'x')), a, b, QByteArray(16, 'x'), 0, 0,
                                         false, randomBytes(kChunkSize));
    const qint64 frames = s.bytes / kPayload;
    const qint64 total = frames * kPayload;
    qint64 sent = 0, received = 0;
    bool wrong = false;
    receiver->setOnMessage([&](Link&, const QByteArray& m) {
        if (m.size() != kPayload) wrong = true;
        received += m.size();
    });
    QElapsedTimer clock;
    clock.start();
    // Keep at most `queued` bytes ahead of what has arrived: the link's own flow control pauses the
    // pipe, and this bound keeps the sender from queueing the whole payload at once.
    const bool finished = waitFor(
        [&] {
            while (sent < frames && (sent * kPayload - received) < s.queued) {
                if (!sender->send(payload)) {
                    wrong = true;
                    break;
                }
                ++sent;
            }
            return received >= total || wrong;
        },
        600'000);
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    auto closingSender = sender->close();
    auto closingReceiver = receiver->close();
    waitFor([&] { return sender->isClosed() && receiver->isClosed(); }, 10'000);
    return finished && !wrong ? seconds : -1;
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
    PlatformRtcOptions rtc;
    rtc.localAddresses = {QStringLiteral("127.0.0.1")};
    auto factory = std::make_shared<PlatformRtcFactory>(rtc);
    P2pOptions options;
    options.iceServers.clear();
    P2pProvider a(factory, options), b(factory, options);

    const double mib = double(s.bytes / kPayload * kPayload) / double(1 << 20);
    std::printf(
        "%.0f MiB of payload over one link on loopback, at most %lld bytes ahead, best of %d rounds\n", mib,
        s.queued, s.rounds);
    double bestP2p = 0, bestLan = 0;
    for (int round = 0; round < s.rounds; ++round) {
        for (int which = 0; which < 2; ++which) {
            const bool p2p = (which + round) % 2 == 0;
            double seconds = -1;
            if (p2p) {
                auto [x, y] = p2pPipes(a, b);
                seconds = runLink(s, LinkKind::p2p, x, y);
            } else {
                auto [x, y] = tcpPipes();
                seconds = runLink(s, LinkKind::lan, x, y);
            }
            if (seconds <= 0) {
                std::fprintf(stderr, "%s run failed\n", p2p ? "p2p" : "lan");
                return 1;
            }
            const double rate = mib / seconds;
            std::printf("  round %d  %-4s %8.1f MiB/s  (%.2f s)\n", round + 1, p2p ? "p2p" : "lan", rate,
                        seconds);
            double& best = p2p ? bestP2p : bestLan;
            best = std::max(best, rate);
        }
    }
    std::printf("p2p  %8.1f MiB/s\nlan  %8.1f MiB/s\nratio p2p/lan  %.3f\n", bestP2p, bestLan,
                bestP2p / bestLan);
    return 0;
}
