// The host with a scripted application end instead of the application library, for tests that run the
// host as a process. The host's calls on the application appear on stdout as JSON lines
// {"call": method, "arguments": value}; each stdin line {"id": n, "method": m, "arguments": v} is a call
// of the application on the host, answered on stdout as {"answer": n, "kind": k, "value": v}. The line
// {"started": true} says the host runs (after the single-instance check).
//
// For tests that watch the host from outside, it also prints {"click": button} after the host has
// handled a click its click monitor saw, and {"focusWindow": title} and {"applicationState": active}
// after the host has handled a change of the focus window or of the application's state. A stdin line
// {"id": n, "local": command} asks the test program itself, answered like a call:
//   "tray"        the status icon as Qt sees it: available, visible, toolTip and geometry [x, y, w, h]
//   "modal"       opens an application-modal window titled "modal"; "closeModal" closes it
//   "quit"        starts the quit handshake, as "Quit zuvo" in the status menu does
//
//   zuvo-host-test [--login] [--quit-silent] [--quit-fallback MS] [--stall-teardown] [--qml FILE]
//                  [--show-after MS] [--assets DIR] [--tray-wait MS]
//
// --quit-silent leaves quitRequested unanswered; --quit-fallback changes the quit's bound;
// --stall-teardown blocks the event loop's end for two minutes, as a teardown that hangs would; --qml loads
// FILE into the view (a broken file shows the engine's failure); --show-after changes the delayed show of a
// launch without "--login"; --tray-wait lets a start at login without a tray say after MS that zuvo runs
// (never without it); --assets reads the host's assets (the tray images) from DIR instead of the
// built-in ones.

#include <cstdio>
#include <iostream>

#include <QApplication>
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickView>
#include <QSocketNotifier>
#include <QThread>
#include <QUrl>

#include "host/assets.h"
#include "host/host_program.h"
#include "host/testsupport/scripted_app.h"

namespace {

void emitLine(const QJsonObject& object) {
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

QJsonValue json(const QVariant& value) {
    return QJsonValue::fromVariant(value);
}

QString argumentAfter(const QStringList& arguments, const QString& name) {
    const int at = int(arguments.indexOf(name));
    return at > 0 && at + 1 < arguments.size() ? arguments[at + 1] : QString();
}

// Prints `object` once the event being handled (and every handler of it) is done.
void emitLater(const QJsonObject& object) {
    QMetaObject::invokeMethod(
        qApp, [object] { emitLine(object); }, Qt::QueuedConnection);
}

// Answers the test program's own commands.
QJsonValue local(const QString& command, zuvo::host::HostProgram& host, std::unique_ptr<QDialog>& modal) {
    if (command == QLatin1String("tray")) {
        QSystemTrayIcon& icon = host.statusItem()->icon();
        const QRect g = icon.geometry();
        return QJsonObject{{QStringLiteral("available"), QSystemTrayIcon::isSystemTrayAvailable()},
                           {QStringLiteral("visible"), icon.isVisible()},
                           {QStringLiteral("toolTip"), icon.toolTip()},
                           {QStringLiteral("geometry"), QJsonArray{g.x(), g.y(), g.width(), g.height()}}};
    }
    if (command == QLatin1String("modal")) {
        modal = std::make_unique<QDialog>();
        modal->setWindowTitle(QStringLiteral("modal"));
        modal->setWindowModality(Qt::ApplicationModal);
        modal->setGeometry(100, 500, 200, 100);
        modal->show();
        return true;
    }
    if (command == QLatin1String("closeModal")) {
        modal.reset();
        return true;
    }
    if (command == QLatin1String("quit")) {
        host.delegate()->requestQuit();
        return true;
    }
    return QJsonValue();
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const QStringList arguments = QApplication::arguments();
    const bool quitSilent = arguments.contains(QStringLiteral("--quit-silent"));
    const int qmlAt = int(arguments.indexOf(QStringLiteral("--qml")));
    const QString qml = qmlAt > 0 && qmlAt + 1 < arguments.size() ? arguments[qmlAt + 1] : QString();
    const int showAt = int(arguments.indexOf(QStringLiteral("--show-after")));
    const QString assets = argumentAfter(arguments, QStringLiteral("--assets"));
    if (!assets.isEmpty()) zuvo::host::setAssetRoot(assets);

    std::unique_ptr<zuvo::test::ScriptedApp> scripted;
    zuvo::host::HostOptions options;
    options.arguments = arguments;
    if (showAt > 0 && showAt + 1 < arguments.size())
        options.timing.showAtLaunch = zuvo::Millis(arguments[showAt + 1].toInt());
    if (const QString bound = argumentAfter(arguments, QStringLiteral("--quit-fallback")); !bound.isEmpty()) {
        options.timing.quitFallback = zuvo::Millis(bound.toInt());
        options.timing.quitTeardown = options.timing.quitFallback / 2;
    }
    // Starts at login without a tray are the usual way of these tests to keep the window hidden: only a
    // test that asks for it gets the notification that zuvo runs without one.
    const QString trayWait = argumentAfter(arguments, QStringLiteral("--tray-wait"));
    options.timing.trayWait =
        trayWait.isEmpty() ? zuvo::Millis(std::chrono::hours(24)) : zuvo::Millis(trayWait.toInt());
    if (arguments.contains(QStringLiteral("--stall-teardown")))
        QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { QThread::sleep(120); });
    options.startApplication = [&](QQuickView& view, zuvo::MacChannelEndPtr appChannel) {
        scripted = std::make_unique<zuvo::test::ScriptedApp>(appChannel);
        if (quitSilent)
            scripted->hold(zuvo::mac_method::quitRequested);
        else
            scripted->answer(zuvo::mac_method::quitRequested, true);
        scripted->setOnCall([](const zuvo::test::ChannelCall& call) {
            emitLine(
                {{QStringLiteral("call"), call.method}, {QStringLiteral("arguments"), json(call.arguments)}});
        });
        if (!qml.isEmpty()) view.setSource(QUrl::fromLocalFile(qml));
    };
    zuvo::host::HostProgram host(std::move(options));
    if (auto status = host.start()) return *status;
    // Connected after the host's own handlers, so each line tells that the host has handled the event.
    QObject::connect(host.clickMonitor(), &zuvo::host::GlobalClickMonitor::clicked, [](int button) {
        emitLine({{QStringLiteral("click"), button}});
    });
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, [](QWindow* window) {
        emitLater({{QStringLiteral("focusWindow"), window ? window->title() : QString()}});
    });
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, [](Qt::ApplicationState state) {
        emitLater({{QStringLiteral("applicationState"), state == Qt::ApplicationActive}});
    });
    std::unique_ptr<QDialog> modal;
    emitLine({{QStringLiteral("started"), true}});

    // The application's calls on the host, one JSON line each on stdin.
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string line;
        if (!std::getline(std::cin, line)) {
            input.setEnabled(false);
            return;
        }
        const QJsonObject request = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        const QJsonValue id = request.value(QStringLiteral("id"));
        if (request.contains(QStringLiteral("local"))) {
            emitLine({{QStringLiteral("answer"), id},
                      {QStringLiteral("kind"), QStringLiteral("value")},
                      {QStringLiteral("value"),
                       local(request.value(QStringLiteral("local")).toString(), host, modal)}});
            return;
        }
        if (!scripted) return;
        auto reply = scripted->send(request.value(QStringLiteral("method")).toString(),
                                    request.value(QStringLiteral("arguments")).toVariant());
        reply.then([id](const zuvo::ChannelReply& answer) {
            static const char* const kinds[] = {"value", "error", "notImplemented"};
            emitLine({{QStringLiteral("answer"), id},
                      {QStringLiteral("kind"), QString::fromLatin1(kinds[int(answer.kind)])},
                      {QStringLiteral("value"), json(answer.value)}});
        });
    });
    return app.exec();
}
