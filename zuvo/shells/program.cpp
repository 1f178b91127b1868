/*
 * Starts a shell program and runs its event loop. The order matters: the platform is fixed before
 * the application object, the bridge is installed before the window and the entry routine, and the
 * shell's set-up runs before the window shows.
 */
#include "zuvo/shells/program.h"

#include <QApplication>
#include <QFileDialog>
#include <QQuickView>
#include <QQuickWindow>

#include "zuvo/app/file_native.h"
#include "zuvo/main/main.h"
#include "zuvo_core/src/heap.h"

namespace zuvo {

void forceX11() {
    // Qt reads this variable while constructing the application object, so setting it later has no
    // effect.
    if (qgetenv("QT_QPA_PLATFORM") != "offscreen") qputenv("QT_QPA_PLATFORM", "xcb");
}

void prepareShellWindow(QQuickView& view, Shell shell) {
    view.setTitle(QStringLiteral("zuvo"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(shell == Shell::tv ? kTvCanvasSize : kPhoneWindowSize);
}

std::optional<QString> initialLinkOf(const QStringList& arguments) {
    // `mid(1)` skips the program's own name: `zuvo-phone -x link` gives `link`.
    for (const auto& argument : arguments.mid(1))
        if (!argument.startsWith(u'-')) return argument;
    return std::nullopt;
}

namespace {

QCoro::Task<std::optional<QString>> chooseFolderWithDialog() {
    const QString folder =
        QFileDialog::getExistingDirectory(nullptr, QStringLiteral("Choose a folder to send"));
    co_return folder.isEmpty() ? std::nullopt : std::optional<QString>(folder);
}

} // namespace

int runShellProgram(Shell shell, const QmlType& root, int argc, char** argv, const ShellSetUp& setUp) {
    forceX11();
    keepMessageBuffersInHeap();
    QApplication app(argc, argv);
    QApplication::setApplicationName(shell == Shell::tv ? QStringLiteral("zuvo-tv")
                                                        : QStringLiteral("zuvo-phone"));

    FileNative::Options bridge;
    bridge.chooseFolder = &chooseFolderWithDialog;
    if (shell == Shell::phone) bridge.initialLink = initialLinkOf(QApplication::arguments());
    bridge.shareChooser = FileNative::desktopChooser();
    ZuvoNative::setInstance(std::make_shared<FileNative>(std::move(bridge)));

    QQuickView view;
    prepareShellWindow(view, shell);
    // Declared after `view`, so the shell's parts are destroyed before the window they were given.
    const std::shared_ptr<void> shellParts = setUp ? setUp(view) : nullptr;
    view.show();
    MainOptions options;
    options.shell = shell;
    options.root = root;
    // Held in a local so that the started routine's result lives until the event loop returns.
    auto started = zuvo::main(view, options);
    return app.exec();
}

} // namespace zuvo
