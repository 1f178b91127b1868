/*
 * Sends method calls over the bus and handles the replies later from the event loop, so notify and
 * status report through a callback. A successful notify files the paths under the number the
 * server gave, and marks whether a click should show the window. The server's signals come back
 * with that number: a click looks it up and either shows the window or reveals the paths, and a
 * close drops both entries. When the file manager call fails, reveal falls back to opening a
 * folder.
 */
#include "host/notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>

#include "zuvo_core/src/events.h"

namespace zuvo::host {

namespace {

const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kFileManager = QStringLiteral("org.freedesktop.FileManager1");
const QString kFileManagerPath = QStringLiteral("/org/freedesktop/FileManager1");

// Runs `handle` with the finished call, once, from the event loop.
void whenDone(const QDBusPendingCall& call, QObject* context,
              std::function<void(const QDBusPendingCall&)> handle) {
    // The watcher is a child of `context`, which is also the receiver, so if `context` is
    // destroyed first, both go and `handle` never runs.
    auto* watcher = new QDBusPendingCallWatcher(call, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, handle](QDBusPendingCallWatcher*) {
                         handle(*watcher);
                         // Deleted later, not at once, because the watcher is still emitting its
                         // own signal here.
                         watcher->deleteLater();
                     });
}

// Both arguments are taken by value: the coroutine frame keeps them alive while the opener runs,
// after the reply handler that spawned it has gone.
QCoro::Task<void> openIgnoringOutcome(QString target, ProcessRunner runner) {
    auto open = openWithDesktop(target, runner);
    co_await std::move(open);
}

} // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, ProcessRunner runner, QObject* parent)
    : QObject(parent), m_bus(std::move(bus)), m_runner(std::move(runner)) {
    // These connections are made by name, so the slots' parameter types must match the signals'
    // D-Bus types: a number and a string here, two numbers for the closing signal.
    m_bus.connect(kNotifications, kNotificationsPath, kNotifications, QStringLiteral("ActionInvoked"), this,
                  SLOT(actionInvoked(uint, QString)));
    m_bus.connect(kNotifications, kNotificationsPath, kNotifications, QStringLiteral("NotificationClosed"),
                  this, SLOT(notificationClosed(uint, uint)));
}

void DesktopNotifications::notify(const NotificationRequest& request, std::function<void(QString)> done) {
    QDBusMessage call = QDBusMessage::createMethodCall(kNotifications, kNotificationsPath, kNotifications,
                                                       QStringLiteral("Notify"));
    // The default action is a click on the notification; the server decides how long it stays.
    const QStringList actions{QStringLiteral("default"), QString()};
    const QVariantMap hints{{QStringLiteral("suppress-sound"), true}};
    // The D-Bus signature is built from the C++ types, hence the unsigned 0 and the qint32. A
    // number of 0 asks for a new notification; an earlier number asks the server to replace that
    // one.
    call << QStringLiteral("zuvo") << m_serverIds.value(request.id, 0u) << QString() << request.title
         << request.body << actions << hints << qint32(-1);
    QPointer<DesktopNotifications> self(this);
    const QString id = request.id;
    const QStringList paths = request.paths;
    const bool showsWindow = request.showsWindow;
    whenDone(m_bus.asyncCall(call), this,
             [self, id, paths, showsWindow, done](const QDBusPendingCall& finished) {
                 const QDBusPendingReply<uint> reply(finished);
                 if (reply.isError()) {
                     done(QStringLiteral("failed: ") + reply.error().message());
                     return;
                 }
                 if (self) {
                     const uint serverId = reply.value();
                     self->m_serverIds.insert(id, serverId);
                     self->m_paths.insert(serverId, paths);
                     // A replacement may keep its number, so the flag has to be cleared as well as
                     // set. If number 7 was first posted to show the window and is replaced by one
                     // that does not, a click on 7 must reveal its paths.
                     if (showsWindow)
                         self->m_showingWindow.insert(serverId);
                     else
                         self->m_showingWindow.remove(serverId);
                 }
                 done(QStringLiteral("delivered"));
             });
}

void DesktopNotifications::status(std::function<void(QString)> done) {
    const QDBusMessage call = QDBusMessage::createMethodCall(
        kNotifications, kNotificationsPath, kNotifications, QStringLiteral("GetServerInformation"));
    whenDone(m_bus.asyncCall(call), this, [done](const QDBusPendingCall& finished) {
        // Any bus error counts as "denied"; the contents of a good reply are not read.
        done(finished.isError() ? QStringLiteral("denied") : QStringLiteral("authorized"));
    });
}

void DesktopNotifications::reveal(const QStringList& paths) {
    QStringList existing;
    for (const QString& path : paths)
        if (QFileInfo::exists(path)) existing << path;
    if (existing.isEmpty()) return;
    QStringList uris;
    for (const QString& path : existing)
        uris << QString::fromUtf8(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toEncoded());
    QDBusMessage call = QDBusMessage::createMethodCall(kFileManager, kFileManagerPath, kFileManager,
                                                       QStringLiteral("ShowItems"));
    call << uris << QString();
    // The folder and the runner are copied now because the reply handler uses them after this
    // method has returned.
    const QString folder = QFileInfo(existing.first()).absolutePath();
    ProcessRunner runner = m_runner;
    whenDone(m_bus.asyncCall(call), this, [folder, runner](const QDBusPendingCall& finished) {
        // No file manager offers the interface: the opener shows the folder, without selecting.
        if (finished.isError()) spawn(openIgnoringOutcome(folder, runner), "reveal");
    });
}

void DesktopNotifications::actionInvoked(uint id, const QString& action) {
    // The signal can also report notifications posted by other programs, so a number without an
    // entry in `m_paths` is ignored.
    if (action != QLatin1String("default") || !m_paths.contains(id)) return;
    if (m_showingWindow.contains(id)) {
        if (m_showWindow) m_showWindow();
        return;
    }
    reveal(m_paths.value(id));
}

void DesktopNotifications::notificationClosed(uint id, uint) {
    m_paths.remove(id);
    m_showingWindow.remove(id);
}

} // namespace zuvo::host
