// zuvo-relay: serves the relay on one address until SIGTERM or SIGINT.
//
//   zuvo-relay --listen HOST:PORT [--data DIR] [--sync normal|full] [--base PATH] [--max-message BYTES]
//              [--memory-limit BYTES] [--backlog-limit BYTES] [--head-timeout MS] [--max-head BYTES]
//              [--max-devices N] [--roster-limit BYTES] [--room-ttl MS] [--max-rooms N]
//              [--share-limit BYTES] [--releases FILE] [--mail-command CMD] [--mail-daily-limit N]
//              [--address-rooms N] [--address-groups-per-hour N] [--address-share-bytes BYTES]
//              [--address-bodies BYTES] [--address-mail-per-day N] [--address-install-codes N]
//              [--mail-daily-total N] [--trusted-proxy ADDR] [--web-base URL]
//              [--installer FILE]
//
// Besides the WebSocket endpoints it answers the web service's release, install-code and share-link
// requests. It also serves the page a share link opens in a browser (/s/<id>), which downloads and
// opens the shared files, and the TV installer that install codes lead to (/i/<code>, with
// --installer; without it install codes are not issued).
// Prints "listening ws://HOST:PORT[/base]" once it accepts connections. With --data the state (group
// token hashes, tombstones, rosters, push tokens, known devices; share records, install codes, e-mail
// counts) is kept in the database DIR/relay.db and the shares' sealed chunks as files in DIR/shares,
// across restarts; without it in memory and a temporary folder that go when the relay stops. Every
// change is answered once it is in the database, which a killed relay cannot lose; "--sync full" also
// flushes it to the disk first (against a power loss). On a full disk or a read-only DIR the relay
// serves what is stored and answers changes with errors.
// What one client address may make the relay hold is bounded by the --address-* options (0: no bound);
// behind a reverse proxy, --trusted-proxy names the address it connects from (only its X-Forwarded-For
// is believed) and --web-base the address people reach the relay at.

#include <csignal>
#include <cstdio>
#include <limits>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>

#include "tools/relay/relay_recipient.h"
#include "tools/relay/relay_server.h"
#include "tools/relay/relay_share.h"
#include "tools/relay/relay_web.h"
#include "zuvo_core/src/heap.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &byte, 1);
}

// "127.0.0.1:0", "[::1]:8080", "localhost:0".
bool parseListen(const QString& text, QHostAddress* address, quint16* port) {
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) return false;
    QString host = text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint p = text.mid(colon + 1).toUInt(&ok);
    if (!ok || p > 65535) return false;
    if (host == QLatin1String("localhost")) host = QStringLiteral("127.0.0.1");
    if (!address->setAddress(host)) return false;
    *port = quint16(p);
    return true;
}

struct SizeOption {
    QCommandLineOption option;
    qint64* target;
    bool zeroForNone = false; // 0 is taken, for no bound
};

// "1000", "32MiB", "10GiB", "64KiB"; 0 when it is not a positive number.
qint64 parseSize(QString text) {
    static const std::pair<const char*, qint64> kUnits[] = {
        {"KiB", 1LL << 10}, {"MiB", 1LL << 20}, {"GiB", 1LL << 30}};
    qint64 unit = 1;
    for (const auto& [suffix, factor] : kUnits)
        if (text.endsWith(QLatin1String(suffix))) {
            text.chop(3);
            unit = factor;
        }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok && value > 0 && value <= std::numeric_limits<qint64>::max() / unit ? value * unit : 0;
}

// Every socket costs one descriptor: serve as many as the system lets this process have.
void raiseDescriptorLimit() {
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zuvo-relay"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The relay Zuvo devices meet at."));
    parser.addHelpOption();
    const QCommandLineOption listen(QStringLiteral("listen"), QStringLiteral("Address to serve on."),
                                    QStringLiteral("HOST:PORT"));
    const QCommandLineOption data(QStringLiteral("data"),
                                  QStringLiteral("Folder that keeps the state and the shares."),
                                  QStringLiteral("DIR"));
    const QCommandLineOption base(QStringLiteral("base"), QStringLiteral("Path prefix of every endpoint."),
                                  QStringLiteral("PATH"));
    const QCommandLineOption releases(QStringLiteral("releases"),
                                      QStringLiteral("Release list served on /version.json (else 404)."),
                                      QStringLiteral("FILE"));
    const QCommandLineOption mailCommand(
        QStringLiteral("mail-command"),
        QStringLiteral("sendmail-compatible command that sends share e-mails (else they answer 503)."),
        QStringLiteral("CMD"));
    const QCommandLineOption installer(
        QStringLiteral("installer"),
        QStringLiteral("TV installer that install codes lead to, served on /i/<code> (else install codes "
                       "answer 503)."),
        QStringLiteral("FILE"));
    const QCommandLineOption sync(
        QStringLiteral("sync"),
        QStringLiteral("\"full\": flush every change to the disk before answering it (default \"normal\")."),
        QStringLiteral("MODE"), QStringLiteral("normal"));
    const QCommandLineOption trustedProxy(
        QStringLiteral("trusted-proxy"),
        QStringLiteral("Address of a reverse proxy in front of the relay: the last X-Forwarded-For entry of "
                       "its requests is the client's address."),
        QStringLiteral("ADDR"));
    const QCommandLineOption webBase(
        QStringLiteral("web-base"),
        QStringLiteral("Web address people reach the relay at (behind a proxy): share links and install "
                       "links start with it (else the --listen address)."),
        QStringLiteral("URL"));
    parser.addOptions({listen, data, sync, base, releases, mailCommand, installer, trustedProxy, webBase});
    zuvo::relay::RelayServer::Options options;
    auto& settings = options.settings;
    qint64 headTimeoutMs = settings.headTimeout.count();
    qint64 maxHead = settings.maxHead;
    qint64 maxDevices = settings.deviceLimit;
    qint64 rosterLimit = settings.rosterLimit;
    qint64 roomTtlMs = settings.roomLifetime.count();
    qint64 maxRooms = settings.maxRooms;
    qint64 shareLimit = zuvo::relay::ShareStore::Limits().storeLimit;
    qint64 mailDailyLimit = zuvo::relay::RelayShares::Settings().dailyMailLimit;
    const std::vector<SizeOption> limits = {
        {{QStringLiteral("max-message"), QStringLiteral("Largest message a device may send (8 MiB)."),
          QStringLiteral("BYTES")},
         &settings.maxMessage},
        {{QStringLiteral("memory-limit"),
          QStringLiteral("Bytes held for all sockets in unfinished messages and unsent queues (256 MiB)."),
          QStringLiteral("BYTES")},
         &settings.memoryLimit},
        {{QStringLiteral("backlog-limit"),
          QStringLiteral("Unsent bytes of a recipient above which its senders wait (8 MiB)."),
          QStringLiteral("BYTES")},
         &settings.backlogLimit},
        {{QStringLiteral("head-timeout"), QStringLiteral("Time for a complete request head (10000 ms)."),
          QStringLiteral("MS")},
         &headTimeoutMs},
        {{QStringLiteral("max-head"), QStringLiteral("Largest request head (16384 bytes)."),
          QStringLiteral("BYTES")},
         &maxHead},
        {{QStringLiteral("max-devices"), QStringLiteral("Devices of one group connected at once (32)."),
          QStringLiteral("N")},
         &maxDevices},
        {{QStringLiteral("roster-limit"),
          QStringLiteral("Largest roster blob a group may store (65536 bytes)."), QStringLiteral("BYTES")},
         &rosterLimit},
        {{QStringLiteral("room-ttl"),
          QStringLiteral("Lifetime of a pairing room from its first join (600000 ms); a used room is "
                         "remembered that long."),
          QStringLiteral("MS")},
         &roomTtlMs},
        {{QStringLiteral("max-rooms"), QStringLiteral("Pairing rooms open at once (10000)."),
          QStringLiteral("N")},
         &maxRooms},
        {{QStringLiteral("share-limit"), QStringLiteral("Bytes of share links the relay stores (10 GiB)."),
          QStringLiteral("BYTES")},
         &shareLimit},
        {{QStringLiteral("mail-daily-limit"), QStringLiteral("E-mails a group may send per day (50)."),
          QStringLiteral("N")},
         &mailDailyLimit},
    };
    for (const SizeOption& limit : limits)
        parser.addOption(limit.option);
    // What one client address may make the relay hold; 0 for no bound.
    auto& perAddress = settings.addresses;
    qint64 addressRooms = perAddress.rooms, addressGroups = perAddress.groupsPerHour,
           addressMail = perAddress.mailPerDay, mailTotal = perAddress.mailDailyTotal,
           addressCodes = perAddress.installCodes;
    const std::vector<SizeOption> addressLimits = {
        {{QStringLiteral("address-rooms"), QStringLiteral("Pairing rooms one address holds open (20)."),
          QStringLiteral("N")},
         &addressRooms,
         true},
        {{QStringLiteral("address-groups-per-hour"),
          QStringLiteral("Groups one address creates per hour (30)."), QStringLiteral("N")},
         &addressGroups,
         true},
        {{QStringLiteral("address-share-bytes"), QStringLiteral("Share bytes one address stores (2 GiB)."),
          QStringLiteral("BYTES")},
         &perAddress.shareBytes,
         true},
        {{QStringLiteral("address-bodies"),
          QStringLiteral("Request body bytes one address has in flight (32 MiB)."), QStringLiteral("BYTES")},
         &perAddress.bodies,
         true},
        {{QStringLiteral("address-mail-per-day"),
          QStringLiteral("E-mail recipients one address reaches per UTC day (50)."), QStringLiteral("N")},
         &addressMail,
         true},
        {{QStringLiteral("address-install-codes"),
          QStringLiteral("Live install codes one address holds (10)."), QStringLiteral("N")},
         &addressCodes,
         true},
        {{QStringLiteral("mail-daily-total"),
          QStringLiteral("E-mail recipients the relay reaches per UTC day (500)."), QStringLiteral("N")},
         &mailTotal,
         true},
    };
    for (const SizeOption& limit : addressLimits)
        parser.addOption(limit.option);
    parser.process(app);
    for (const std::vector<SizeOption>* list : {&limits, &addressLimits})
        for (const SizeOption& limit : *list) {
            if (!parser.isSet(limit.option)) continue;
            const QString text = parser.value(limit.option);
            const qint64 value = limit.zeroForNone && text == QLatin1String("0") ? 0 : parseSize(text);
            if (value <= 0 && !(limit.zeroForNone && text == QLatin1String("0"))) {
                std::fprintf(stderr, "zuvo-relay: --%s needs a positive number (or with KiB, MiB, GiB)%s\n",
                             qPrintable(limit.option.names().constFirst()),
                             limit.zeroForNone ? ", or 0 for no bound" : "");
                return 2;
            }
            *limit.target = value;
        }
    const auto count = [](qint64 v) { return int(std::min<qint64>(v, std::numeric_limits<int>::max())); };
    perAddress.rooms = count(addressRooms);
    perAddress.groupsPerHour = count(addressGroups);
    perAddress.mailPerDay = count(addressMail);
    perAddress.mailDailyTotal = count(mailTotal);
    perAddress.installCodes = count(addressCodes);
    if (parser.isSet(trustedProxy) && !perAddress.trustedProxy.setAddress(parser.value(trustedProxy))) {
        std::fprintf(stderr, "zuvo-relay: --trusted-proxy needs an IP address\n");
        return 2;
    }
    const auto fitsInt = [](qint64 v) { return v <= std::numeric_limits<int>::max(); };
    if (!fitsInt(maxDevices) || !fitsInt(maxRooms) || !fitsInt(roomTtlMs)) {
        std::fprintf(stderr, "zuvo-relay: --max-devices, --max-rooms and --room-ttl take at most %d\n",
                     std::numeric_limits<int>::max());
        return 2;
    }
    settings.deviceLimit = int(maxDevices);
    settings.rosterLimit = qsizetype(rosterLimit);
    settings.roomLifetime = std::chrono::milliseconds(roomTtlMs);
    settings.maxRooms = int(maxRooms);
    settings.headTimeout = std::chrono::milliseconds(headTimeoutMs);
    settings.maxHead = qsizetype(maxHead);

    if (!parser.isSet(listen) || !parseListen(parser.value(listen), &options.address, &options.port)) {
        std::fprintf(stderr, "zuvo-relay: --listen HOST:PORT is required (for example 127.0.0.1:0)\n");
        return 2;
    }
    if (parser.isSet(data)) {
        options.dataDir = parser.value(data);
        if (!QDir().mkpath(options.dataDir)) {
            std::fprintf(stderr, "zuvo-relay: cannot create %s\n", qPrintable(options.dataDir));
            return 1;
        }
    }
    if (parser.isSet(installer) && !QFileInfo(parser.value(installer)).isFile()) {
        std::fprintf(stderr, "zuvo-relay: --installer %s is not a file\n",
                     qPrintable(parser.value(installer)));
        return 2;
    }
    if (parser.value(sync) != QLatin1String("normal") && parser.value(sync) != QLatin1String("full")) {
        std::fprintf(stderr, "zuvo-relay: --sync takes normal or full\n");
        return 2;
    }
    options.syncFull = parser.value(sync) == QLatin1String("full");
    options.basePath = parser.value(base);
    options.keepLog = false;
    raiseDescriptorLimit();
    // Large buffers (a hostile client's unfinished message up to the message cap) go back to the system
    // when freed; the relay's own message buffers (about 256 KiB) are pooled below the threshold.
    zuvo::keepMessageBuffersInHeap(zuvo::kRelayHeapBuffers);

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) {
        std::perror("zuvo-relay: socketpair");
        return 1;
    }
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    zuvo::relay::RelayServer relay(options);
    // Tests move the web service's clock (share and install-code expiry, the days and hours counted per
    // client address) with ZUVO_RELAY_CLOCK_OFFSET_MS.
    const qint64 clockOffset = qgetenv("ZUVO_RELAY_CLOCK_OFFSET_MS").toLongLong();
    const zuvo::Clock clock = [clockOffset] { return zuvo::systemNowMs() + clockOffset; };
    relay.addresses().clock = clock;
    zuvo::relay::RelayWeb web(relay);
    web.settings().clock = clock;
    web.settings().keepLog = false;
    web.settings().releaseFile = parser.value(releases);
    if (parser.isSet(installer))
        web.settings().installerFile = QFileInfo(parser.value(installer)).absoluteFilePath();
    if (!relay.store().isOpen()) {
        std::fprintf(stderr, "zuvo-relay: %s\n", qPrintable(relay.store().errorString()));
        return 1;
    }
    QString publicBase = parser.value(webBase);
    while (publicBase.endsWith(QLatin1Char('/')))
        publicBase.chop(1);
    web.settings().installBase = publicBase;
    zuvo::relay::RelayShares shares(web, clock);
    shares.store().limits().storeLimit = shareLimit;
    shares.store().purgeEvery(std::chrono::minutes(1));
    zuvo::relay::RelayRecipients recipients(web, shares);
    shares.settings().mailCommand = QProcess::splitCommand(parser.value(mailCommand));
    shares.settings().dailyMailLimit = int(std::min<qint64>(mailDailyLimit, 1'000'000));
    shares.settings().recordEmails = false;
    shares.settings().linkBase = publicBase;
    if (!relay.listen()) {
        std::fprintf(stderr, "zuvo-relay: %s\n", qPrintable(relay.errorString()));
        return 1;
    }
    std::printf("listening %s\n", qPrintable(relay.url().toString()));
    std::fflush(stdout);
    return app.exec();
}
