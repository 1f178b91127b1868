// zuvo-relay: serves the relay on one address until SIGTERM or SIGINT.
//
//   zuvo-relay --listen HOST:PORT [--data DIR] [--base PATH]
//
// Besides the WebSocket endpoints it answers the web service's release and install-code requests.
// Prints "listening ws://HOST:PORT[/base]" once it accepts connections. With --data the group state
// (token hashes, tombstones, rosters, push tokens, known devices) is kept in DIR across restarts.

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include "tools/relay/relay_server.h"
#include "tools/relay/relay_web.h"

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

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zuvo-relay"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The relay Zuvo devices meet at."));
    parser.addHelpOption();
    const QCommandLineOption listen(QStringLiteral("listen"), QStringLiteral("Address to serve on."),
                                    QStringLiteral("HOST:PORT"));
    const QCommandLineOption data(
        QStringLiteral("data"), QStringLiteral("Folder that keeps the group state."), QStringLiteral("DIR"));
    const QCommandLineOption base(QStringLiteral("base"), QStringLiteral("Path prefix of every endpoint."),
                                  QStringLiteral("PATH"));
    parser.addOptions({listen, data, base});
    parser.process(app);

    zuvo::relay::RelayServer::Options options;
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
    options.basePath = parser.value(base);
    options.keepLog = false;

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
    zuvo::relay::RelayWeb web(relay);
    web.settings().keepLog = false;
    if (!relay.listen()) {
        std::fprintf(stderr, "zuvo-relay: %s\n", qPrintable(relay.errorString()));
        return 1;
    }
    std::printf("listening %s\n", qPrintable(relay.url().toString()));
    std::fflush(stdout);
    return app.exec();
}
