/*
 * Wires the controller to the host window, the menu and the popup for the life of one MacUi.
 * Construction subscribes to the controller, attaches to the bridge and starts the first queries
 * as separate tasks. Received items pass through the batcher to notifyBatch, which raises the
 * notification and may offer the popup; the popup's buttons come back with the transfer's
 * identifier and find their items among the pending batches. Coroutines that touch the object
 * after a wait test a QPointer to it first, since it may be destroyed meanwhile. dispose ends the
 * subscriptions and silences changed.
 */
#include "zuvo/ui/mac/mac_state.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>

#include "zuvo/app/log.h"
#include "zuvo/app/messages.h"
#include "zuvo/ui/mac/launch_agent.h"
#include "zuvo/ui/mac/received_popup.h"
#include "zuvo_core/src/errors.h"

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
    // Reached with no node and after a caught failure too, so onQuitRequested does not sit out its
    // limit for a disconnect that has already ended.
    done.complete(true);
}

// Awaits a side-effect call and drops its answer and its failure.
template <typename T> QCoro::Task<void> ignoringErrors(QCoro::Task<T> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

} // namespace

MacUi::MacUi(MacBridge& bridge, ZuvoController& controller, LaunchAgent* agent,
             std::function<void()> showHome, NoticeFn notice, MacTiming timing, QObject* parent)
    : QObject(parent), m_bridge(bridge), m_controller(controller), m_agent(agent),
      m_notice(std::move(notice)), m_showHome(std::move(showHome)), m_timing(std::move(timing)) {
    // Tested by the listeners below, so that an event delivered after this object is gone does
    // nothing.
    QPointer<MacUi> self(this);
    // Made before the received listener, which adds to it. The batcher belongs to this object, so
    // its callback can use `this` directly.
    m_batcher = std::make_unique<ReceivedBatcher>(
        [this](const QString& transferId, const std::vector<ReceivedItem>& items) {
            notifyBatch(transferId, items);
        },
        m_timing.timers, m_timing.batchDelay);
    m_subscriptions.push_back(controller.received().listen([self](const ReceivedItem& item) {
        if (self) self->m_batcher->add(item);
    }));
    m_subscriptions.push_back(controller.notices().listen([self](const ZuvoNotice& n) {
        if (self && self->m_notice) self->m_notice(n.text, n.error);
    }));
    // The offer dialog itself is opened by the window's offer queue; here the window comes up.
    m_subscriptions.push_back(controller.offers().listen([self](const std::shared_ptr<IncomingOffer>&) {
        if (self) self->fireAndForget(self->m_bridge.showWindow(), "showWindow");
    }));
    // Inserting at the front keeps the newest first: with 10 records held, an eleventh makes 11
    // and the oldest, at the back, is dropped. Each record gets its own shared pointer, which
    // dismissMissed uses as its identity.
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
    // The listener runs at the next change, so the first menu state is sent from here. The stored
    // signature starts empty while a built one contains at least "false|", so this first call is
    // never skipped.
    syncMenu();
    spawn(refreshReceiveFolder(), "receive folder");
    // A login item left over from a program that has moved since is pointed at this one.
    if (m_agent) spawn(ignoringErrors(m_agent->repair()), "login item repair");
    spawn(loadPopupSetting(), "popup setting");
}

QCoro::Task<void> MacUi::loadPopupSetting() {
    QPointer<MacUi> self(this);
    auto storage = m_controller.environment().storage;
    // Stands when there is no storage to read: the popup is then on.
    bool on = true;
    if (storage) {
        auto reading = ReceivedPopupSetting::read(*storage);
        on = co_await std::move(reading);
    }
    if (!self) co_return;
    self->m_receivedPopup = on;
    self->notify();
    // Releases the batches that maybeShowReceivedPopup holds back. The value is set before this,
    // so they see the stored choice and not the initial one.
    self->m_popupSettingLoaded.complete(true);
}

MacUi::~MacUi() {
    dispose();
}

// Pairs stay in the order of first use, and a device "a1" gets the key "tile:a1".
QString MacUi::tileKey(const QString& deviceId) {
    for (const auto& [id, key] : m_tileKeys)
        if (id == deviceId) return key;
    QString key = QStringLiteral("tile:") + deviceId;
    m_tileKeys.emplace_back(deviceId, key);
    return key;
}

// The map holds QPointers, so an item destroyed without a call here reads as null, although its
// key stays in the map.
void MacUi::setTileItem(const QString& key, QQuickItem* item) {
    if (item)
        m_tileItems.insert(key, item);
    else
        m_tileItems.remove(key);
}

// Tasks already under way can still resume between dispose and destruction; the flag keeps them
// from emitting.
void MacUi::notify() {
    if (!m_disposed) Q_EMIT changed();
}

void MacUi::fireAndForget(QCoro::Task<void> task, const char* what) {
    spawn(ignoringErrors(std::move(task)), what);
}

// Covers a window that was already visible when this object was made. A failed query leaves the
// visibility as it was.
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
    // onWindowShown does not set the bridge's flag itself, so it is set first; sayInWindow and
    // maybeShowReceivedPopup decide by it.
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
    self->handOver(paths);
}

void MacUi::onWindowShown() {
    // The window has no reconnect control: opening it is how the user asks for the connection back.
    m_controller.reconnect();
    // The folder may have gone or come back while the window was hidden. The pages are told twice:
    // by the notify below at once, and again when this read has finished.
    spawn(refreshReceiveFolder(), "receive folder");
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

// The disconnect runs as a task of its own and this one waits for its completion. With the default
// limit of 2 s, a disconnect that takes 300 ms ends the wait after 300 ms, and one that hangs ends
// it after 2 s.
QCoro::Task<void> MacUi::onQuitRequested() {
    Completion<bool> done;
    ZuvoNode* node = m_controller.hasNode() ? &m_controller.node() : nullptr;
    spawn(disconnectNode(node, done), "disconnect on quit");
    auto waiting = waitWithin(done, m_timing.quitLimit);
    co_await std::move(waiting);
}

QCoro::Task<void> MacUi::quit() {
    QPointer<MacUi> self(this);
    // The node is disconnected, or its time is up, before the host is asked to quit.
    auto quitting = onQuitRequested();
    co_await std::move(quitting);
    if (!self) co_return;
    auto task = self->m_bridge.quit();
    co_await std::move(task);
}

// A failure to bring the window up does not stop the notice. Sentences said this way are flagged
// as errors.
QCoro::Task<void> MacUi::sayInWindow(QString text) {
    QPointer<MacUi> self(this);
    if (!m_bridge.windowVisible()) {
        auto showing = ignoringErrors(m_bridge.showWindow());
        co_await std::move(showing);
    }
    if (self && self->m_notice) self->m_notice(text, true);
}

// Runs at every change of the controller, so the host is called just when the signature differs
// from the last one. The signature holds the pairing and the paths of the first five history
// entries, such as "true|/in/a.pdf|/in/b.pdf".
void MacUi::syncMenu() {
    std::vector<MenuItem> items;
    const auto& history = m_controller.history();
    for (std::size_t i = 0; i < history.size() && i < 5; ++i) {
        const auto& item = history[i];
        // An entry without a file count reads "a.pdf, from Desk"; a count goes between the name
        // and the sender.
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

// Tells the host about the edges only: open offers going 0, 1, 2, 0 give one call with true, none
// for the second offer, and one with false. The flag starts false, so nothing is sent before the
// first offer.
void MacUi::syncKeepOpen() {
    const bool keep = !m_controller.openOffers().empty();
    if (keep == m_keepOpen || m_disposed) return;
    m_keepOpen = keep;
    fireAndForget(m_bridge.setKeepOpen(keep), "setKeepOpen");
}

// Compares pointers, not contents, so two alike records stay distinct. A record already pushed out
// by the limit is not found, and nothing is announced.
void MacUi::dismissMissed(const std::shared_ptr<MissedOffer>& offer) {
    const auto it = std::find(m_missed.begin(), m_missed.end(), offer);
    if (it == m_missed.end()) return;
    m_missed.erase(it);
    notify();
}

// ---- Received batches ----

bool MacUi::isElsewhere(const ReceivedItem& item) const {
    if (!m_receiveFolder) return false;
    // cleanPath turns "/data/in/" into "/data/in", so a trailing slash in the setting does not
    // make an item count as elsewhere.
    return directoryPart(item.target) != QDir::cleanPath(m_receiveFolder->path);
}

void MacUi::notifyBatch(const QString& transferId, const std::vector<ReceivedItem>& items) {
    if (items.empty()) return;
    const auto& first = items.front();
    // Only a folder the user chose can be missed; the default and a fixed folder are where files go.
    const bool elsewhere = m_receiveFolder && !m_receiveFolder->isDefault && !m_receiveFolder->isOverride &&
                           std::any_of(items.begin(), items.end(),
                                       [this](const ReceivedItem& item) { return isElsewhere(item); });
    // One item outside the folder is enough for the whole batch, and the place named is that of
    // the first item. Three files with the folder label "Work" and the first location "Downloads"
    // read "Work is not available, so zuvo saved 3 files in Downloads."
    if (elsewhere) {
        const QString what =
            items.size() == 1 ? first.name : QString::number(items.size()) + QStringLiteral(" files");
        if (m_notice)
            m_notice(m_receiveFolder->label + QStringLiteral(" is not available, so zuvo saved ") + what +
                         QStringLiteral(" in ") + first.location + QLatin1Char('.'),
                     true);
        spawn(refreshReceiveFolder(), "receive folder");
    }
    const QString closing = items.size() == 1 ? QStringLiteral("Click to show it in Finder.")
                                              : QStringLiteral("Click to show them in Finder.");
    const QString body =
        elsewhere ? QStringLiteral("Saved in ") + first.location + QStringLiteral(". ") + closing : closing;
    QStringList paths;
    for (const auto& item : items)
        paths << item.target;
    spawn(ignoringErrors(m_bridge.notify(transferId, receivedTitle(items), body, paths)), "notify");
    // The coroutine takes the items by value, because it waits and the reference given to this
    // method need not last that long.
    spawn(ignoringErrors(maybeShowReceivedPopup(transferId, items)), "received popup");
}

QCoro::Task<QString> MacUi::maybeShowReceivedPopup(QString transferId, std::vector<ReceivedItem> items) {
    QPointer<MacUi> self(this);
    const auto loaded = m_popupSettingLoaded;
    // A batch that completes soon after the start waits here for the stored setting, so a popup
    // switched off earlier stays off. The setting and the window are checked after the wait, as
    // both can change during it.
    co_await loaded;
    if (!self || items.empty()) co_return QStringLiteral("nothing");
    if (!self->m_receivedPopup) co_return QStringLiteral("off");
    if (self->m_bridge.windowVisible()) co_return QStringLiteral("window visible");

    // Remembered as the newest batch, so that the popup's buttons can act on it.
    auto& pending = self->m_pendingPopups;
    // A transfer that pauses longer than the batch delay gives several batches under one
    // identifier. The older entry is removed and the new one appended, so the buttons act on the
    // latest batch and the order stays oldest first.
    std::erase_if(pending, [&](const auto& entry) { return entry.first == transferId; });
    pending.emplace_back(transferId, items);
    // With five batches held, a sixth pushes out the one at the front, and that popup's buttons
    // then do nothing.
    while (int(pending.size()) > kMaxPendingPopups)
        pending.erase(pending.begin());

    try {
        auto building = receivedPopupPayload(transferId, items);
        const ReceivedPopupPayload payload = co_await std::move(building);
        if (!self) co_return QStringLiteral("nothing");
        auto showing = self->m_bridge.showReceivedPopup(payload.toMap());
        const QString status = co_await std::move(showing);
        co_return status;
    } catch (const std::exception& e) {
        co_return QStringLiteral("error: ") + QString::fromUtf8(e.what());
    }
}

// The items are copied into the task, so a batch pushed out while it runs does no harm. The entry
// stays in the list, and a second click works as well.
void MacUi::onReceivedPopupOpen(const QString& id) {
    // Only batches that were offered in a popup can be acted on.
    for (const auto& [transferId, items] : m_pendingPopups)
        if (transferId == id) return spawn(openReceived(items), "open received");
}

void MacUi::onReceivedPopupReveal(const QString& id) {
    for (const auto& [transferId, items] : m_pendingPopups)
        if (transferId == id) return spawn(revealReceived(items), "reveal received");
}

QCoro::Task<void> MacUi::openReceived(std::vector<ReceivedItem> items) {
    if (items.empty()) co_return;
    QPointer<MacUi> self(this);
    const QString target = receivedOpenTarget(items);
    // Checked at the click, since the files may have been moved or deleted after the popup was
    // shown.
    if (!QFileInfo::exists(target)) {
        auto saying = sayInWindow(receivedMissingSentence(items));
        co_await std::move(saying);
        co_return;
    }
    bool opened = false;
    try {
        auto opening = m_bridge.openPath(target);
        opened = co_await std::move(opening);
    } catch (const std::exception& e) {
        qCInfo(lcApp).noquote() << "cannot open" << target << "-" << e.what();
    }
    // An answer of false and a caught exception end alike: `opened` is still false and the user
    // gets the same sentence.
    if (!self || opened) co_return;
    auto saying = self->sayInWindow(noAppOpensSentence(QFileInfo(target).fileName()));
    co_await std::move(saying);
}

QCoro::Task<void> MacUi::revealReceived(std::vector<ReceivedItem> items) {
    if (items.empty()) co_return;
    QStringList there;
    for (const auto& item : items)
        if (QFileInfo::exists(item.target)) there << item.target;
    // Files that are gone are left out: of three with one deleted, two are revealed. The sentence
    // comes up just when none is left.
    if (there.isEmpty()) {
        auto saying = sayInWindow(receivedMissingSentence(items));
        co_await std::move(saying);
        co_return;
    }
    auto revealing = m_bridge.reveal(there);
    co_await std::move(revealing);
}

// Goes through the batch path with a single item, so a missing file gets the same sentence there.
QCoro::Task<void> MacUi::reveal(ReceivedItem item) {
    std::vector<ReceivedItem> items{std::move(item)};
    auto revealing = revealReceived(std::move(items));
    co_await std::move(revealing);
}

// ---- Receive folder, popup and login settings ----

namespace {

// Null without a delivery as well as for one of another kind. The callers use this as the test of
// whether the folder can be chosen.
ChosenFolderDelivery* chosenDelivery(const std::shared_ptr<Delivery>& delivery) {
    return dynamic_cast<ChosenFolderDelivery*>(delivery.get());
}

} // namespace

QCoro::Task<void> MacUi::refreshReceiveFolder() {
    QPointer<MacUi> self(this);
    // Held here: the description is read across waits.
    const auto delivery = m_controller.environment().delivery;
    std::optional<ReceiveFolder> folder;
    if (auto* chosen = chosenDelivery(delivery)) {
        auto describing = chosen->describe();
        folder = co_await std::move(describing);
    } else if (auto* fixed = dynamic_cast<DirectoryDelivery*>(delivery.get())) {
        folder = ReceiveFolder{fixed->directory(), fixed->label(), false, true, std::nullopt, std::nullopt};
    }
    if (!self) co_return;
    // Empty for a delivery of neither kind; isElsewhere then answers false and notifyBatch gives
    // no notice about the folder.
    self->m_receiveFolder = folder;
    self->notify();
}

QCoro::Task<void> MacUi::setReceiveFolder(std::optional<QString> path) {
    QPointer<MacUi> self(this);
    // This copy keeps the object behind `chosen` alive across the waits below.
    const auto delivery = m_controller.environment().delivery;
    auto* chosen = chosenDelivery(delivery);
    if (!chosen) co_return;
    const auto say = [self](const QString& text, bool error) {
        if (self && self->m_notice) self->m_notice(text, error);
    };
    // The folder is checked before anything is stored, so a refused one leaves the earlier setting
    // in place. No path means the default folder, which skips the check.
    if (path) {
        auto checking = checkFolder(*path);
        const auto problem = co_await std::move(checking);
        if (problem == FolderProblem::missing) {
            say(QStringLiteral("That folder is not there anymore. Choose another one."), true);
            co_return;
        }
        if (problem == FolderProblem::notWritable) {
            say(QStringLiteral("zuvo cannot save files in ") + folderLabel(*path) +
                    QStringLiteral(". Choose another folder."),
                true);
            co_return;
        }
    }
    try {
        auto storing = chosen->setChosenPath(path);
        co_await std::move(storing);
    } catch (const std::exception& e) {
        qCWarning(lcApp).noquote() << "cannot store the receive folder:" << e.what();
        say(QStringLiteral("zuvo could not save that setting."), true);
        co_return;
    }
    if (!self) co_return;
    auto refreshing = self->refreshReceiveFolder();
    co_await std::move(refreshing);
    if (!self) co_return;
    // The label comes from the refreshed description, with the default folder's label standing in
    // when there is none.
    const QString label = self->m_receiveFolder ? self->m_receiveFolder->label : chosen->fallback().label();
    say(QStringLiteral("Received files now go to ") + label + QLatin1Char('.'), false);
}

QCoro::Task<void> MacUi::chooseReceiveFolder() {
    QPointer<MacUi> self(this);
    // Tested before the picker opens, because setReceiveFolder would ignore the answer.
    if (!chosenDelivery(m_controller.environment().delivery)) co_return;
    std::optional<QString> start;
    if (m_receiveFolder) start = m_receiveFolder->path;
    std::optional<QString> picked;
    try {
        auto picking = m_bridge.pickFolder(start);
        picked = co_await std::move(picking);
    } catch (const std::exception& e) {
        // A picker that failed is the same as one the user closed.
        qCInfo(lcApp).noquote() << "folder picker failed:" << e.what();
        co_return;
    }
    if (!self || !picked) co_return;
    auto setting = self->setReceiveFolder(picked);
    co_await std::move(setting);
}

QCoro::Task<void> MacUi::setReceivedPopup(bool on) {
    QPointer<MacUi> self(this);
    m_receivedPopup = on;
    notify();
    const auto storage = m_controller.environment().storage;
    try {
        // Missing storage is reported to the user in the same way as a failed write.
        if (!storage) throw StateError(QStringLiteral("no storage"));
        auto writing = ReceivedPopupSetting::write(*storage, on);
        co_await std::move(writing);
    } catch (const std::exception& e) {
        qCWarning(lcApp).noquote() << "cannot store the popup setting:" << e.what();
        if (self && self->m_notice) self->m_notice(QStringLiteral("zuvo could not save that setting."), true);
    }
}

bool MacUi::launchAtLogin() const {
    return m_agent && m_agent->isEnabled();
}

QCoro::Task<void> MacUi::setLaunchAtLogin(bool on) {
    if (!m_agent) co_return;
    QPointer<MacUi> self(this);
    try {
        if (on) {
            auto enabling = m_agent->enable();
            co_await std::move(enabling);
        } else {
            auto disabling = m_agent->disable();
            co_await std::move(disabling);
        }
    } catch (const std::exception& e) {
        qCWarning(lcApp).noquote() << "cannot change the login item:" << e.what();
        if (self && self->m_notice)
            self->m_notice(QStringLiteral("zuvo could not change the login setting."), true);
    }
    // The switch shows the file as it is now, whatever happened.
    if (self) self->notify();
}

// The flag goes first, so notify and syncKeepOpen are already quiet while the rest is taken down.
// The destructor calls this too; after an earlier call it returns at once.
void MacUi::dispose() {
    if (m_disposed) return;
    m_disposed = true;
    disconnect(m_menuListener);
    disconnect(m_keepOpenListener);
    m_batcher->dispose();
    m_handOverWait.cancel();
    for (auto& s : m_subscriptions)
        s.cancel();
    m_subscriptions.clear();
}

} // namespace zuvo
