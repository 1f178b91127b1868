#include "host/desktop_operations.h"

#include <QCoreApplication>

#include "host/main_window.h"

namespace zuvo::host {

DesktopOperations::DesktopOperations(MainWindow* window) : m_window(window) {}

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

// The panels, opening, revealing and notifications are not on this desktop yet: each answers as the
// operation that did not happen (no choice, not opened, not delivered).

void DesktopOperations::pickFiles(std::optional<QString>, std::function<void(QStringList)> done) {
    done({});
}

void DesktopOperations::pickFolder(std::optional<QString>, std::optional<QString>,
                                   std::function<void(std::optional<QString>)> done) {
    done(std::nullopt);
}

void DesktopOperations::openPath(QString, std::function<void(bool)> done) {
    done(false);
}

void DesktopOperations::reveal(QStringList) {}

void DesktopOperations::notify(NotificationRequest, std::function<void(QString)> done) {
    done(QStringLiteral("failed: no notification service"));
}

void DesktopOperations::notificationStatus(std::function<void(QString)> done) {
    done(QStringLiteral("denied"));
}

QString DesktopOperations::showReceivedPopup(ReceivedPopupContent) {
    return QStringLiteral("shown");
}

void DesktopOperations::hideReceivedPopup() {}

void DesktopOperations::terminate() {
    QCoreApplication::exit(0);
}

} // namespace zuvo::host
