#include "host/desktop_operations.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStandardPaths>

#include "host/file_panels.h"
#include "host/notifications.h"

#include "host/main_window.h"
#include "host/popup_controller.h"
#include "host/screen_geometry.h"
#include "host/status_item.h"

namespace zuvo::host {

namespace {

// Opens `path` with its default application; true once that application has started. A full desktop's
// opener returns as soon as it has started the viewer. Without one, the generic opener runs the viewer
// and waits for it to close: then GLib's launcher, which reads the same defaults and returns once the
// viewer runs, opens it instead.
QCoro::Task<bool> openStartingViewer(QString path, ProcessRunner runner) {
    const QString launcher = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (qEnvironmentVariable("XDG_CURRENT_DESKTOP").isEmpty() && !launcher.isEmpty()) {
        // An absolute path never reads as an option of the launcher.
        auto run = runner(launcher, {QStringLiteral("open"), QFileInfo(path).absoluteFilePath()});
        co_return (co_await std::move(run)) == 0;
    }
    auto open = openWithDesktop(path, runner);
    co_return co_await std::move(open);
}

QCoro::Task<void> openAndAnswer(QString path, ProcessRunner runner, std::function<void(bool)> done) {
    bool opened = false;
    try {
        auto open = openStartingViewer(path, runner);
        opened = co_await std::move(open);
    } catch (...) {
        opened = false;
    }
    done(opened);
}

} // namespace

DesktopOperations::DesktopOperations(MainWindow* window, DesktopServices services)
    : m_window(window), m_services(std::move(services)),
      m_notifications(std::make_unique<DesktopNotifications>(m_services.sessionBus, m_services.runner)) {}

DesktopOperations::~DesktopOperations() = default;

bool DesktopOperations::hasMainWindow() const {
    return m_window != nullptr;
}

bool DesktopOperations::isWindowVisible() const {
    return m_window && m_window->view().isVisible();
}

void DesktopOperations::presentWindow() {
    if (!m_window) return;
    QQuickView& view = m_window->view();
    m_window->show();
    view.raise();
    view.requestActivate();
}

void DesktopOperations::orderOutWindow() {
    if (m_window) m_window->view().hide();
}

void DesktopOperations::positionWindow() {
    if (!m_window) return;
    QQuickView& view = m_window->view();
    const Screens screens = currentScreens();
    const QSizeF size(view.width(), view.height());
    const QPointF origin =
        windowOrigin(size, m_statusItem ? m_statusItem->buttonRect() : std::nullopt, screens);
    m_window->place(flipRect(QRectF(origin, size), screens.mainHeight()).topLeft().toPoint());
}

bool DesktopOperations::hasModalWindow() const {
    // A sheet of the main window and an application-modal window are both modal windows to Qt.
    return QGuiApplication::modalWindow() != nullptr;
}

void DesktopOperations::pickFiles(std::optional<QString> message, std::function<void(QStringList)> done) {
    pickFilesPanel(std::move(message), sheet(), std::move(done));
}

void DesktopOperations::pickFolder(std::optional<QString> message, std::optional<QString> start,
                                   std::function<void(std::optional<QString>)> done) {
    pickFolderPanel(std::move(message), std::move(start), sheet(), std::move(done));
}

void DesktopOperations::openPath(QString path, std::function<void(bool)> done) {
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        done(false);
        return;
    }
    spawn(openAndAnswer(path, m_services.runner, std::move(done)), "open");
}

void DesktopOperations::reveal(QStringList paths) {
    m_notifications->reveal(paths);
}

void DesktopOperations::notify(NotificationRequest request, std::function<void(QString)> done) {
    m_notifications->notify(request, std::move(done));
}

void DesktopOperations::notificationStatus(std::function<void(QString)> done) {
    m_notifications->status(std::move(done));
}

QWindow* DesktopOperations::sheet() const {
    return isWindowVisible() ? &m_window->view() : nullptr;
}

QString DesktopOperations::showReceivedPopup(ReceivedPopupContent content) {
    if (!m_popup) return QStringLiteral("shown");
    return m_popup->show(content);
}

void DesktopOperations::hideReceivedPopup() {
    if (m_popup) m_popup->dismiss(QStringLiteral("hidden"));
}

void DesktopOperations::terminate() {
    QCoreApplication::exit(0);
}

void DesktopOperations::endProcessWithin(Millis bound) {
    // A thread of its own: the teardown that overruns may be blocking the event loop. Whatever the
    // program still writes then is on disk already (state files are replaced whole), so nothing is
    // lost by not finishing it; the process ends as a quit does, with status 0.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::thread([deadline] {
        std::this_thread::sleep_until(deadline);
        std::fflush(nullptr);
        ::_exit(0);
    }).detach();
}

} // namespace zuvo::host
