#include "host/desktop_operations.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>

#include "host/file_panels.h"
#include "host/notifications.h"

#include "host/main_window.h"
#include "host/popup_controller.h"
#include "host/screen_geometry.h"
#include "host/status_item.h"

namespace zuvo::host {

namespace {

QCoro::Task<void> openAndAnswer(QString path, ProcessRunner runner, std::function<void(bool)> done) {
    bool opened = false;
    try {
        auto open = openWithDesktop(path, runner);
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
    view.show();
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
    view.setPosition(flipRect(QRectF(origin, size), screens.mainHeight()).topLeft().toPoint());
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

} // namespace zuvo::host
