/*
 * Decides whether this process becomes the host, then builds the host and wires its parts
 * together. A start turns its arguments into a request, which a running host may take; otherwise
 * the process makes the window, the desktop operations and the delegate, and after them the status
 * icon, the popup, the wake watcher and the click monitor. Their callbacks feed clicks, drops,
 * wake-ups and lost focus into the delegate. The order matters because later parts are given
 * pointers or references to earlier ones, and callbacks reach the delegate through weak pointers.
 */
#include "host/host_program.h"

#include <cstdio>

#include <xcb/xcb.h>

#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QQmlEngine>
#include <QQuickView>
#include <QSystemTrayIcon>

#include "host/host_log.h"
#include "host/notifications.h"
#include "host/popup_panel.h"
#include "host/popup_thumbnails.h"
#include "host/status_drop_view.h"
#include "host/window_drop_view.h"
#include "zuvo/main/main.h"
#include "zuvo/ui/mac/channel_methods.h"

namespace zuvo::host {

// Makes a trial connection and drops it again. An unset and an empty DISPLAY read the same here,
// and both count as missing.
std::optional<QString> missingDisplay() {
    const QByteArray name = qgetenv("DISPLAY");
    if (name.isEmpty())
        return QStringLiteral("zuvo needs an X display to show its window, and DISPLAY is not set.");
    xcb_connection_t* connection = xcb_connect(name.constData(), nullptr);
    const bool failed = xcb_connection_has_error(connection) != 0;
    // xcb_connect returns an object even when it fails, so it is released on both paths; its error
    // state is read first because this call frees it.
    xcb_disconnect(connection);
    if (!failed) return std::nullopt;
    return QStringLiteral("zuvo needs an X display to show its window, and it cannot open the display ") +
           QString::fromLocal8Bit(name) + QLatin1Char('.');
}

// With the current folder /home/u, "--send a.txt /tmp/b" gives /home/u/a.txt and /tmp/b. What
// follows the first "--send" is taken as a path even if it begins with dashes. A trailing "--send"
// gives an empty list, which the callers refuse, while a missing one gives none, an ordinary
// start.
std::optional<QStringList> sendArguments(const QStringList& arguments) {
    const qsizetype at = arguments.indexOf(QString::fromLatin1(kSendArgument));
    if (at < 0) return std::nullopt;
    QStringList paths;
    // The host that receives the paths may have another current folder, so a relative one would
    // lose its meaning there.
    for (const QString& path : arguments.mid(at + 1))
        paths << QFileInfo(path).absoluteFilePath();
    return paths;
}

namespace {

// What a start asks of the running host: the files after "--send", else the showing of its window.
InstanceRequest requestOf(const std::optional<QStringList>& sending) {
    return sending ? InstanceRequest{QString::fromLatin1(SingleInstance::kSend), *sending}
                   : InstanceRequest{QString::fromLatin1(SingleInstance::kShow), {}};
}

// "--send" without files: said on standard error; the start ends there.
bool refusedEmptySend(const std::optional<QStringList>& sending) {
    if (!sending || !sending->isEmpty()) return false;
    std::fprintf(stderr, "%s\n", kNoFiles);
    return true;
}

} // namespace

int handOverWithoutDisplay(const QStringList& arguments, const QString& missing) {
    const auto sending = sendArguments(arguments);
    if (refusedEmptySend(sending)) return 1;
    if (SingleInstance::applies()) {
        SingleInstance instance;
        switch (instance.handOver(requestOf(sending))) {
        case SingleInstance::Outcome::handedOver:
            return 0;
        case SingleInstance::Outcome::failed:
            hostLog(instance.error());
            return 1;
        // No running host took the request, so the missing display is what gets reported.
        case SingleInstance::Outcome::owner:
        case SingleInstance::Outcome::noOwner:
            break;
        }
    }
    std::fprintf(stderr, "%s\n", qPrintable(missing));
    return 1;
}

// The box lives on the heap and deletes itself when closed, so it can outlast this call when
// nobody waits for it. exec() runs an event loop of its own, so the wait also works before the
// program's main loop runs.
void showStartFailure(const QString& message, bool waitForIt) {
    auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("zuvo"), message, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (waitForIt) {
        box->exec();
        return;
    }
    box->show();
    box->raise();
    box->activateWindow();
}

HostProgram::HostProgram(HostOptions options, QObject* parent)
    : QObject(parent), m_options(std::move(options)) {}

// The popup goes before the status item because its anchor holds a raw pointer to that item. The
// members not reset here, such as the operations and the wake watcher, follow after this body;
// callbacks they still hold find the weak pointer to the delegate null and do nothing.
HostProgram::~HostProgram() {
    m_clickMonitor.reset();
    m_popup.reset();
    m_statusItem.reset();
    m_delegate.reset();
    m_window.reset();
}

std::optional<int> HostProgram::start() {
    // "--send PATH...": files from the desktop's "Send with" entry. Without any there is nothing to do.
    const auto sending = sendArguments(m_options.arguments);
    // Checked before the single-instance step, so an empty "--send" neither disturbs a running
    // host nor becomes one.
    if (refusedEmptySend(sending)) return 1;
    // 1. One host per user, unless this one has a state folder of its own. A start with "--login"
    //    counts like any other; one with files hands them to the running host.
    if (SingleInstance::applies()) {
        // Kept as a member because the owner later receives other starts' requests through it.
        m_instance = std::make_unique<SingleInstance>();
        switch (m_instance->claimOrHandOver(requestOf(sending))) {
        case SingleInstance::Outcome::owner:
            break;
        case SingleInstance::Outcome::handedOver:
            return 0;
        case SingleInstance::Outcome::failed:
        // Having tried to claim the place as well, this start cannot go on without an owner, so
        // both outcomes end it with status 1 once the dialog is closed.
        case SingleInstance::Outcome::noOwner:
            hostLog(m_instance->error());
            showStartFailure(startupErrorText(m_instance->failure()), true);
            return 1;
        }
    }
    // 2.–9. The window and its view, the channel, the drop view.
    m_window = std::make_unique<MainWindow>();
    m_operations = std::make_unique<DesktopOperations>(m_window.get());
    m_delegate =
        std::make_unique<AppDelegate>(*m_operations, m_window->channel(), m_options.timing, m_options.timers);
    m_window->dropView().setDelegate(m_delegate.get());
    // A notification may be clicked after the delegate is gone; the weak pointer turns that click
    // into nothing.
    QPointer<AppDelegate> delegate(m_delegate.get());
    m_operations->notifications().setOnShowWindow([delegate] {
        if (delegate) delegate->showWindow();
    });
    watchEngine();
    applicationDidFinishLaunching();
    // This start became the host: its files wait for the application side.
    if (sending) m_delegate->sendFiles(*sending);
    // 10. The application library, after the handler is in place.
    QPointer<HostProgram> self(this);
    // Runs from the event loop, after start() has returned none to its caller. With no
    // startApplication set, the host stays up without the library.
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self && self->m_options.startApplication)
                self->m_options.startApplication(self->m_window->view(), self->m_window->appChannel());
        },
        Qt::QueuedConnection);
    return std::nullopt;
}

// The status item comes before the popup, which anchors to it, and the click monitor comes before
// the launch timer, so it is already watching when the window first appears.
void HostProgram::applicationDidFinishLaunching() {
    AppDelegate* delegate = m_delegate.get();
    // The window is only ever hidden; hiding it never ends the program.
    QPointer<AppDelegate> weak(delegate);
    m_window->setOnCloseRequest([weak] {
        if (weak) weak->hideWindow();
    });
    delegate->installHandler();
    setUpStatusItem();
    setUpPopup();
    // There is no instance when the single-instance rule does not apply, and then no other start
    // can reach this host. A request of any other kind is ignored.
    if (m_instance)
        m_instance->setOnRequest([weak](const InstanceRequest& request) {
            if (!weak) return;
            if (request.kind == QLatin1String(SingleInstance::kShow)) weak->showFromOtherInstance();
            if (request.kind == QLatin1String(SingleInstance::kSend)) weak->sendFiles(request.paths);
        });
    m_wake = std::make_unique<WakeWatcher>([weak] {
        if (weak) weak->didWake();
    });
    startOutsideClickMonitor();
    // Returning here skips the launch timer, which is what keeps the window hidden after a login
    // start.
    if (m_options.arguments.contains(QString::fromLatin1(kLoginArgument))) {
        tellRunningWithoutTray();
        return;
    }
    m_launchShow = m_options.timers->start(m_options.timing.showAtLaunch, [weak] {
        if (weak) weak->showWindow();
    });
}

// Looks for the tray once, when the wait is over. With the default of 5 seconds, a tray that
// appears after 3 is found and nothing is said.
void HostProgram::tellRunningWithoutTray() {
    QPointer<HostProgram> self(this);
    m_trayCheck = m_options.timers->start(m_options.timing.trayWait, [self] {
        if (!self || QSystemTrayIcon::isSystemTrayAvailable()) return;
        // A click on it opens the window, as the status icon's click would where there is one.
        NotificationRequest running{QStringLiteral("running"),
                                    QString::fromLatin1(kRunningTitle),
                                    QString::fromLatin1(kRunningBody),
                                    {},
                                    true};
        // A status such as "failed: ..." goes to the log, the last place left to say that zuvo
        // runs.
        self->m_operations->notify(std::move(running), [](const QString& status) {
            if (status != QLatin1String("delivered"))
                hostLog(QStringLiteral("no tray, and the notification that zuvo runs was not shown: ") +
                        status);
        });
    });
}

void HostProgram::setUpStatusItem() {
    QPointer<AppDelegate> weak(m_delegate.get());
    QPointer<HostProgram> self(this);
    m_statusItem = std::make_unique<StatusItem>(
        [weak] {
            if (weak) weak->toggleWindow();
        },
        [self] {
            if (!self) return;
            // Rebuilt at each opening, so the menu reflects the delegate's state at that moment.
            self->m_delegate->rebuildMenu();
            self->m_statusItem->popUpMenu(self->m_delegate->statusMenu());
        });
    StatusDropView& drops = m_statusItem->dropView();
    drops.onEnter = [weak] {
        if (weak) weak->showWindow();
    };
    drops.onDrop = [weak](const QStringList& paths) {
        if (weak) weak->handOver(paths, QStringLiteral("statusItem"));
    };
    // The operations were made before the icon existed, so they are told of it here.
    m_operations->setStatusItem(m_statusItem.get());
}

void HostProgram::setUpPopup() {
    ReceivedPopupController::Platform platform;
    platform.timers = m_options.timers;
    // The popup shares the host's timers and durations, so a test clock moves both together.
    platform.timing = m_options.timing;
    platform.makePanel = makeDesktopPopupPanel;
    platform.thumbnails = desktopThumbnails();
    m_popup = std::make_unique<ReceivedPopupController>(std::move(platform));
    StatusItem* status = m_statusItem.get();
    // Asked through a callback instead of stored once, so the popup can get the icon's current
    // place; none means there is no place to anchor to.
    m_popup->anchor = [status] { return status ? status->buttonRect() : std::nullopt; };
    QPointer<AppDelegate> weak(m_delegate.get());
    // The popup knows a transfer by its id alone; opening and revealing are passed to the
    // application side, not done here.
    m_popup->onOpen = [weak](const QString& id) {
        if (weak) weak->sendToApp(mac_method::receivedPopupOpen, {{QStringLiteral("id"), id}});
    };
    m_popup->onReveal = [weak](const QString& id) {
        if (weak) weak->sendToApp(mac_method::receivedPopupReveal, {{QStringLiteral("id"), id}});
    };
    m_operations->setPopup(m_popup.get());
}

// Reports two separate events to the delegate: a click outside our windows, and the loss of focus,
// which can also happen without a click. Each focus report says whether the left button is still
// down, as it is during a drag.
void HostProgram::startOutsideClickMonitor() {
    m_clickMonitor = std::make_unique<GlobalClickMonitor>();
    QPointer<HostProgram> self(this);
    // The monitor sees every click on the display, ours too: a click on one of our windows (the
    // window, the status icon, a dialog, the popup) is not a click elsewhere.
    connect(m_clickMonitor.get(), &GlobalClickMonitor::clicked, this, [self](int) {
        if (!self || self->pointerOverOurWindows()) return;
        self->m_delegate->outsideClick();
    });
    // Focus loss: the window lost the focus to something that is not ours, or the program went inactive.
    QQuickView& view = m_window->view();
    connect(&view, &QWindow::activeChanged, this, [self] {
        // The signal fires on gaining focus too, which isActive() filters out. A focus window that
        // is still set means the focus moved to another of our own, such as a file panel.
        if (!self || self->m_window->view().isActive() || QGuiApplication::focusWindow()) return;
        self->m_delegate->focusLost(self->m_clickMonitor->leftButtonHeld());
    });
    // One loss of focus can arrive through both connections, so focusLost() has to bear being
    // called twice.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [self](Qt::ApplicationState state) {
        if (!self || state == Qt::ApplicationActive) return;
        self->m_delegate->focusLost(self->m_clickMonitor->leftButtonHeld());
    });
}

// Tests where the pointer is when the signal is handled, not where the click was recorded.
bool HostProgram::pointerOverOurWindows() const {
    const QPoint pointer = QCursor::pos();
    if (m_statusItem && m_statusItem->contains(pointer)) return true;
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (window->isVisible() && window->frameGeometry().contains(pointer)) return true;
    return false;
}

// Connected before the application library starts, so an error while it loads its view is caught.
// The flag limits the report to one, and just the first error is given.
void HostProgram::watchEngine() {
    QQuickView& view = m_window->view();
    QPointer<HostProgram> self(this);
    connect(&view, &QQuickView::statusChanged, this, [self](QQuickView::Status status) {
        if (!self || status != QQuickView::Error || self->m_engineReported) return;
        self->m_engineReported = true;
        const auto errors = self->m_window->view().errors();
        QString reason = errors.isEmpty() ? QString() : QStringLiteral(": ") + errors.first().toString();
        // An error text may span lines, and the log entry has to stay on one.
        reason.replace(QLatin1Char('\n'), QLatin1Char(' '));
        hostLog(QStringLiteral("the UI engine did not start") + reason);
    });
}

} // namespace zuvo::host
