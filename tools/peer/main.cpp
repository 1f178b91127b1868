// zuvo-peer: one headless Zuvo node, driven by JSON lines.
//
//   zuvo-peer --relay URL --state DIR [--name NAME] [--kind mac|phone|tv] [--direct all|off|lan|p2p]
//             [--short-waits] [--cipher-threads N] [--cipher-offload busy|always|never]
//             [--late-write FILE:CHUNK:MS] [--slow-writes MS]
//
// Direct links are off unless --direct turns them on; peer-to-peer links then use no STUN server, so
// the program only ever talks to the relay and to the addresses of its own machine or network.
// The node keeps its state in DIR/zuvo_state.json and receives into DIR/incoming. Commands are read
// from standard input, one JSON object per line; events are written to standard output the same way
// (the commands and events are listed in peer_driver.h's implementation). "quit", or the end of
// standard input, disconnects the node and ends the program with status 0.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QUrl>

#include "tools/peer/peer_driver.h"
#include "zuvo/app/controller.h"
#include "zuvo/app/storage.h"
#include "zuvo/p2p/setup.h"
#include "zuvo_core/src/config.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/heap.h"
#include "zuvo_core/src/node.h"

namespace {

// Reads standard input without blocking the event loop: the notifier fires when bytes are there and
// every complete line goes to the driver.
class LineReader : public QObject {
public:
    LineReader(zuvo::PeerDriver& driver) : m_driver(driver), m_notifier(STDIN_FILENO, QSocketNotifier::Read) {
        QObject::connect(&m_notifier, &QSocketNotifier::activated, this, [this] { readSome(); });
    }

private:
    void readSome() {
        char buffer[65536];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            m_notifier.setEnabled(false);
            if (!m_pending.trimmed().isEmpty()) m_driver.handleLine(std::exchange(m_pending, {}));
            m_driver.inputEnded();
            return;
        }
        m_pending.append(buffer, n);
        qsizetype end;
        while ((end = m_pending.indexOf('\n')) >= 0) {
            const QByteArray line = m_pending.left(end);
            m_pending.remove(0, end + 1);
            m_driver.handleLine(line);
        }
    }

    zuvo::PeerDriver& m_driver;
    QSocketNotifier m_notifier;
    QByteArray m_pending;
};

int fail(const char* message) {
    std::fprintf(stderr, "zuvo-peer: %s\n", message);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    zuvo::keepMessageBuffersInHeap();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zuvo-peer"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("One Zuvo node driven by JSON lines on standard input."));
    parser.addHelpOption();
    const QCommandLineOption relay(QStringLiteral("relay"),
                                   QStringLiteral("Relay address (ws:// or wss://)."), QStringLiteral("URL"));
    const QCommandLineOption state(QStringLiteral("state"), QStringLiteral("Folder of this node's state."),
                                   QStringLiteral("DIR"));
    const QCommandLineOption name(QStringLiteral("name"), QStringLiteral("Device name on first start."),
                                  QStringLiteral("NAME"));
    const QCommandLineOption kind(QStringLiteral("kind"), QStringLiteral("mac, phone or tv (default mac)."),
                                  QStringLiteral("KIND"));
    const QCommandLineOption shortWaits(
        QStringLiteral("short-waits"),
        QStringLiteral(
            "Reconnect, retry and wait for acknowledgements a tenth as long (tests) as in production."));
    const QCommandLineOption direct(QStringLiteral("direct"),
                                    QStringLiteral("Direct links: all, off, lan or p2p (default off)."),
                                    QStringLiteral("MODE"));
    const QCommandLineOption cipherThreads(
        QStringLiteral("cipher-threads"),
        QStringLiteral("Worker threads that seal and open data chunks; 0 keeps them on the event loop "
                       "(default: the cores minus one, at most 4)."),
        QStringLiteral("N"));
    const QCommandLineOption cipherOffload(
        QStringLiteral("cipher-offload"),
        QStringLiteral("When data chunks go to the cipher workers: busy (while the event loop is busy, the "
                       "default), always or never."),
        QStringLiteral("MODE"));
    const QCommandLineOption lateWrite(
        QStringLiteral("late-write"),
        QStringLiteral("Tests: the write of chunk CHUNK of file FILE of each transfer received that has one "
                       "starts MS milliseconds late (events \"late-write\" and \"late-write-end\" say when "
                       "the wait begins and ends)."),
        QStringLiteral("FILE:CHUNK:MS"));
    const QCommandLineOption slowWrites(
        QStringLiteral("slow-writes"),
        QStringLiteral("Tests: every write of a received chunk starts MS milliseconds late (an event "
                       "\"write\" says which chunk when it starts)."),
        QStringLiteral("MS"));
    parser.addOptions(
        {relay, state, name, kind, shortWaits, direct, cipherThreads, cipherOffload, lateWrite, slowWrites});
    parser.process(app);

    const QUrl relayUrl(parser.value(relay), QUrl::StrictMode);
    if (!parser.isSet(relay) || !relayUrl.isValid() ||
        (relayUrl.scheme() != QLatin1String("ws") && relayUrl.scheme() != QLatin1String("wss")))
        return fail("--relay ws://HOST:PORT (or wss://) is required");
    if (!parser.isSet(state) || parser.value(state).isEmpty()) return fail("--state DIR is required");
    const auto deviceKind =
        zuvo::deviceKindTryParse(parser.isSet(kind) ? parser.value(kind) : QStringLiteral("mac"));
    if (!deviceKind) return fail("--kind must be mac, phone or tv");
    QString deviceName = parser.value(name).trimmed();
    if (deviceName.isEmpty()) deviceName = QHostInfo::localHostName();

    const QString stateDir = QDir(parser.value(state)).absolutePath();
    if (!QDir().mkpath(stateDir)) return fail("cannot create the state folder");

    zuvo::DirectMode directMode = zuvo::DirectMode::off;
    try {
        if (parser.isSet(direct)) directMode = zuvo::parseDirectMode(parser.value(direct));
    } catch (const zuvo::FormatError&) {
        return fail("--direct must be all, off, lan or p2p");
    }
    zuvo::P2pOptions p2pOptions;
    p2pOptions.iceServers.clear();
    const zuvo::DirectSetup setup = zuvo::directSetupFor(directMode, zuvo::platformRtcFactory(), p2pOptions);
    auto config = std::make_shared<zuvo::AppZuvoConfig>(
        relayUrl, stateDir + QStringLiteral("/incoming"), setup.provider, [] { return true; },
        [on = setup.directLinks] { return on; }, [on = setup.lan] { return on; });
    if (parser.isSet(shortWaits)) {
        // Same steps, a tenth of the time: backoff 100 ms, 200 ms, ... and retries after 0.2, 0.5, 1, 3 s;
        // a sender gives up waiting for acknowledgements after 3 s.
        config->backoffUnit = std::chrono::milliseconds(100);
        config->stallTimeout = std::chrono::seconds(3);
        config->retryDelays = {std::chrono::milliseconds(200), std::chrono::milliseconds(500),
                               std::chrono::seconds(1), std::chrono::seconds(3)};
    }
    if (parser.isSet(cipherThreads)) {
        bool ok = false;
        const int threads = parser.value(cipherThreads).toInt(&ok);
        if (!ok || threads < 0 || threads > 64) return fail("--cipher-threads must be 0 to 64");
        config->cipherThreads = threads;
    }
    std::vector<std::function<void(const QString&, int, std::int64_t)>> beforeWrite;
    if (parser.isSet(lateWrite)) {
        const QStringList parts = parser.value(lateWrite).split(QLatin1Char(':'));
        bool ok = parts.size() == 3;
        const int file = ok ? parts[0].toInt(&ok) : 0;
        const qint64 chunk = ok ? parts[1].toLongLong(&ok) : 0;
        const int ms = ok ? parts[2].toInt(&ok) : 0;
        if (!ok || file < 0 || chunk < 0 || ms < 0) return fail("--late-write must be FILE:CHUNK:MS");
        // A transfer's chunk is written once, so each transfer holds one write at most.
        beforeWrite.push_back([file, chunk, ms](const QString& transfer, int atFile, std::int64_t atChunk) {
            if (atFile != file || atChunk != chunk) return;
            const std::string id = transfer.toStdString();
            zuvo::PeerDriver::printLine(
                zuvo::Json{{"ev", "late-write"}, {"transfer", id}, {"file", file}, {"chunk", chunk}});
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            zuvo::PeerDriver::printLine(
                zuvo::Json{{"ev", "late-write-end"}, {"transfer", id}, {"file", file}, {"chunk", chunk}});
        });
    }
    if (parser.isSet(slowWrites)) {
        bool ok = false;
        const int ms = parser.value(slowWrites).toInt(&ok);
        if (!ok || ms < 0) return fail("--slow-writes must be a number of milliseconds");
        beforeWrite.push_back([ms](const QString& transfer, int file, std::int64_t chunk) {
            zuvo::PeerDriver::printLine(zuvo::Json{
                {"ev", "write"}, {"transfer", transfer.toStdString()}, {"file", file}, {"chunk", chunk}});
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        });
    }
    if (!beforeWrite.empty())
        config->beforeChunkWrite = [beforeWrite](const QString& transfer, int file, std::int64_t chunk) {
            for (const auto& wait : beforeWrite)
                wait(transfer, file, chunk);
        };
    if (parser.isSet(cipherOffload)) {
        const QString mode = parser.value(cipherOffload);
        if (mode == QLatin1String("always"))
            config->offloadCipher = [] { return true; };
        else if (mode == QLatin1String("never"))
            config->offloadCipher = [] { return false; };
        else if (mode != QLatin1String("busy"))
            return fail("--cipher-offload must be busy, always or never");
    }
    auto storage = std::make_shared<zuvo::AppStorage>(stateDir + QLatin1Char('/') +
                                                      QLatin1String(zuvo::AppStorage::kFileName));
    // A state file that could not be read or decoded is kept aside; the driver of this process hears of it
    // too.
    storage->store().setDamagedHandler([](const QString& file, const QString& movedTo) {
        zuvo::PeerDriver::printLine(zuvo::Json{
            {"ev", "error"},
            {"message", QStringLiteral("state file %1 could not be read or decoded; moved it to %2")
                            .arg(file, movedTo)
                            .toStdString()}});
    });
    zuvo::ZuvoNode node(config, storage);
    zuvo::PeerDriver driver(node, {});
    std::unique_ptr<LineReader> reader;
    QObject::connect(&driver, &zuvo::PeerDriver::finished, &app,
                     [](int code) { QCoreApplication::exit(code); });

    // Commands are read only once the node has its identity and group.
    zuvo::spawn(
        [](zuvo::ZuvoNode& started, zuvo::PeerDriver& commands, std::unique_ptr<LineReader>& input,
           zuvo::DeviceKind startKind, QString startName) -> QCoro::Task<void> {
            try {
                co_await started.init(startKind, startName);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "zuvo-peer: cannot start: %s\n", e.what());
                // Queued: a failure before app.exec() runs would otherwise be lost and the program
                // would wait forever.
                QMetaObject::invokeMethod(
                    qApp, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
                co_return;
            }
            commands.start();
            input = std::make_unique<LineReader>(commands);
        }(node, driver, reader, *deviceKind, deviceName),
        "start");
    const int code = app.exec();
    reader.reset();
    return code;
}
