#pragma once

// The host program's start-up, shared by `zuvo` and the host's test program: the single-instance check,
// the main window with its view, channel and drop view, the delegate with its launch steps, and then
// the application library, started by a queued call so that its first calls find the handler.

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QStringList>

#include "host/app_delegate.h"
#include "host/click_monitor.h"
#include "host/desktop_operations.h"
#include "host/host_timing.h"
#include "host/main_window.h"
#include "host/popup_controller.h"
#include "host/single_instance.h"
#include "host/status_item.h"
#include "host/wake_watcher.h"

namespace zuvo::host {

// The argument with which the login item starts the host: the window then stays hidden.
inline constexpr const char* kLoginArgument = "--login";

// "--send PATH...": the desktop's "Send with" entry hands files over.
inline constexpr const char* kSendArgument = "--send";
// The notification of a start at login on a desktop without a tray, where no status icon shows that
// zuvo runs and nothing else would.
inline constexpr const char* kRunningTitle = "zuvo is running";
inline constexpr const char* kRunningBody =
    "This desktop shows no status icons. Open zuvo from your applications to see its window.";

// Whether an X display can be opened; when not, the one sentence that says so (the window, the status
// icon and the panels all need one, and Qt's own failure is an abort).
std::optional<QString> missingDisplay();

// The paths after "--send", made absolute against the current folder; none without "--send".
std::optional<QStringList> sendArguments(const QStringList& arguments);

// A start on a machine without a display (`missing` says why there is none): the window, the status
// icon and the panels cannot be shown here, but a running host can take this start's request, its files
// or the showing of its own window. Hands the request over when a host runs, and says `missing`
// otherwise (or when this start would be a host of its own, with a state folder of its own). The exit
// status.
int handOverWithoutDisplay(const QStringList& arguments, const QString& missing);

// Shows on the display that the program could not start, and why (`message`, the start-up error's
// whole text, which names the folder, file or setting and the reason): started from a menu, a file
// manager or at login, nobody reads the log. `waitForIt` keeps the dialog until the person closes it
// (the process ends after it); otherwise it stays beside the running program.
void showStartFailure(const QString& message, bool waitForIt);

struct HostOptions {
    // The process's arguments.
    QStringList arguments;
    // Starts the application library in the view, with the application's end of the channel.
    std::function<void(QQuickView& view, MacChannelEndPtr appChannel)> startApplication;
    HostTiming timing;
    std::shared_ptr<TimerSource> timers = qtTimers();
};

class HostProgram : public QObject {
    Q_OBJECT
public:
    explicit HostProgram(HostOptions options, QObject* parent = nullptr);
    ~HostProgram() override;

    // Runs the start-up. Gives the exit status when the process ends here (another host runs and was
    // asked to show its window), or none when the host runs on.
    std::optional<int> start();

    MainWindow* window() const { return m_window.get(); }
    AppDelegate* delegate() const { return m_delegate.get(); }
    SingleInstance* instance() const { return m_instance.get(); }
    StatusItem* statusItem() const { return m_statusItem.get(); }
    ReceivedPopupController* popup() const { return m_popup.get(); }
    GlobalClickMonitor* clickMonitor() const { return m_clickMonitor.get(); }

private:
    void applicationDidFinishLaunching();
    void watchEngine();
    void setUpStatusItem();
    void setUpPopup();
    void startOutsideClickMonitor();
    // After a start at login: tells the person that zuvo runs when no tray came to show its icon.
    void tellRunningWithoutTray();
    // Whether the pointer is over one of our own visible windows or the status icon.
    bool pointerOverOurWindows() const;

    HostOptions m_options;
    std::unique_ptr<SingleInstance> m_instance;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<DesktopOperations> m_operations;
    std::unique_ptr<AppDelegate> m_delegate;
    std::unique_ptr<WakeWatcher> m_wake;
    std::unique_ptr<StatusItem> m_statusItem;
    std::unique_ptr<ReceivedPopupController> m_popup;
    std::unique_ptr<GlobalClickMonitor> m_clickMonitor;
    Subscription m_launchShow;
    Subscription m_trayCheck;
    bool m_engineReported = false;
};

} // namespace zuvo::host
