// Relay throughput, in the same run: one device sends 262,200-byte binary messages (the size of a
// relayed data message: envelope, clear header, 256 KiB chunk, tag) to another device on loopback,
// 1 GiB in all by default, with the same window of messages in flight every time.
//   - our client at both ends through the relay (its own framing), and through a relay of the same
//     forwarding built on Qt's WebSocket server (the relay's framing before): the relay's ratio;
//   - Qt's QWebSocket client at both ends through the relay: our client's ratio (the target is at
//     least 1).
//
//   bench_ws_throughput [--mib N] [--rounds R] [--window W]

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include "tools/relay/relay_server.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/websocket.h"

using namespace zuvo;

namespace {

// The 256 KiB chunk is 262,144 bytes, so 56 bytes remain for everything around it. The receiving
// side checks this exact size, so both relays must forward messages at an unchanged length.
constexpr qsizetype kMessageSize = 262'200;

struct Settings {
    // The division rounds down to 4,095 and the added one makes 4,096 messages, which is
    // 1,073,971,200 bytes.
    qint64 messages = (qint64(1) << 30) / kMessageSize + 1; // just over 1 GiB
    int rounds = 3;
    int window = 16;
};

// Keeps `window` messages in flight between sender and receiver and times the whole transfer.
class Pacer {
public:
    Pacer(const Settings& s, std::function<bool()> sendOne) : m_s(s), m_sendOne(std::move(sendOne)) {}

    // Sends the first window in one burst, then leaves the pace to received(). Returns the seconds
    // taken, or -1 when the loop ends with a non-zero code. Connect the receiver's signal before
    // calling this, since arriving messages are what end the loop.
    double run() {
        // The clock starts before the burst, so the cost of the first sends is part of the
        // measured time.
        m_clock.start();
        // The second condition matters when the run is shorter than the window: 10 messages with a
        // window of 16 send 10.
        while (m_sent < m_s.window && m_sent < m_s.messages)
            sendNext();
        QTimer guard;
        QObject::connect(&guard, &QTimer::timeout, &m_loop, [this] {
            std::fprintf(stderr, "stalled after %lld of %lld messages\n", m_received, m_s.messages);
            m_loop.exit(1);
        });
        // Arriving messages do not restart this timer, so it limits the whole run to 120 seconds,
        // not the gap between two messages.
        guard.start(120'000);
        if (m_loop.exec() != 0) return -1;
        return double(m_clock.nsecsElapsed()) / 1e9;
    }

    // Each arrival makes room for one send. With a window of 16, message 17 leaves when message 1
    // arrives; once the last message has been sent, the window drains until the count is complete.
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

// Runs the event loop until the condition holds or 10 seconds have passed. It does not report
// which of the two happened, so a caller that depends on the condition has to test it again.
void waitFor(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 10'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
}

// Binary forwarding between the devices of one group over Qt's WebSocket server: the envelope swapped
// in a copy of each message, as the relay did before it had its own framing. A baseline only: no
// checks, no other endpoint.
class QtServerRelay : public QObject {
public:
    QtServerRelay() : m_server(QStringLiteral("baseline"), QWebSocketServer::NonSecureMode) {
        // No port is given, so the system picks a free one; url() reads it back from the server.
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
            // Several connections may be queued by the time the signal is handled, so the queue is
            // emptied.
            while (QWebSocket* ws = m_server.nextPendingConnection()) {
                ws->setMaxAllowedIncomingMessageSize(64 << 20);
                // 524,288 bytes is more than one 262,200-byte message, so each message leaves as a
                // single frame.
                ws->setOutgoingFrameSize(512 * 1024);
                const QString device = QUrlQuery(ws->requestUrl()).queryItemValue(QStringLiteral("d"));
                const QByteArray id = QByteArray::fromHex(device.toLatin1());
                // The key is the binary id, the same form as the first 16 bytes of a message. A
                // second connection with the same id takes over the entry.
                m_sockets[id] = ws;
                connect(ws, &QWebSocket::binaryMessageReceived, this, [this, id](const QByteArray& message) {
                    // The first 16 bytes name the destination. A message for an id that is not
                    // connected is dropped without notice.
                    QWebSocket* to = m_sockets.value(message.left(16));
                    if (!to) return;
                    QByteArray out = message;
                    // The sender's id overwrites the destination's, so the length stays the same.
                    // Writing through begin() detaches the copy and leaves the received message as
                    // it was.
                    std::copy(id.begin(), id.end(), out.begin());
                    to->sendBinaryMessage(out);
                });
                connect(ws, &QWebSocket::disconnected, this, [this, id, ws] {
                    // If a newer socket has taken over this id, the entry is no longer ours and
                    // must stay. Removing it by id alone would cut off the newer connection.
                    if (m_sockets.value(id) == ws) m_sockets.remove(id);
                    ws->deleteLater();
                });
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_server.serverPort())); }
    int online() const { return int(m_sockets.size()); }

private:
    QWebSocketServer m_server;
    QHash<QByteArray, QWebSocket*> m_sockets;
};

// What a run needs to know about a relay. The count is a callback, so the same run functions work
// against either relay.
struct Group {
    QUrl relayUrl;
    std::function<int()> onlineCount;
    GroupKeys keys;
    QUrl url(const QString& device) const { return relayGroupUrl(relayUrl, keys.groupId(), device); }
    // Waits for exactly n, so sockets left from an earlier run have to go first. The count is read
    // again because waitFor also returns on a timeout.
    bool online(int n) const {
        waitFor([&] { return onlineCount() == n; });
        return onlineCount() == n;
    }
};

// Builds 16 address bytes and 262,184 random ones. The device text must be 32 hex digits, or the
// size is wrong.
QByteArray messageTo(const QString& device) {
    return QByteArray::fromHex(device.toLatin1()) + randomBytes(kMessageSize - 16);
}

double runOurs(const Group& g, const Settings& s) {
    const QString a = hexEncode(randomBytes(16)), b = hexEncode(randomBytes(16));
    const HeaderList auth = relayGroupHeaders(g.keys.relayTokenText());
    auto sender = QCoro::waitFor(openWebSocket(g.url(a), auth));
    auto receiver = QCoro::waitFor(openWebSocket(g.url(b), auth));
    // Both ends must be registered before the first send: the baseline drops messages for an
    // unknown device, and a lost message leaves its place in the window empty for good.
    if (!g.online(2)) return -1;
    const QByteArray message = messageTo(b);
    // The same message is sent every time, so making random data does not count in the timing.
    Pacer pacer(s, [&] { return sender->sendBinary(message); });
    QObject::connect(receiver.get(), &WebSocket::binaryReceived,
                     [&](const QByteArray& m) { pacer.received(m); });
    const double seconds = pacer.run();
    sender->close();
    receiver->close();
    // The time is already taken; this wait lets both connections end before the next run starts.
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
    // This also catches a failed connection, because the wait above ends after 10 seconds whether
    // or not both sockets connected.
    if (!g.online(2)) return -1;
    const QByteArray message = messageTo(b);
    // QWebSocket returns the number of bytes it accepted, so anything but the full size counts as
    // a refused send.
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
    // Options are read in pairs of name and value. An unknown pair is skipped, and so is a last
    // name without a value.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        // For example, 100 MiB is 104,857,600 bytes: the division gives 399 and the added one
        // makes 400 messages.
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
    const GroupKeys keys = GroupKeys::derive(randomBytes(32));
    const Group group{relay.url(), [&] { return int(relay.online(keys.groupId()).size()); }, keys};
    QtServerRelay baseline;
    const Group baselineGroup{baseline.url(), [&] { return baseline.online(); }, keys};

    // Taken from the bytes really sent, not the size asked for: 4,096 messages are about 1024.2
    // MiB.
    const double mib = double(s.messages) * kMessageSize / (1 << 20);
    std::printf("%lld messages of %lld bytes (%.0f MiB) per run, window %d, median of %d rounds\n",
                s.messages, qlonglong(kMessageSize), mib, s.window, s.rounds);
    struct Setup {
        const char* name;
        std::function<double()> run;
        std::vector<double> rates;
    };
    // The medians below pick these entries by index, so their order must not change without
    // changing those too.
    std::vector<Setup> setups = {
        {"relay (own framing), our client", [&] { return runOurs(group, s); }, {}},
        {"relay on Qt's server (before), our client", [&] { return runOurs(baselineGroup, s); }, {}},
        {"relay (own framing), QWebSocket client", [&] { return runQt(group, s); }, {}},
    };
    for (int round = 0; round < s.rounds; ++round) {
        // Rotate the order so no setup always runs on a warm process.
        for (size_t k = 0; k < setups.size(); ++k) {
            // With three setups, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0.
            Setup& setup = setups[(k + size_t(round)) % setups.size()];
            const double seconds = setup.run();
            // One failed run ends the program, so the medians are taken over the same number of
            // rounds for each setup.
            if (seconds <= 0) {
                std::fprintf(stderr, "%s: failed\n", setup.name);
                return 1;
            }
            setup.rates.push_back(mib / seconds);
            std::printf("  round %d  %-42s %8.1f MiB/s\n", round + 1, setup.name, mib / seconds);
        }
    }
    // Sorts its own copy, so the rates keep their round order. Three rates give the middle one;
    // four give the upper of the two middle ones. At least one rate is needed.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double ours = median(setups[0].rates), before = median(setups[1].rates),
                 qt = median(setups[2].rates);
    std::printf("\n| setup | MiB/s (median) |\n|---|---|\n");
    for (const Setup& setup : setups)
        std::printf("| %s | %.1f |\n", setup.name, median(setup.rates));
    std::printf("| ratio relay own framing / before (our client) | %.2f |\n", ours / before);
    std::printf("| ratio our client / QWebSocket (relay own framing) | %.2f |\n", ours / qt);
    return 0;
}
