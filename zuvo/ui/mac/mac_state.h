#pragma once

// The state of the Mac shell, one per run: files staged for a device, the drag over the window,
// missed offers, what the status menu and the keep-open flag were last told, and the place where the
// host's events become actions of the controller and the controller's changes reach the host.

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QHash>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QStringList>

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "zuvo/app/chosen_folder.h"
#include "zuvo/app/controller.h"
#include "zuvo/ui/mac/bridge.h"
#include "zuvo/ui/mac/drop.h"
#include "zuvo/ui/mac/received_batch.h"
#include "zuvo_core/src/timers.h"

namespace zuvo {

// The login item's operations; the Mac shell state only holds one when the program runs from a bundle.
class LaunchAgent;

// How long the Mac shell waits on its own.
struct MacTiming {
    // Quitting waits at most this long for the node to disconnect.
    Millis quitLimit = std::chrono::seconds(2);
    // A transfer's received items form one batch until none arrived for this long.
    Millis batchDelay = std::chrono::milliseconds(150);
    // Files handed over by the desktop form one set until none came for this long: a file manager
    // hands a mixed selection over in parts (its folders, then its files) a moment apart.
    Millis handOverGroup = std::chrono::seconds(1);
    // Where the batch waits run; tests give timers that follow a clock they move.
    std::shared_ptr<TimerSource> timers = qtTimers();
};

class MacUi : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the shell state is made by the root")
public:
    // At most this many missed offers are kept, newest first.
    static constexpr int kMaxMissed = 10;
    // At most this many batches offered in a popup are kept for the popup's buttons.
    static constexpr int kMaxPendingPopups = 5;
    using PendingPopups = std::vector<std::pair<QString, std::vector<ReceivedItem>>>;

    using NoticeFn = std::function<void(const QString& text, bool error)>;

    MacUi(MacBridge& bridge, ZuvoController& controller, LaunchAgent* agent, std::function<void()> showHome,
          NoticeFn notice, MacTiming timing = {}, QObject* parent = nullptr);
    ~MacUi() override;

    // ---- Fields the pages read ----
    ZuvoController& controller() const { return m_controller; }
    MacBridge& bridge() const { return m_bridge; }
    LaunchAgent* agent() const { return m_agent; }
    // The window's notice callback.
    const NoticeFn& noticeFn() const { return m_notice; }
    const std::optional<QStringList>& staged() const { return m_staged; }
    const std::vector<std::shared_ptr<MissedOffer>>& missed() const { return m_missed; }
    const std::optional<QPointF>& dragPoint() const { return m_dragPoint; }
    const std::optional<QString>& hoveredId() const { return m_hoveredId; }
    const std::vector<std::pair<QString, QString>>& tileKeys() const { return m_tileKeys; }
    bool receivedPopup() const { return m_receivedPopup; }
    Completion<bool> popupSettingLoaded() const { return m_popupSettingLoaded; }
    // Oldest first.
    const PendingPopups& pendingPopups() const { return m_pendingPopups; }
    const std::optional<ReceiveFolder>& receiveFolder() const { return m_receiveFolder; }
    const QString& menuSignature() const { return m_menuSignature; }
    bool disposed() const { return m_disposed; }
    bool keepOpen() const { return m_keepOpen; }

    // ---- Device tiles ----
    // The key of the tile of a device: made on first use, the same one afterwards.
    QString tileKey(const QString& deviceId);
    // The home page tells which item carries a key once it has built the tile (none forgets it).
    void setTileItem(const QString& key, QQuickItem* item);

    // ---- Window and power events ----
    void onWindowShown();
    void onWindowHidden();
    void onDidWake();
    // Disconnects the node, waiting at most the quit limit; never fails.
    QCoro::Task<void> onQuitRequested();
    QCoro::Task<void> quit();

    // ---- Dropping, staging and sending ----
    // The device whose tile lies under a point of the window, or none.
    std::optional<DeviceEntry> deviceAt(QPointF point) const;
    void onDragUpdate(QPointF point);
    void onDragExit();
    void onDrop(QPointF point, QStringList paths);
    // Files dropped on the status icon (`source` "statusItem"), or handed over by the desktop's
    // "Send with" entries (any other source), which `handOver` takes.
    void onStatusDrop(QStringList paths, const QString& source);
    // Files handed over by the desktop: with the ones that follow within the group's wait, they are
    // added to what is staged.
    void handOver(QStringList paths);
    void onMenuSendFiles();
    // What a new set of files does to the staged ones: a drop or a pick replaces them, a hand-over adds
    // to them.
    enum class StageMode { replace, add };
    QCoro::Task<void> stage(QStringList paths, StageMode mode = StageMode::replace);
    QCoro::Task<TransferPtr> sendTo(DeviceEntry device, QStringList paths);
    QCoro::Task<void> tapDevice(DeviceEntry device);
    void clearStaged();

    // ---- Received batches ----
    // Announces a completed batch: the notice when it went elsewhere, the notification, the popup.
    void notifyBatch(const QString& transferId, const std::vector<ReceivedItem>& items);
    // Whether the item landed outside the receive folder (false while the folder is unknown).
    bool isElsewhere(const ReceivedItem& item) const;
    // Offers the batch in the popup while the window is hidden and the popup is on; a status text
    // for diagnostics ("nothing", "off", "window visible", the host's answer or "error: ...").
    QCoro::Task<QString> maybeShowReceivedPopup(QString transferId, std::vector<ReceivedItem> items);
    // The popup's buttons, for a batch it was offered; nothing for any other identifier.
    void onReceivedPopupOpen(const QString& id);
    void onReceivedPopupReveal(const QString& id);
    QCoro::Task<void> openReceived(std::vector<ReceivedItem> items);
    QCoro::Task<void> revealReceived(std::vector<ReceivedItem> items);
    QCoro::Task<void> reveal(ReceivedItem item);

    // ---- Receive folder, popup and login settings ----
    // Re-reads where received files go.
    QCoro::Task<void> refreshReceiveFolder();
    // A folder, or none for the default one; only when the user may choose the folder.
    QCoro::Task<void> setReceiveFolder(std::optional<QString> path);
    // Asks the host for a folder, then sets it.
    QCoro::Task<void> chooseReceiveFolder();
    // Takes effect at once and for the run, even when storing fails.
    QCoro::Task<void> setReceivedPopup(bool on);
    // Whether the program starts at login: the login item's file exists.
    bool launchAtLogin() const;
    QCoro::Task<void> setLaunchAtLogin(bool on);

    // ---- Missed offers ----
    void dismissMissed(const std::shared_ptr<MissedOffer>& offer);

    // Shows a sentence about an action taken outside the window, bringing the window up first.
    QCoro::Task<void> sayInWindow(QString text);

    // Ends the instance: no more notifications, no more menu or keep-open updates. The channel's
    // handler stays installed.
    void dispose();

Q_SIGNALS:
    // Something the pages show has changed; never after `dispose`.
    void changed();

private:
    void notify();
    void syncMenu();
    void syncKeepOpen();
    // Side-effect calls on the host: their failures change nothing.
    void fireAndForget(QCoro::Task<void> task, const char* what);
    QCoro::Task<void> askWindowVisible();
    QCoro::Task<void> takeHandedFiles();
    QCoro::Task<void> menuSendFiles();
    QCoro::Task<void> loadPopupSetting();

    MacBridge& m_bridge;
    ZuvoController& m_controller;
    LaunchAgent* m_agent;
    NoticeFn m_notice;
    std::function<void()> m_showHome;
    MacTiming m_timing;
    std::unique_ptr<ReceivedBatcher> m_batcher;
    std::vector<Subscription> m_subscriptions;
    std::optional<QStringList> m_staged;
    // Handed-over files waiting for the group's wait to end, and that wait.
    QStringList m_handedOver;
    Subscription m_handOverWait;
    std::vector<std::shared_ptr<MissedOffer>> m_missed;
    std::optional<QPointF> m_dragPoint;
    std::optional<QString> m_hoveredId;
    std::vector<std::pair<QString, QString>> m_tileKeys;
    QHash<QString, QPointer<QQuickItem>> m_tileItems;
    bool m_receivedPopup = true;
    Completion<bool> m_popupSettingLoaded;
    PendingPopups m_pendingPopups;
    std::optional<ReceiveFolder> m_receiveFolder;
    QString m_menuSignature;
    bool m_disposed = false;
    bool m_keepOpen = false;
    QMetaObject::Connection m_menuListener;
    QMetaObject::Connection m_keepOpenListener;
};

} // namespace zuvo
