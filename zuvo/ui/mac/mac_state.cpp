#include "zuvo/ui/mac/mac_state.h"

#include <algorithm>

#include "zuvo/app/log.h"
#include "zuvo/app/messages.h"

namespace zuvo {

namespace {

// Disconnects the node and completes `done`, whatever happens. The node is used only before the first
// wait (the task starts at once), while the caller still holds it.
QCoro::Task<void> disconnectNode(ZuvoNode* node, Completion<bool> done) {
    try {
        if (node) {
            auto task = node->disconnect();
            co_await std::move(task);
        }
    } catch (const std::exception& e) {
        qCWarning(lcApp).noquote() << "disconnect on quit failed:" << e.what();
    }
    done.complete(true);
}

// Awaits a side-effect call and drops its failure.
QCoro::Task<void> ignoringErrors(QCoro::Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

} // namespace

MacUi::MacUi(MacBridge& bridge, ZuvoController& controller, LaunchAgent* agent,
             std::function<void()> showHome, NoticeFn notice, MacTiming timing, QObject* parent)
    : QObject(parent), m_bridge(bridge), m_controller(controller), m_agent(agent),
      m_notice(std::move(notice)), m_showHome(std::move(showHome)), m_timing(timing) {
    QPointer<MacUi> self(this);
    m_subscriptions.push_back(controller.received().listen([self](const ReceivedItem& item) {
        if (self) self->batchReceived(item);
    }));
    m_subscriptions.push_back(controller.notices().listen([self](const ZuvoNotice& n) {
        if (self && self->m_notice) self->m_notice(n.text, n.error);
    }));
    // The offer dialog itself is opened by the window's offer queue; here the window comes up.
    m_subscriptions.push_back(controller.offers().listen([self](const std::shared_ptr<IncomingOffer>&) {
        if (self) self->fireAndForget(self->m_bridge.showWindow(), "showWindow");
    }));
    m_subscriptions.push_back(controller.missedOffers().listen([self](const MissedOffer& record) {
        if (!self) return;
        self->m_missed.insert(self->m_missed.begin(), std::make_shared<MissedOffer>(record));
        if (int(self->m_missed.size()) > kMaxMissed) self->m_missed.pop_back();
        self->notify();
    }));
    m_menuListener = connect(&controller, &ZuvoController::changed, this, &MacUi::syncMenu);
    m_keepOpenListener = connect(&controller, &ZuvoController::changed, this, &MacUi::syncKeepOpen);
    bridge.attach(this);
    spawn(askWindowVisible(), "window visibility query");
    spawn(takeHandedFiles(), "handed-over files");
    syncMenu();
    refreshReceiveFolder();
    // The stored popup setting is read by the received-popup handling; until then the default holds.
    m_popupSettingLoaded.complete(true);
}

MacUi::~MacUi() {
    dispose();
}

QString MacUi::tileKey(const QString& deviceId) {
    for (const auto& [id, key] : m_tileKeys)
        if (id == deviceId) return key;
    QString key = QStringLiteral("tile:") + deviceId;
    m_tileKeys.emplace_back(deviceId, key);
    return key;
}

void MacUi::setTileItem(const QString& key, QQuickItem* item) {
    if (item)
        m_tileItems.insert(key, item);
    else
        m_tileItems.remove(key);
}

void MacUi::notify() {
    if (!m_disposed) Q_EMIT changed();
}

void MacUi::fireAndForget(QCoro::Task<void> task, const char* what) {
    spawn(ignoringErrors(std::move(task)), what);
}

QCoro::Task<void> MacUi::askWindowVisible() {
    QPointer<MacUi> self(this);
    bool visible = false;
    try {
        auto task = m_bridge.isWindowVisible();
        visible = co_await std::move(task);
    } catch (const std::exception& e) {
        qCInfo(lcApp).noquote() << "window visibility unknown:" << e.what();
        co_return;
    }
    // A "windowShown" that arrived while the answer was on its way already did the work.
    if (!self || !visible || self->m_bridge.windowVisible()) co_return;
    self->m_bridge.setWindowVisible(true);
    self->onWindowShown();
}

QCoro::Task<void> MacUi::takeHandedFiles() {
    QPointer<MacUi> self(this);
    QStringList paths;
    try {
        auto task = m_bridge.takeHandedFiles();
        paths = co_await std::move(task);
    } catch (const std::exception& e) {
        qCInfo(lcApp).noquote() << "handed-over files unknown:" << e.what();
        co_return;
    }
    if (!self || paths.isEmpty()) co_return;
    auto staging = self->stage(paths);
    co_await std::move(staging);
}

void MacUi::onWindowShown() {
    m_controller.connectWhenAllowed();
    refreshReceiveFolder();
    fireAndForget(m_bridge.hideReceivedPopup(), "hideReceivedPopup");
    notify();
}

void MacUi::onWindowHidden() {
    // Files staged but not sent are forgotten when the window goes away.
    m_staged.reset();
    onDragExit();
}

void MacUi::onDidWake() {
    m_controller.connectWhenAllowed();
}

QCoro::Task<void> MacUi::onQuitRequested() {
    Completion<bool> done;
    ZuvoNode* node = m_controller.hasNode() ? &m_controller.node() : nullptr;
    spawn(disconnectNode(node, done), "disconnect on quit");
    auto waiting = waitWithin(done, m_timing.quitLimit);
    co_await std::move(waiting);
}

QCoro::Task<void> MacUi::quit() {
    QPointer<MacUi> self(this);
    auto quitting = onQuitRequested();
    co_await std::move(quitting);
    if (!self) co_return;
    auto task = self->m_bridge.quit();
    co_await std::move(task);
}

QCoro::Task<void> MacUi::sayInWindow(QString text) {
    QPointer<MacUi> self(this);
    if (!m_bridge.windowVisible()) {
        auto showing = ignoringErrors(m_bridge.showWindow());
        co_await std::move(showing);
    }
    if (self && self->m_notice) self->m_notice(text, true);
}

void MacUi::syncMenu() {
    std::vector<MenuItem> items;
    const auto& history = m_controller.history();
    for (std::size_t i = 0; i < history.size() && i < 5; ++i) {
        const auto& item = history[i];
        QString title = item.name;
        if (item.files) title += QStringLiteral(", ") + fileCountWord(*item.files);
        title += QStringLiteral(", from ") + item.from;
        items.push_back({item.target, title});
    }
    const bool paired = m_controller.hasNode() && m_controller.paired();
    QStringList paths;
    for (const auto& item : items)
        paths << item.path;
    const QString signature =
        (paired ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral("|") + paths.join(u'|');
    if (signature == m_menuSignature) return;
    m_menuSignature = signature;
    fireAndForget(m_bridge.setMenuState(paired, std::move(items)), "setMenuState");
}

void MacUi::syncKeepOpen() {
    const bool keep = !m_controller.openOffers().empty();
    if (keep == m_keepOpen || m_disposed) return;
    m_keepOpen = keep;
    fireAndForget(m_bridge.setKeepOpen(keep), "setKeepOpen");
}

void MacUi::dismissMissed(const std::shared_ptr<MissedOffer>& offer) {
    const auto it = std::find(m_missed.begin(), m_missed.end(), offer);
    if (it == m_missed.end()) return;
    m_missed.erase(it);
    notify();
}

void MacUi::onReceivedPopupOpen(const QString& id) {
    // Only batches that were offered in a popup can be acted on.
    const auto it = std::find_if(m_pendingPopups.begin(), m_pendingPopups.end(),
                                 [&](const auto& entry) { return entry.first == id; });
    if (it == m_pendingPopups.end()) return;
}

void MacUi::onReceivedPopupReveal(const QString& id) {
    const auto it = std::find_if(m_pendingPopups.begin(), m_pendingPopups.end(),
                                 [&](const auto& entry) { return entry.first == id; });
    if (it == m_pendingPopups.end()) return;
}

void MacUi::dispose() {
    if (m_disposed) return;
    m_disposed = true;
    disconnect(m_menuListener);
    disconnect(m_keepOpenListener);
    for (auto& s : m_subscriptions)
        s.cancel();
    m_subscriptions.clear();
}

} // namespace zuvo
