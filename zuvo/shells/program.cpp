#include "zuvo/shells/program.h"

#include <QApplication>
#include <QFileDialog>
#include <QQuickView>
#include <QQuickWindow>

#include "zuvo/app/file_native.h"
#include "zuvo/main/main.h"
#include "zuvo/shells/file_picker.h"
#include "zuvo/shells/screen_scanner.h"
#include "zuvo/ui/tv/keep_awake.h"
#include "zuvo/ui/tv/keys.h"
#include "zuvo/ui/tv/tv_app.h"
#include "zuvo_core/src/heap.h"

namespace zuvo {

void forceX11() {
    if (qgetenv("QT_QPA_PLATFORM") != "offscreen") qputenv("QT_QPA_PLATFORM", "xcb");
}

void prepareShellWindow(QQuickView& view, Shell shell) {
    view.setTitle(QStringLiteral("zuvo"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(shell == Shell::tv ? kTvCanvasSize : kPhoneWindowSize);
}

std::optional<QString> initialLinkOf(const QStringList& arguments) {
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

int runShellProgram(Shell shell, int argc, char** argv) {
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
    if (shell == Shell::phone) {
        FilePicker::setInstance(std::make_shared<DialogFilePicker>());
        // The phone's camera looks at this desktop's screen.
        CodeScanner::setFactory([] { return std::make_unique<ScreenScanner>(); });
    }

    // The TV application asks for the screen to stay on (at its start, on resuming, when transfers
    // end); the screen-saver inhibit answers for as long as the program runs.
    std::unique_ptr<KeepAwake> awake;
    if (shell == Shell::tv) {
        awake = std::make_unique<ScreenSaverInhibit>();
        setTvKeepAwake([inhibit = awake.get()] { inhibit->keepAwake(); });
    }

    QQuickView view;
    prepareShellWindow(view, shell);
    // The keyboard is the TV's remote; its screens take the remote's keys from the filter.
    TvKeyFilter keys;
    if (shell == Shell::tv) view.installEventFilter(&keys);
    view.show();
    MainOptions options;
    options.shell = shell;
    auto started = zuvo::main(view, options);
    const int code = app.exec();
    setTvKeepAwake({});
    return code;
}

} // namespace zuvo
