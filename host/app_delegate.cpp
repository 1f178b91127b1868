/*
 * Connects an application that calls over a method channel with the desktop operations that show
 * its window, open panels, post notifications and end the process. Calls arrive in handle(), which
 * answers at once or returns a task that ends when the operation's callback fires. Clicks, lost
 * focus, handed-over files and menu choices go the other way, through sendToApp(). Both directions
 * share the flags that keep the window open, the time it was last hidden and the files still
 * waiting for the application. installHandler() has to run once the main window and the channel
 * exist, because until then calls do not get here.
 */
#include "host/app_delegate.h"

#include <QAction>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPointer>
#include <QVariantList>

#include "host/host_log.h"
#include "host/popup_content.h"
#include "zuvo/ui/mac/channel_methods.h"

namespace zuvo::host {

namespace {

// Does not suspend, so the task is already complete when the caller gets it. The value is taken by
// copy so that it lives in the coroutine's own frame.
QCoro::Task<QVariant> answered(QVariant value) {
    co_return value;
}

// The co_return after the throw is never reached, but it makes this a coroutine. The exception is
// then stored in the task and reaches whoever awaits it; without it, the throw would leave
// handle() directly.
QCoro::Task<QVariant> notImplemented(QString method) {
    throw ChannelNotImplemented(method);
    co_return QVariant();
}

} // namespace

// The operations are kept by reference, so they must outlive this object.
AppDelegate::AppDelegate(HostOperations& operations, MacChannelEndPtr channel, HostTiming timing,
                         std::shared_ptr<TimerSource> timers, QObject* parent)
    : QObject(parent), m_operations(operations), m_channel(std::move(channel)), m_timing(timing),
      m_timers(std::move(timers)), m_statusMenu(std::make_unique<QMenu>()) {
    // QMenu hides the tooltips of its actions by default, and the recent items in rebuildMenu()
    // carry one.
    m_statusMenu->setToolTipsVisible(true);
    // An open menu takes the keyboard, and Qt matches no item's shortcut inside a menu of its own: the
    // menu's keys are looked at here, so "Ctrl+Q" shown beside "Quit zuvo" does what it says.
    m_statusMenu->installEventFilter(this);
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_statusMenu.get() || event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    const QKeySequence pressed(static_cast<QKeyEvent*>(event)->keyCombination());
    for (QAction* action : m_statusMenu->actions()) {
        // Items without a shortcut and disabled items are passed over, so a disabled entry cannot
        // be triggered by its key.
        if (action->shortcut().isEmpty() || action->shortcut() != pressed || !action->isEnabled()) continue;
        // The menu closes before the action runs, so the action does not start under an open menu.
        // Returning true keeps the key from the menu's own handling.
        m_statusMenu->close();
        action->trigger();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

AppDelegate::~AppDelegate() {
    // Replaces the handler with an empty one, in case the channel outlives this object.
    if (m_channel) m_channel->setHandler({});
}

void AppDelegate::installHandler() {
    // Does nothing, and reports nothing, while the window or the channel is missing; the caller
    // has to try again later.
    if (!m_operations.hasMainWindow() || !m_channel) return;
    QPointer<AppDelegate> self(this);
    // The guarded pointer covers a call that arrives after this object is gone. The lambda
    // contains no co_await or co_return, so it is a plain function that passes on the task from
    // handle().
    m_channel->setHandler([self](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
        if (!self) throw ChannelNotImplemented(method);
        return self->handle(std::move(method), std::move(arguments));
    });
}

QCoro::Task<QVariant> AppDelegate::handle(QString method, QVariant arguments) {
    const QVariantMap args = argumentMap(arguments);
    // The names in a fixed order, each compared exactly. An immediate answer is settled before this
    // returns; a deferred one is a task that ends when its operation completes.
    if (method == mac_method::showWindow) {
        showWindow();
        return answered({});
    }
    if (method == mac_method::hideWindow) {
        hideWindow();
        return answered({});
    }
    if (method == mac_method::setKeepOpen) {
        // A call without a usable value turns the flag off, which lets the window hide as usual.
        m_keepOpen = boolArgument(args, QStringLiteral("keep")).value_or(false);
        return answered({});
    }
    if (method == mac_method::isWindowVisible)
        return answered(m_operations.hasMainWindow() && m_operations.isWindowVisible());
    if (method == mac_method::quit) {
        // The application side has wound down before it asks (its quit awaits the same work as the
        // handshake's, within the same limit): the teardown gets the share of the quit's bound that the
        // handshake leaves it, so this way out ends in time too.
        m_operations.endProcessWithin(m_timing.quitTeardown);
        m_operations.terminate();
        return answered({});
    }
    if (method == mac_method::pickFiles) return pickFiles(args);
    if (method == mac_method::pickFolder) return pickFolder(args);
    if (method == mac_method::takeHandedFiles) {
        // From now on handOver() sends new files directly instead of queueing them. The exchange
        // below empties the queue as it answers, so the same paths are not handed out twice.
        m_appListening = true;
        return answered(stringListValue(std::exchange(m_handedFiles, {})));
    }
    if (method == mac_method::reveal) {
        m_operations.reveal(stringListArgument(args, QStringLiteral("paths")).value_or(QStringList()));
        return answered({});
    }
    if (method == mac_method::openPath) return openPath(args);
    if (method == mac_method::setMenuState) {
        // Only stores the state; the menu shows it after the next rebuildMenu(). A field left out
        // resets its part: not paired, or no recent items.
        m_paired = boolArgument(args, QStringLiteral("paired")).value_or(false);
        m_recent = recentArgument(args, QStringLiteral("recent")).value_or(QList<RecentItem>());
        return answered({});
    }
    if (method == mac_method::notify) return notify(args);
    if (method == mac_method::notificationStatus) return notificationStatus();
    if (method == mac_method::showReceivedPopup)
        return answered(m_operations.showReceivedPopup(ReceivedPopupContent::fromArguments(arguments)));
    if (method == mac_method::hideReceivedPopup) {
        m_operations.hideReceivedPopup();
        return answered({});
    }
    return notImplemented(method);
}

// The deferred answers: each waits on a completion that the operation fulfils, and the awaiting
// coroutine resumes from the event loop, never inside the operation's own call.

QCoro::Task<QVariant> AppDelegate::pickFiles(QVariantMap arguments) {
    Completion<QVariant> answer;
    QPointer<AppDelegate> self(this);
    // Set before the panel opens, because the panel can take the focus from the window and
    // hideIfAllowed() would then hide it.
    m_panelOpen = true;
    // The callback holds its own copy of the completion and a guarded pointer. If this object is
    // gone by then, the flag is left alone but the caller still gets an answer.
    auto done = [self, answer](QStringList paths) mutable {
        if (self) self->m_panelOpen = false;
        answer.complete(stringListValue(paths));
    };
    m_operations.pickFiles(stringArgument(arguments, QStringLiteral("message")), std::move(done));
    QVariant value = co_await answer;
    co_return value;
}

QCoro::Task<QVariant> AppDelegate::pickFolder(QVariantMap arguments) {
    Completion<QVariant> answer;
    QPointer<AppDelegate> self(this);
    m_panelOpen = true;
    auto done = [self, answer](std::optional<QString> folder) mutable {
        if (self) self->m_panelOpen = false;
        // No folder is answered with a null value, not an empty string.
        answer.complete(folder ? QVariant(*folder) : QVariant());
    };
    m_operations.pickFolder(stringArgument(arguments, QStringLiteral("message")),
                            stringArgument(arguments, QStringLiteral("start")), std::move(done));
    QVariant value = co_await answer;
    co_return value;
}

QCoro::Task<QVariant> AppDelegate::openPath(QVariantMap arguments) {
    const QString path = stringArgument(arguments, QStringLiteral("path")).value_or(QString());
    // A missing or empty path is answered with false, and the operation is not called.
    if (path.isEmpty()) co_return QVariant(false);
    Completion<QVariant> answer;
    auto done = [answer](bool opened) mutable { answer.complete(QVariant(opened)); };
    m_operations.openPath(path, std::move(done));
    QVariant value = co_await answer;
    co_return value;
}

QCoro::Task<QVariant> AppDelegate::notify(QVariantMap arguments) {
    NotificationRequest request;
    const auto id = stringArgument(arguments, QStringLiteral("id"));
    // A made-up id stays on this side: the answer carries only the status text.
    request.id = id ? *id : newUuidText();
    request.title = stringArgument(arguments, QStringLiteral("title")).value_or(QStringLiteral("zuvo"));
    request.body = stringArgument(arguments, QStringLiteral("body")).value_or(QString());
    request.paths = stringListArgument(arguments, QStringLiteral("paths")).value_or(QStringList());
    Completion<QVariant> answer;
    auto done = [answer](QString status) mutable { answer.complete(QVariant(status)); };
    m_operations.notify(request, std::move(done));
    QVariant value = co_await answer;
    co_return value;
}

QCoro::Task<QVariant> AppDelegate::notificationStatus() {
    Completion<QVariant> answer;
    auto done = [answer](QString status) mutable { answer.complete(QVariant(status)); };
    m_operations.notificationStatus(std::move(done));
    QVariant value = co_await answer;
    co_return value;
}

void AppDelegate::showWindow() {
    if (!m_operations.hasMainWindow()) return;
    // Read before the window is presented, since that changes the result. Only a change from
    // hidden to visible is reported; showing a visible window just positions and presents it
    // again.
    const bool wasVisible = m_operations.isWindowVisible();
    m_operations.positionWindow();
    m_operations.presentWindow();
    if (!wasVisible) sendToApp(mac_method::windowShown);
}

// A click meant to close the window can also take its focus and hide it first, and the toggle
// would then open it again. The guard ignores a toggle that comes too soon after a hide: with a
// guard of 300 and a hide at 1,000, a toggle at 1,299 does nothing and one at 1,300 shows the
// window. The smallest integer means no hide yet, and it is tested first because subtracting it
// would overflow.
void AppDelegate::toggleWindow() {
    if (!m_operations.hasMainWindow()) return;
    if (m_operations.isWindowVisible()) {
        hideWindow();
        return;
    }
    // Exactly the guard or more shows it.
    if (m_lastHide != std::numeric_limits<std::int64_t>::min() &&
        m_timers->now() - m_lastHide < m_timing.toggleGuard.count())
        return;
    showWindow();
}

void AppDelegate::hideIfAllowed() {
    // These checks apply only to hiding by a click outside or lost focus. The application's own
    // hide call and the toggle go straight to hideWindow().
    if (!m_operations.hasMainWindow() || !m_operations.isWindowVisible()) return;
    // The status menu takes the pointer and the keys while it is open: that is no reason to hide.
    if (m_keepOpen || m_panelOpen || m_operations.hasModalWindow() || m_statusMenu->isVisible()) return;
    hideWindow();
}

void AppDelegate::outsideClick() {
    if (m_operations.isWindowVisible()) hideIfAllowed();
}

void AppDelegate::focusLost(bool leftButtonHeld) {
    // With the button held, as during a drag, losing the focus does not hide the window.
    if (leftButtonHeld) return;
    hideIfAllowed();
}

void AppDelegate::hideWindow() {
    // A window that is already hidden returns here, so the application gets no second message and
    // the toggle guard does not start again.
    if (!m_operations.hasMainWindow() || !m_operations.isWindowVisible()) return;
    m_operations.orderOutWindow();
    m_lastHide = m_timers->now();
    sendToApp(mac_method::windowHidden);
}

void AppDelegate::showFromOtherInstance() {
    showWindow();
}

void AppDelegate::didWake() {
    sendToApp(mac_method::didWake);
}

// Shows the window first, then sends the paths or queues them. They are queued while the
// application has not yet asked for files, or when there was nothing to send through. Queued paths
// from several calls end up in one list, in order and without their source.
void AppDelegate::handOver(const QStringList& paths, const QString& source) {
    if (paths.isEmpty()) return;
    showWindow();
    if (m_appListening) {
        const QVariantMap arguments{{QStringLiteral("paths"), stringListValue(paths)},
                                    {QStringLiteral("source"), source}};
        if (sendToApp(mac_method::statusDrop, arguments)) return;
    }
    m_handedFiles << paths;
}

void AppDelegate::sendFiles(const QStringList& paths) {
    if (paths.isEmpty()) {
        hostLog(QString::fromLatin1(kNoFiles));
        return;
    }
    handOver(paths, QStringLiteral("service"));
}

void AppDelegate::rebuildMenu() {
    QMenu& menu = *m_statusMenu;
    // Clearing also deletes the old actions with their connections, so rebuilding does not make a
    // click act twice.
    menu.clear();
    QPointer<AppDelegate> self(this);
    menu.addAction(QStringLiteral("Open zuvo"), this, &AppDelegate::menuOpen);
    QAction* send = menu.addAction(QStringLiteral("Send files\u2026"));
    send->setEnabled(m_paired);
    // Without pairing the entry stays visible but is disabled and not connected.
    if (m_paired) connect(send, &QAction::triggered, this, &AppDelegate::menuSend);
    if (!m_recent.isEmpty()) {
        menu.addSeparator();
        // A disabled action that serves as the heading of the list.
        menu.addAction(QStringLiteral("Recently received"))->setEnabled(false);
        // At most five entries: of seven recent items the first five are shown, and a shorter list
        // is shown whole.
        for (const RecentItem& entry : m_recent.mid(0, 5)) {
            const auto path = entry.contains(QStringLiteral("path"))
                                  ? std::optional<QString>(entry.value(QStringLiteral("path")))
                                  : std::nullopt;
            QAction* item = menu.addAction(entry.value(QStringLiteral("title")));
            item->setToolTip(QStringLiteral("Show in Finder"));
            // The path is captured by value, because setMenuState can replace the recent items
            // while this menu still exists.
            connect(item, &QAction::triggered, this, [self, path] {
                if (self) self->menuReveal(path);
            });
        }
    }
    menu.addSeparator();
    QAction* quit = menu.addAction(QStringLiteral("Quit zuvo"), this, &AppDelegate::menuQuit);
    // The event filter compares key presses with this shortcut. On macOS, Qt maps CTRL to the
    // Command key by default.
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
}

void AppDelegate::menuOpen() {
    showWindow();
}

void AppDelegate::menuSend() {
    sendToApp(mac_method::menuSendFiles);
}

void AppDelegate::menuReveal(const std::optional<QString>& path) {
    // An entry without a path still appears in the menu, but choosing it does nothing.
    if (path && !path->isEmpty()) m_operations.reveal({*path});
}

void AppDelegate::menuQuit() {
    requestQuit();
}

// Asks the application to finish its work, then terminates on its reply or when the wait runs out.
void AppDelegate::requestQuit() {
    // Shared by the answer and the fallback: whichever comes first ends the program, the other nothing.
    auto done = std::make_shared<bool>(false);
    QPointer<AppDelegate> self(this);
    auto terminateOnce = [self, done] {
        // The timer may fire after this object is gone, so the pointer is tested as well as the
        // flag.
        if (*done || !self) return;
        *done = true;
        self->m_operations.terminate();
    };
    // The whole exit, the handshake and the teardown after it, stays within the bound.
    m_operations.endProcessWithin(m_timing.quitFallback);
    auto reply = sendToApp(mac_method::quitRequested);
    // Nobody was there to ask, so waiting would only delay the exit.
    if (!reply) {
        terminateOnce();
        return;
    }
    // The content of the reply does not matter; its arrival is enough.
    reply->then([terminateOnce](const ChannelReply&) { terminateOnce(); });
    // The wait is shorter than the whole bound by the time the teardown needs. With a bound of 5
    // seconds and a teardown of 1, it ends after 4. The bound must therefore be the larger of the
    // two.
    m_quitFallbacks.push_back(m_timers->start(m_timing.quitFallback - m_timing.quitTeardown, terminateOnce));
}

std::optional<Completion<ChannelReply>> AppDelegate::sendToApp(const QString& method,
                                                               const QVariantMap& arguments) {
    // An empty result means that nothing was sent. handOver() then queues the files and
    // requestQuit() ends at once; the other callers ignore it.
    if (!m_operations.hasMainWindow() || !m_channel) return std::nullopt;
    // Calls without arguments carry null, as the application side's own calls do.
    return m_channel->send(method, arguments.isEmpty() ? QVariant() : QVariant(arguments));
}

} // namespace zuvo::host
