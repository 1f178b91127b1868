#pragma once

// The host program's delegate: the host's side of the Mac channel (the dispatcher of the application
// side's calls, the one helper through which the host calls the application side, the hand-over queue
// and the quit handshake) and the few flags the host keeps for itself.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <QMenu>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include "host/channel_args.h"
#include "host/host_operations.h"
#include "host/host_timing.h"
#include "zuvo/ui/mac/channel.h"
#include "zuvo_core/src/timers.h"

namespace zuvo::host {

// What a hand-over without files says.
inline constexpr const char* kNoFiles = "zuvo did not get any files.";

class AppDelegate : public QObject {
    Q_OBJECT
public:
    // `channel` is the host's end of the channel, or none; `operations` outlives the delegate.
    AppDelegate(HostOperations& operations, MacChannelEndPtr channel, HostTiming timing = {},
                std::shared_ptr<TimerSource> timers = qtTimers(), QObject* parent = nullptr);
    ~AppDelegate() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    // Installs `handle` as the channel's call handler, holding the delegate weakly; nothing without a
    // main window or a channel.
    void installHandler();

    // Answers one call of the application side. Never fails for its arguments: each one that is
    // missing or of another kind takes its default. An unknown method throws ChannelNotImplemented.
    QCoro::Task<QVariant> handle(QString method, QVariant arguments);

    // ---- The window ----
    // Brings the window to the front; tells the application side `windowShown` when it was hidden.
    void showWindow();
    // Takes a visible window off the screen, notes the time and tells the application `windowHidden`.
    void hideWindow();
    // Hides a visible window; shows a hidden one unless it was hidden less than the toggle guard ago
    // (the click on the status icon that hid it). The status icon's left click.
    void toggleWindow();
    // Hides the window unless something holds it open: keep-open, an open file panel, a sheet or a
    // modal window.
    void hideIfAllowed();
    // A click elsewhere on the display (not on one of our windows): hides a visible window if allowed.
    void outsideClick();
    // The window or the program lost the focus; nothing while the left button is held (a drag).
    void focusLost(bool leftButtonHeld);
    // The second instance's request to show the window.
    void showFromOtherInstance();
    // The system woke from sleep.
    void didWake();

    // ---- Hand-over and quitting ----
    // Shows the window and gives `paths` to the application side, or queues them while it does not
    // listen yet. `source` is "statusItem" or "service". An empty list does nothing.
    void handOver(const QStringList& paths, const QString& source);
    // Asks the application side to wind down, then ends the program on its first answer of any kind
    // or, without one, in time for its teardown to end within the quit fallback, once; the process
    // ends at the fallback whatever happens. Without a window or channel it ends the program at once.
    void requestQuit();

    // The desktop's "Send with" entry handed over `paths`; none is refused with the message it logs.
    void sendFiles(const QStringList& paths);

    // ---- The status menu ----
    // Refills the menu from `paired` and `recent`; runs before every pop-up. Each recent item is bound
    // to its entry's path as it is now, so an update while the menu is open cannot change what the
    // item reveals.
    void rebuildMenu();
    QMenu& statusMenu() { return *m_statusMenu; }
    void menuOpen();
    void menuSend();
    // Reveals the path the chosen item was built with; nothing for an entry without one.
    void menuReveal(const std::optional<QString>& path);
    void menuQuit();

    // Calls `method` on the application side, unless there is no main window or no channel (then none).
    std::optional<Completion<ChannelReply>> sendToApp(const QString& method,
                                                      const QVariantMap& arguments = {});

    // ---- State ----
    bool keepOpen() const { return m_keepOpen; }
    bool paired() const { return m_paired; }
    const QList<RecentItem>& recent() const { return m_recent; }
    const QStringList& handedFiles() const { return m_handedFiles; }
    bool appListening() const { return m_appListening; }
    bool panelOpen() const { return m_panelOpen; }
    // When the window was last hidden, in the timers' clock; the distant past before the first hide.
    std::int64_t lastHide() const { return m_lastHide; }

    const HostTiming& timing() const { return m_timing; }
    TimerSource& timers() const { return *m_timers; }
    HostOperations& operations() const { return m_operations; }
    const MacChannelEndPtr& channel() const { return m_channel; }

private:
    QCoro::Task<QVariant> pickFiles(QVariantMap arguments);
    QCoro::Task<QVariant> pickFolder(QVariantMap arguments);
    QCoro::Task<QVariant> openPath(QVariantMap arguments);
    QCoro::Task<QVariant> notify(QVariantMap arguments);
    QCoro::Task<QVariant> notificationStatus();

    HostOperations& m_operations;
    MacChannelEndPtr m_channel;
    HostTiming m_timing;
    std::shared_ptr<TimerSource> m_timers;

    bool m_keepOpen = false;
    bool m_paired = false;
    QList<RecentItem> m_recent;
    QStringList m_handedFiles;
    bool m_appListening = false;
    bool m_panelOpen = false;
    std::int64_t m_lastHide = std::numeric_limits<std::int64_t>::min();
    std::unique_ptr<QMenu> m_statusMenu;
    // The fallbacks of the quit requests made so far.
    std::vector<Subscription> m_quitFallbacks;
};

} // namespace zuvo::host
