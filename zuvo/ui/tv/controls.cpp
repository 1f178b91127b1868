/*
 * Carries the remote's keys, the focus and the notices between Qt and the TV's QML. Qt keys are
 * mapped by tvKeyOf(), then passed to a callback or fed to SelectHold, whose one timer and two
 * flags decide between tap and hold. TvFocusKeeper watches the window's focus item and restores a
 * lost focus after a frame, asking the newest TvPageStack whether its own page is covered.
 * TvToastsModel merges two notice streams into one slot with one timer.
 */
#include "zuvo/ui/tv/controls.h"

#include <QKeyEvent>
#include <QQuickWindow>
#include <QtQml/qqml.h>

#include "zuvo/app/widgets/qr.h"
#include "zuvo/ui/tv/file_screens.h"
#include "zuvo/ui/tv/home_screen.h"
#include "zuvo/ui/tv/offer_screen.h"
#include "zuvo/ui/tv/outgoing.h"
#include "zuvo/ui/tv/pairing_screen.h"
#include "zuvo/ui/tv/photo_viewer.h"
#include "zuvo/ui/tv/received_menu.h"
#include "zuvo/ui/tv/tv_app.h"
#include "zuvo/ui/tv/video_screen.h"

namespace zuvo {

bool isSelectKey(int qtKey) {
    return tvKeyOf(qtKey) == TvKey::select;
}

bool handleTvKey(const QKeyEvent& event, const std::function<bool(TvKey)>& onKey) {
    const auto key = tvKeyOf(event.key());
    const auto phase = tvPhaseOf(event);
    // Key-ups are refused here, so a press reaches onKey on its down and its repeats but not once
    // more on release.
    if (!key || !phase || *phase == TvKeyPhase::up) return false;
    return onKey(*key);
}

QString tvKeyName(TvKey key) {
    switch (key) {
    case TvKey::up:
        return QStringLiteral("up");
    case TvKey::down:
        return QStringLiteral("down");
    case TvKey::left:
        return QStringLiteral("left");
    case TvKey::right:
        return QStringLiteral("right");
    case TvKey::select:
        return QStringLiteral("select");
    case TvKey::contextMenu:
        return QStringLiteral("contextMenu");
    case TvKey::back:
        return QStringLiteral("back");
    case TvKey::playPause:
        return QStringLiteral("playPause");
    case TvKey::play:
        return QStringLiteral("play");
    case TvKey::pause:
        return QStringLiteral("pause");
    case TvKey::rewind:
        return QStringLiteral("rewind");
    case TvKey::fastForward:
        return QStringLiteral("fastForward");
    }
    return {};
}

bool TvKeysApi::handle(QObject* keyEvent, const QJSValue& onKey) const {
    if (!keyEvent || !onKey.isCallable()) return false;
    // Called from a press handler: a press or the keyboard's repeat of a held key.
    const auto key = tvKeyOf(keyEvent->property("key").toInt());
    if (!key) return false;
    // A callback that returns nothing yields undefined, which toBool() reads as false: the key
    // then counts as not handled.
    return onKey.call({QJSValue(tvKeyName(*key))}).toBool();
}

// --- SelectHold

SelectHold::SelectHold(QObject* parent) : QObject(parent) {
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &SelectHold::fire);
}

SelectHold::~SelectHold() {
    // Ends without a tap or a hold, whatever was pressed.
    m_timer.stop();
}

bool SelectHold::handle(TvKey key, TvKeyPhase phase) {
    if (key == TvKey::contextMenu) {
        // Cancelling first drops a select press in progress, so its later release does not tap as
        // well. The menu key's repeats and release are taken without a second hold.
        if (phase == TvKeyPhase::down) {
            cancel();
            Q_EMIT hold();
        }
        return true;
    }
    if (key != TvKey::select) return false;
    switch (phase) {
    case TvKeyPhase::down:
        m_timer.stop();
        m_down = true;
        m_fired = false;
        m_timer.start(uiTiming().selectHold);
        Q_EMIT stateChanged();
        break;
    case TvKeyPhase::repeat:
        // A remote repeats a held key before the hold time: the first repeat is a hold.
        if (m_down && !m_fired) fire();
        break;
    case TvKeyPhase::up: {
        // Read before cancel() clears both flags. A release whose press was not seen here, as when
        // the focus arrived with the key already down, finds m_down false and does not tap.
        const bool tapped = m_down && !m_fired;
        cancel();
        if (tapped) Q_EMIT tap();
        break;
    }
    }
    return true;
}

bool SelectHold::handle(const QKeyEvent& event) {
    return handleKey(event.key(), tvPhaseOf(event));
}

bool SelectHold::handlePress(int qtKey, bool autoRepeat) {
    return handleKey(qtKey, autoRepeat ? TvKeyPhase::repeat : TvKeyPhase::down);
}

bool SelectHold::handleRelease(int qtKey, bool autoRepeat) {
    // A held key that arrives as press, auto-repeat release, auto-repeat press becomes down,
    // nothing, repeat, so the hold fires on the third event if the timer has not fired it already.
    return handleKey(qtKey, autoRepeat ? std::nullopt : std::optional(TvKeyPhase::up));
}

bool SelectHold::handleKey(int qtKey, std::optional<TvKeyPhase> phase) {
    const auto key = tvKeyOf(qtKey);
    if (key != TvKey::select && key != TvKey::contextMenu) return false;
    // The release half of an auto-repeat pair belongs to the held key: taken, and nothing happens.
    if (!phase) return true;
    return handle(*key, *phase);
}

void SelectHold::cancel() {
    m_timer.stop();
    // Cancelling an idle detector is silent: stateChanged() goes out only when a flag was set.
    const bool changed = m_down || m_fired;
    m_down = false;
    m_fired = false;
    if (changed) Q_EMIT stateChanged();
}

void SelectHold::fire() {
    m_timer.stop();
    // Reached from the timer or from the first repeat, whichever comes first. m_fired then stays
    // set until the release, which is how the release knows not to tap.
    if (!m_down || m_fired) return;
    m_fired = true;
    Q_EMIT stateChanged();
    Q_EMIT hold();
}

// --- TvPageStack

namespace {
// Built on first use, so a stack made during static initialisation still finds the list. It holds
// raw pointers that the constructor adds and the destructor removes.
std::vector<TvPageStack*>& pageStacks() {
    static std::vector<TvPageStack*> stacks;
    return stacks;
}
} // namespace

TvPageStack::TvPageStack() {
    pageStacks().push_back(this);
}

TvPageStack::~TvPageStack() {
    // Erased by value, not popped, so stacks may go in any order and the newest one left becomes
    // current.
    std::erase(pageStacks(), this);
}

TvPageStack* TvPageStack::current() {
    return pageStacks().empty() ? nullptr : pageStacks().back();
}

// --- TvFocusKeeper

TvFocusKeeper::TvFocusKeeper(QQuickItem* parent) : QQuickItem(parent) {}

void TvFocusKeeper::setPreferred(const QJSValue& preferred) {
    m_preferred = preferred;
    Q_EMIT preferredChanged();
}

void TvFocusKeeper::itemChange(ItemChange change, const ItemChangeData& value) {
    if (change == ItemSceneChange) {
        // The item can move to another window or leave its window: the old window's signal is
        // dropped, so the keeper follows one window at a time.
        if (m_focusWatch) disconnect(m_focusWatch);
        m_window = value.window;
        if (m_window)
            m_focusWatch =
                connect(m_window, &QQuickWindow::activeFocusItemChanged, this, &TvFocusKeeper::check);
        // A focus lost before the keeper came (its page replaced the one that held it) is put back
        // too.
        check();
    }
    QQuickItem::itemChange(change, value);
}

bool TvFocusKeeper::lost(const QQuickWindow* window) {
    if (!window) return false;
    const QQuickItem* focused = window->activeFocusItem();
    if (!focused) return true;
    // A focus scope holds the focus for a control inside it; holding it alone, it leaves the
    // remote nothing to act on.
    return (focused->flags() & QQuickItem::ItemIsFocusScope) && !focused->scopedFocusItem();
}

void TvFocusKeeper::check() {
    // Several focus changes before the next frame share one pending restore().
    if (m_scheduled || !m_window || !lost(m_window)) return;
    m_scheduled = true;
    // After the frame that shows the change; the window is asked for one.
    connect(
        m_window, &QQuickWindow::frameSwapped, this, [this] { restore(); }, Qt::SingleShotConnection);
    m_window->update();
}

void TvFocusKeeper::restore() {
    m_scheduled = false;
    // Asked again because the focus may have found a new holder since check() ran.
    if (!m_window || !lost(m_window)) return;
    // The focus is left to a page that lies over this one.
    if (const auto* stack = TvPageStack::current()) {
        const QQuickItem* page = stack->pageOf(this);
        // A keeper that lies on none of the stack's pages gets a null page and goes on to restore.
        if (page && !stack->isTop(page)) return;
    }
    if (!m_preferred.isCallable()) return;
    auto* node = qobject_cast<QQuickItem*>(m_preferred.call().toQObject());
    // When preferred() returns null, or an item that is hidden, disabled or in another window, the
    // focus is left as it is; the next change of the focus item runs check() again.
    if (!node || node->window() != m_window || !node->isVisible() || !node->isEnabled()) return;
    node->forceActiveFocus();
}

// --- TvNotices and the toasts

TvNotices::TvNotices(QObject* parent) : QObject(parent) {}

void TvNotices::post(const QString& text, bool error) {
    m_stream.add({text, error});
}

TvToastsModel::TvToastsModel(QObject* parent) : QObject(parent) {
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &TvToastsModel::hide);
}

TvToastsModel::~TvToastsModel() {
    // Both listeners capture this, so they are cancelled before the members they write to go.
    m_controllerSubscription.cancel();
    m_tvSubscription.cancel();
    m_timer.stop();
}

void TvToastsModel::setController(ZuvoController* controller) {
    if (m_controller == controller) return;
    m_controller = controller;
    // Cancelled even when the new controller is null, which leaves no controller notices followed.
    m_controllerSubscription.cancel();
    if (controller) followControllerNotices(controller->notices());
    Q_EMIT sourcesChanged();
}

void TvToastsModel::setTvNotices(TvNotices* notices) {
    if (m_tvNotices == notices) return;
    m_tvNotices = notices;
    m_tvSubscription.cancel();
    if (notices) followTvNotices(notices->stream());
    Q_EMIT sourcesChanged();
}

void TvToastsModel::followControllerNotices(Stream<ZuvoNotice>& notices) {
    // The controller speaks to every shell; on the TV only its errors interrupt the screen.
    m_controllerSubscription = notices.listen([this](const ZuvoNotice& notice) {
        if (notice.error) show(notice);
    });
}

void TvToastsModel::followTvNotices(Stream<ZuvoNotice>& notices) {
    m_tvSubscription = notices.listen([this](const ZuvoNotice& notice) { show(notice); });
}

void TvToastsModel::show(const ZuvoNotice& notice) {
    m_timer.stop();
    m_notice = notice;
    // Restarting the one timer keeps the earlier toast's timeout from hiding this one.
    m_timer.start(uiTiming().tvNotice);
    Q_EMIT changed();
}

int TvToastsModel::fadeMs() const {
    return int(uiTiming().toastFade.count());
}

void TvToastsModel::hide() {
    // With no toast on screen there is nothing to clear, and changed() is not emitted.
    if (!m_notice) return;
    m_notice.reset();
    Q_EMIT changed();
}

} // namespace zuvo
