#pragma once

// Notifications and revealing files over the desktop's freedesktop services on the session bus: the
// notification server (org.freedesktop.Notifications) and the file manager's interface
// (org.freedesktop.FileManager1), with the desktop's opener where no file manager offers it.

#include <functional>
#include <map>

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>

#include "host/host_operations.h"
#include "zuvo/app/delivery.h"

namespace zuvo::host {

class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    DesktopNotifications(QDBusConnection bus, ProcessRunner runner, QObject* parent = nullptr);

    // Posts a notification; `done` gets "delivered", or "failed: " and the bus error's message. A second
    // request with the same identifier replaces the first on the server.
    void notify(const NotificationRequest& request, std::function<void(QString)> done);
    // "authorized" when a notification server answers, "denied" when none does.
    void status(std::function<void(QString)> done);
    // Shows the paths that exist in the file manager, selected; without a file manager's interface,
    // opens the first one's folder.
    void reveal(const QStringList& paths);

    // Shows the main window, for a click on a notification that asks for it.
    void setOnShowWindow(std::function<void()> show) { m_showWindow = std::move(show); }

    // The paths kept for a notification still on the server, by the server's identifier.
    const QHash<uint, QStringList>& kept() const { return m_paths; }

private Q_SLOTS:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    QDBusConnection m_bus;
    ProcessRunner m_runner;
    // The server's identifier of the last notification of each request identifier.
    QHash<QString, uint> m_serverIds;
    QHash<uint, QStringList> m_paths;
    // The server's identifiers of the notifications whose click shows the window.
    QSet<uint> m_showingWindow;
    std::function<void()> m_showWindow;
};

} // namespace zuvo::host
