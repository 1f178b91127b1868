// Relay throughput of our WebSocket client against Qt's QWebSocket, in the same run: one device sends
// 262,200-byte binary messages (the size of a relayed data message: envelope, clear header, 256 KiB
// chunk, tag) through the in-process relay to another device on loopback, 1 GiB in all by default, with
// the same window of messages in flight for both clients. Prints both rates and the ratio ours / Qt
// (the target is at least 1).
//
//   bench_ws_throughput [--mib N] [--rounds R] [--window W]

#include <cstdio>
#include <functional>
#include <memory>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkRequest>
#include <QTimer>
#include <QWebSocket>

#include "tools/relay/relay_server.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/websocket.h"

using namespace zuvo;

namespace {

constexpr qsizetype kMessageSize = 262'200;

struct Settings {
    qint64 messages = (qint64(1) << 30) / kMessageSize + 1; // just over 1 GiB
    int rounds = 2;
    int window = 16;
};

// Keeps `window` messages in flight between sender and receiver and times the whole transfer.
class Pacer {
public:
    Pacer(const Settings& s, std::function<bool()> sendOne) : m_s(s), m_sendOne(std::move(sendOne)) {}

    double run() {
        m_clock.start();
        while (m_sent < m_s.window && m_sent < m_s.messages)
            sendNext();
        QTimer guard;
        QObject::connect(&guard, &QTimer::timeout, &m_loop, [this] {
            std::fprintf(stderr, "stalled after %lld of %lld messages\n", m_received, m_s.messages);
            m_loop.exit(1);
        });
        guard.start(120'000);
        if (m_loop.exec() != 0) return -1;
        return double(m_clock.nsecsElapsed()) / 1e9;
    }

    void received(const QByteArray& message) {
        if (message.size() != kMessageSize) {
            std::fprintf(stderr, "message of %lld bytes\n", qlonglong(message.size()));
            m_loop.exit(1);
            return;
        }
        if (++m_received == m_s.messages) {
            m_loop.exit(0);
            return;
        }
        if (m_sent < m_s.messages) sendNext();
    }

private:
    void sendNext() {
        if (!m_sendOne()) {
            std::fprintf(stderr, "send refused\n");
            m_failed = true;
            m_loop.exit(1);
        }
        ++m_sent;
    }

    Settings m_s;
    std::function<bool()> m_sendOne;
    QEventLoop m_loop;
    QElapsedTimer m_clock;
    qint64 m_sent = 0;
    qint64 m_received = 0;
    bool m_failed = false;
};

void waitFor(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 10'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
}

struct Group {
    relay::RelayServer& relay;
    GroupKeys keys;
    QUrl url(const QString& device) const { return relayGroupUrl(relay.url(), keys.groupId(), device); }
    bool online(int n) const {
        waitFor([&] { return relay.online(keys.groupId()).size() == n; });
        return relay.online(keys.groupId()).size() == n;
    }
};

QByteArray messageTo(const QString& device) {
    return QByteArray::fromHex(device.toLatin1()) + randomBytes(kMessageSize - 16);
}

double runOurs(const Group& g, const Settings& s) {
    const QString a = hexEncode(randomBytes(16)), b = hexEncode(randomBytes(16));
    const HeaderList auth = relayGroupHeaders(g.keys.relayTokenText());
    auto sender = QCoro::waitFor(openWebSocket(g.url(a), auth));
    auto receiver = QCoro::waitFor(openWebSocket(g.url(b), auth));
    if (!g.online(2)) return -1;
    const QByteArray message = messageTo(b);
    Pacer pacer(s, [&] { return sender->sendBinary(message); });
    QObject::connect(receiver.get(), &WebSocket::binaryReceived,
                     [&](const QByteArray& m) { pacer.received(m); });
    const double seconds = pacer.run();
    sender->close();
    receiver->close();
    waitFor([&] { return sender->whenEnded().isCompleted() && receiver->whenEnded().isCompleted(); });
    return seconds;
}

double runQt(const Group& g, const Settings& s) {
    const QString a = hexEncode(randomBytes(16)), b = hexEncode(randomBytes(16));
    QWebSocket sender, receiver;
    for (auto [ws, device] : {std::pair{&sender, a}, std::pair{&receiver, b}}) {
        QNetworkRequest request(g.url(device));
        request.setRawHeader("Authorization", "Bearer " + g.keys.relayTokenText().toLatin1());
        ws->open(request);
    }
    waitFor([&] {
        return sender.state() == QAbstractSocket::ConnectedState &&
               receiver.state() == QAbstractSocket::ConnectedState;
    });
    if (!g.online(2)) return -1;
    const QByteArray message = messageTo(b);
    Pacer pacer(s, [&] { return sender.sendBinaryMessage(message) == message.size(); });
    QObject::connect(&receiver, &QWebSocket::binaryMessageReceived,
                     [&](const QByteArray& m) { pacer.received(m); });
    const double seconds = pacer.run();
    sender.close();
    receiver.close();
    waitFor([&] {
        return sender.state() == QAbstractSocket::UnconnectedState &&
               receiver.state() == QAbstractSocket::UnconnectedState;
    });
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Settings s;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--mib")
            s.messages = args[i + 1].toLongLong() * (qint64(1) << 20) / kMessageSize + 1;
        else if (args[i] == "--rounds")
            s.rounds = args[i + 1].toInt();
        else if (args[i] == "--window")
            s.window = args[i + 1].toInt();
    }

    relay::RelayServer::Options options;
    options.keepLog = false;
    relay::RelayServer relay(options);
    if (!relay.listen()) {
        std::fprintf(stderr, "relay: %s\n", qPrintable(relay.errorString()));
        return 1;
    }
    const Group group{relay, GroupKeys::derive(randomBytes(32))};

    const double mib = double(s.messages) * kMessageSize / (1 << 20);
    std::printf("%lld messages of %lld bytes (%.0f MiB) through the relay, window %d, best of %d rounds\n",
                s.messages, qlonglong(kMessageSize), mib, s.window, s.rounds);
    double bestOurs = 0, bestQt = 0;
    for (int round = 0; round < s.rounds; ++round) {
        // Alternate the order so neither client always runs on a warm process.
        for (int which = 0; which < 2; ++which) {
            const bool ours = (which + round) % 2 == 0;
            const double seconds = ours ? runOurs(group, s) : runQt(group, s);
            if (seconds <= 0) {
                std::fprintf(stderr, "%s client failed\n", ours ? "our" : "Qt");
                return 1;
            }
            const double rate = mib / seconds;
            std::printf("  round %d  %-10s %8.1f MiB/s  (%.2f s)\n", round + 1, ours ? "ours" : "QWebSocket",
                        rate, seconds);
            double& best = ours ? bestOurs : bestQt;
            best = std::max(best, rate);
        }
    }
    std::printf("ours        %8.1f MiB/s\nQWebSocket  %8.1f MiB/s\nratio ours/QWebSocket  %.2f\n", bestOurs,
                bestQt, bestOurs / bestQt);
    return 0;
}
