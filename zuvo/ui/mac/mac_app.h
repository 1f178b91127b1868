#pragma once

// The Mac shell's root: the long-lived objects of the shell (the channel's application side, the
// login item and the shell state), the window's notices, the Escape key, the offer prompts, and the
// return to the first page when the Mac leaves its group. The page stack and the snack bar are drawn
// by MacApp.qml over this state.

#include <memory>

#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "zuvo/app/controller.h"
#include "zuvo/app/delivery.h"
#include "zuvo/app/offer_queue.h"
#include "zuvo/ui/links/links_view.h"
#include "zuvo/ui/mac/bridge.h"
#include "zuvo/ui/mac/launch_agent.h"
#include "zuvo/ui/mac/mac_state.h"

namespace zuvo {

// The waits of the Mac root and its shell state; tests shorten them or move their clock.
struct MacAppTiming {
    MacTiming shell;
    // How long a notice stays in the window.
    Millis noticeDuration = std::chrono::seconds(4);
    // Where the notice's wait runs.
    std::shared_ptr<TimerSource> timers = qtTimers();
};
MacAppTiming& macAppTiming();

// What the Mac root takes from the platform, process-wide; tests replace parts.
struct MacAppPlatform {
    // Makes the login item of the running program (null: the program has none). Unset: the launch
    // agent of a bundle, else the desktop's autostart entry of the executable.
    std::function<std::unique_ptr<LaunchAgent>()> launchAgent;
    // Runs the desktop's opener on an address (the download page).
    ProcessRunner opener = systemProcessRunner();
};
MacAppPlatform& macAppPlatform();

// The root's state, which the pages reach through `MacScope.app()` (mac_scope.h).
class MacAppState : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY started)
    // The page stack (a StackView), set by the root once it exists.
    Q_PROPERTY(QQuickItem* stack READ stack WRITE setStack NOTIFY stackChanged)
    Q_PROPERTY(zuvo::MacUi* ui READ ui NOTIFY started)
    Q_PROPERTY(QString noticeText READ noticeText NOTIFY noticeChanged)
    Q_PROPERTY(bool noticeError READ noticeError NOTIFY noticeChanged)
    Q_PROPERTY(bool noticeShown READ noticeShown NOTIFY noticeChanged)
    Q_PROPERTY(bool paired READ paired NOTIFY pairedChanged)
    // The link screens' way into this shell.
    Q_PROPERTY(zuvo::LinkHost* linkHost READ linkHost NOTIFY started)
public:
    explicit MacAppState(QQuickItem* parent = nullptr);
    ~MacAppState() override;

    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);
    QQuickItem* stack() const { return m_stack; }
    void setStack(QQuickItem* stack);
    MacUi* ui() const { return m_ui.get(); }
    MacBridge* bridge() const { return m_bridge.get(); }
    LaunchAgent* agent() const { return m_agent.get(); }
    OfferQueue* offerQueue() const { return m_offerQueue.get(); }
    LinkHost* linkHost() const { return m_linkHost.get(); }
    QString noticeText() const { return m_noticeText; }
    bool noticeError() const { return m_noticeError; }
    bool noticeShown() const { return m_noticeShown; }
    bool paired() const { return m_lastPaired; }
    // Whether an offer prompt is open over the pages.
    bool offerOpen() const { return m_offerOpen; }
    // Offer prompts asked for so far.
    int offerShows() const { return m_offerShows; }

    // Shows a notice in the window, replacing the one shown; before the first frame it is tried
    // again after each of up to 10 frames.
    Q_INVOKABLE void showNotice(const QString& text, bool error = false, int wait = 0);
    // Escape: closes the pushed page, or hides the window on the first page; nothing while an offer
    // prompt is open (closing it would only bring the same offer back).
    Q_INVOKABLE void escape();
    // Back to the first page.
    Q_INVOKABLE void showHome();
    // Pushes a page of the Mac shell's module by its name, with initial properties.
    Q_INVOKABLE void push(const QString& page, const QVariantMap& properties = {});
    Q_INVOKABLE void pop();
    // The links page, directly on the first page whatever was pushed before.
    Q_INVOKABLE void openLinks();
    // Files and folders for a new link from the host's picker, then the creation page, unless the
    // picker was cancelled or the page that asked is no longer the one shown.
    QCoro::Task<void> pickLink();

Q_SIGNALS:
    void started();
    void stackChanged();
    void noticeChanged();
    void pairedChanged();
    // The root pops its stack: to the first page, or the top page only.
    void popToFirst();
    void popTop();
    void pushPage(const QString& page, const QVariantMap& properties);

protected:
    void componentComplete() override;

private:
    void start();
    void onController();
    void onFirstFrame();
    int stackDepth() const;

    QPointer<ZuvoController> m_controller;
    QPointer<QQuickItem> m_stack;
    std::unique_ptr<MacBridge> m_bridge;
    std::unique_ptr<LaunchAgent> m_agent;
    std::unique_ptr<MacUi> m_ui;
    std::unique_ptr<OfferQueue> m_offerQueue;
    std::unique_ptr<LinkHost> m_linkHost;
    MacChannelEndPtr m_hostEnd;
    bool m_lastPaired = false;
    bool m_framed = false;
    bool m_offerOpen = false;
    int m_offerShows = 0;
    QString m_noticeText;
    bool m_noticeError = false;
    bool m_noticeShown = false;
    Subscription m_noticeWait;
    QMetaObject::Connection m_frameWatch;
};

} // namespace zuvo
