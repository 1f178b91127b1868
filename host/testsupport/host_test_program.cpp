// The host with a scripted application end instead of the application library, for tests that run the
// host as a process. The host's calls on the application appear on stdout as JSON lines
// {"call": method, "arguments": value}; each stdin line {"id": n, "method": m, "arguments": v} is a call
// of the application on the host, answered on stdout as {"answer": n, "kind": k, "value": v}. The line
// {"started": true} says the host runs (after the single-instance check).
//
//   zuvo-host-test [--login] [--quit-silent] [--qml FILE] [--show-after MS]
//
// --quit-silent leaves quitRequested unanswered; --qml loads FILE into the view (a broken file shows the
// engine's failure); --show-after changes the delayed show of a launch without "--login".

#include <cstdio>
#include <iostream>

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickView>
#include <QSocketNotifier>
#include <QUrl>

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

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const QStringList arguments = QApplication::arguments();
    const bool quitSilent = arguments.contains(QStringLiteral("--quit-silent"));
    const int qmlAt = int(arguments.indexOf(QStringLiteral("--qml")));
    const QString qml = qmlAt > 0 && qmlAt + 1 < arguments.size() ? arguments[qmlAt + 1] : QString();
    const int showAt = int(arguments.indexOf(QStringLiteral("--show-after")));

    std::unique_ptr<zuvo::test::ScriptedApp> scripted;
    zuvo::host::HostOptions options;
    options.arguments = arguments;
    if (showAt > 0 && showAt + 1 < arguments.size())
        options.timing.showAtLaunch = zuvo::Millis(arguments[showAt + 1].toInt());
    options.startApplication = [&](QQuickView& view, zuvo::MacChannelEndPtr appChannel) {
        scripted = std::make_unique<zuvo::test::ScriptedApp>(appChannel);
        if (quitSilent)
            scripted->hold(QStringLiteral("quitRequested"));
        else
            scripted->answer(QStringLiteral("quitRequested"), true);
        scripted->setOnCall([](const zuvo::test::ChannelCall& call) {
            emitLine(
                {{QStringLiteral("call"), call.method}, {QStringLiteral("arguments"), json(call.arguments)}});
        });
        if (!qml.isEmpty()) view.setSource(QUrl::fromLocalFile(qml));
    };
    zuvo::host::HostProgram host(std::move(options));
    if (auto status = host.start()) return *status;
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
        if (!scripted) return;
        const QJsonValue id = request.value(QStringLiteral("id"));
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
