// zuvo-relay: serves the relay on one address until SIGTERM or SIGINT.
//
//   zuvo-relay --listen HOST:PORT [--data DIR] [options]     (--help lists them; relay_options.cpp)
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSocketNotifier>

#include "tools/relay/relay_options.h"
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

    zuvo::relay::RelayConfig config;
    QString message;
    const int read = zuvo::relay::readRelayOptions(QCoreApplication::arguments(), &config, &message);
    if (read < 0) {
        std::printf("%s", qPrintable(message));
        return 0;
    }
    if (read > 0) {
        std::fprintf(stderr, "zuvo-relay: %s\n", qPrintable(message));
        return read;
    }
    zuvo::relay::RelayServer::Options& options = config.server;
    if (!options.dataDir.isEmpty() && !QDir().mkpath(options.dataDir)) {
        std::fprintf(stderr, "zuvo-relay: cannot create %s\n", qPrintable(options.dataDir));
        return 1;
    }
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
    web.settings().releaseFile = config.releases;
    web.settings().installerFile = config.installer;
    if (!relay.store().isOpen()) {
        std::fprintf(stderr, "zuvo-relay: %s\n", qPrintable(relay.store().errorString()));
        return 1;
    }
    web.settings().installBase = config.webBase;
    zuvo::relay::RelayShares shares(web, clock);
    shares.store().limits().storeLimit = config.shareLimit;
    shares.store().limits().groupShares = config.groupShares;
    shares.store().purgeEvery(std::chrono::minutes(1));
    zuvo::relay::RelayRecipients recipients(web, shares);
    shares.settings().mailCommand = QProcess::splitCommand(config.mailCommand);
    shares.settings().dailyMailLimit = config.mailDailyLimit;
    shares.settings().recordEmails = false;
    shares.settings().linkBase = config.webBase;
    if (!relay.listen()) {
        std::fprintf(stderr, "zuvo-relay: %s\n", qPrintable(relay.errorString()));
        return 1;
    }
    std::printf("listening %s\n", qPrintable(relay.url().toString()));
    std::fflush(stdout);
    return app.exec();
}
