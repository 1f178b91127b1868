// The desktop host program `zuvo`.

#include <QApplication>
#include <QCoreApplication>
#include <QQmlEngine>
#include <QQuickView>

#include "host/host_program.h"
#include "zuvo/main/main.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/heap.h"

int main(int argc, char** argv) {
    // Only X11 lets a client place its own window (under the status icon); Wayland does not.
    qputenv("QT_QPA_PLATFORM", "xcb");
    if (const auto missing = zuvo::host::missingDisplay()) {
        // No window can be shown here, but a running zuvo can still take this start's request.
        QCoreApplication app(argc, argv);
        return zuvo::host::handOverWithoutDisplay(QCoreApplication::arguments(), *missing);
    }
    zuvo::keepMessageBuffersInHeap();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("zuvo"));

    zuvo::host::HostOptions options;
    options.arguments = QApplication::arguments();
    options.startApplication = [](QQuickView& view, zuvo::MacChannelEndPtr appChannel) {
        zuvo::setMacChannel(*view.engine(), std::move(appChannel));
        zuvo::MainOptions application;
        application.root = {QStringLiteral("Zuvo.Mac"), QStringLiteral("MacAppRoot")};
        // The start-up error screen is in the window, which a start at login keeps hidden.
        application.onFailure = [](const QString& message) { zuvo::host::showStartFailure(message, false); };
        zuvo::spawn(zuvo::main(view, std::move(application)), "application");
    };
    zuvo::host::HostProgram host(std::move(options));
    if (auto status = host.start()) return *status;
    return app.exec();
}
