#pragma once

// The host operations on this desktop: the main window through its view, Qt's file dialogs, the
// desktop's opener and the freedesktop services on the session bus.

#include <memory>

#include <QDBusConnection>
#include <QWindow>

#include "host/host_operations.h"
#include "zuvo/app/delivery.h"

namespace zuvo::host {

class MainWindow;
class DesktopNotifications;
class ReceivedPopupController;
class StatusItem;

// The desktop's services the operations use; tests give their own.
struct DesktopServices {
    ProcessRunner runner = systemProcessRunner();
    QDBusConnection sessionBus = QDBusConnection::sessionBus();
};

class DesktopOperations : public HostOperations {
public:
    // `window` may be null (no main window); it outlives the operations.
    explicit DesktopOperations(MainWindow* window, DesktopServices services = {});
    ~DesktopOperations() override;

    bool hasMainWindow() const override;
    bool isWindowVisible() const override;
    void presentWindow() override;
    void orderOutWindow() override;
    void positionWindow() override;
    bool hasModalWindow() const override;

    void pickFiles(std::optional<QString> message, std::function<void(QStringList)> done) override;
    void pickFolder(std::optional<QString> message, std::optional<QString> start,
                    std::function<void(std::optional<QString>)> done) override;
    void openPath(QString path, std::function<void(bool)> done) override;
    void reveal(QStringList paths) override;
    void notify(NotificationRequest request, std::function<void(QString)> done) override;
    void notificationStatus(std::function<void(QString)> done) override;

    QString showReceivedPopup(ReceivedPopupContent content) override;
    void hideReceivedPopup() override;

    void terminate() override;
    void endProcessWithin(Millis bound) override;

    DesktopNotifications& notifications() const { return *m_notifications; }

    // The status icon the window drops down from, and the received popup; either may be absent.
    void setStatusItem(StatusItem* item) { m_statusItem = item; }
    void setPopup(ReceivedPopupController* popup) { m_popup = popup; }

private:
    // The main window when a panel belongs on it (it is on screen), else none.
    QWindow* sheet() const;

    MainWindow* m_window;
    DesktopServices m_services;
    std::unique_ptr<DesktopNotifications> m_notifications;
    StatusItem* m_statusItem = nullptr;
    ReceivedPopupController* m_popup = nullptr;
};

} // namespace zuvo::host
