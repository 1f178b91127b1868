/*
 * Maps desktop keys to the remote's logical keys and filters a window's key events before they
 * reach its controls. A typed release is held until a matching press, another key event or the
 * timer settles whether it was half of a repeat. Events the filter sends itself pass through it
 * again, so its state is arranged to let them by. What is left is checked against the control the
 * select key went down on, and then reported as a logical key and phase.
 */
#include "zuvo/ui/tv/keys.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QQuickWindow>

namespace zuvo {

std::optional<TvKey> tvKeyOf(int qtKey) {
    switch (qtKey) {
    case Qt::Key_Up:
        return TvKey::up;
    case Qt::Key_Down:
        return TvKey::down;
    case Qt::Key_Left:
        return TvKey::left;
    case Qt::Key_Right:
        return TvKey::right;
    case Qt::Key_Return:
    case Qt::Key_Enter: // the numpad's
    case Qt::Key_Space:
    case Qt::Key_Select:
        return TvKey::select;
    case Qt::Key_Menu:
        return TvKey::contextMenu;
    case Qt::Key_Escape:
    case Qt::Key_Back:
        return TvKey::back;
    case Qt::Key_MediaTogglePlayPause:
        return TvKey::playPause;
    case Qt::Key_MediaPlay:
        return TvKey::play;
    case Qt::Key_MediaPause:
        return TvKey::pause;
    case Qt::Key_AudioRewind:
        return TvKey::rewind;
    case Qt::Key_AudioForward:
        return TvKey::fastForward;
    default:
        return std::nullopt;
    }
}

// An auto-repeat release has no phase, so a held key reads as down, repeat, repeat, up with no up
// in between.
std::optional<TvKeyPhase> tvPhaseOf(const QKeyEvent& event) {
    if (event.type() == QEvent::KeyPress) return event.isAutoRepeat() ? TvKeyPhase::repeat : TvKeyPhase::down;
    if (event.type() == QEvent::KeyRelease && !event.isAutoRepeat()) return TvKeyPhase::up;
    return std::nullopt;
}

// The event is a copy because the original does not outlive its delivery, and the receiver is a
// guarded pointer because it may be destroyed during the wait.
struct TvKeyFilter::HeldRelease {
    QPointer<QObject> receiver;
    std::unique_ptr<QKeyEvent> event;
};

namespace {

// The event again, marked as auto-repeat or not, with its time stamp.
std::unique_ptr<QKeyEvent> copyOf(const QKeyEvent& event, bool autoRepeat) {
    auto copy = std::make_unique<QKeyEvent>(
        event.type(), event.key(), event.modifiers(), event.nativeScanCode(), event.nativeVirtualKey(),
        event.nativeModifiers(), event.text(), autoRepeat, quint16(event.count()), event.device());
    // The constructor takes no time stamp, and without one a copy would no longer look typed or
    // match its pair.
    copy->setTimestamp(event.timestamp());
    return copy;
}

} // namespace

TvKeyFilter::TvKeyFilter(QObject* parent) : QObject(parent) {
    m_wait.setSingleShot(true);
    m_wait.setInterval(kRepeatPairWindow);
    connect(&m_wait, &QTimer::timeout, this, &TvKeyFilter::deliverHeld);
}

// Defined here, where HeldRelease is complete, as the unique_ptr to it needs that to delete it.
TvKeyFilter::~TvKeyFilter() = default;

void TvKeyFilter::deliverHeld() {
    m_wait.stop();
    // Emptied before sending, so the filter finds nothing held when the release passes through it
    // again. If the receiver is gone, the release is dropped.
    const auto held = std::move(m_held);
    if (!held || !held->receiver) return;
    // It comes through this filter again, and passes.
    m_delivering = true;
    QCoreApplication::sendEvent(held->receiver, held->event.get());
    m_delivering = false;
}

// For example, a release and a press of one key, both stamped 1000, become two events marked
// auto-repeat and are reported as one repeat. A release stamped 1400 with no press after it goes
// out unmarked when the 40 ms wait ends, and is reported as up.
bool TvKeyFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
    const auto& keyEvent = static_cast<const QKeyEvent&>(*event);
    // A key of a keyboard: X11 gives its events a time stamp and the key's code. Events a program
    // makes (tests, accessibility tools) may lack both, or share one time stamp for several keys.
    const bool typed = keyEvent.timestamp() != 0 && keyEvent.nativeScanCode() != 0 && !m_delivering;
    if (m_held && !m_delivering) {
        const QKeyEvent& release = *m_held->event;
        if (event->type() == QEvent::KeyPress && keyEvent.key() == release.key() &&
            keyEvent.nativeScanCode() == release.nativeScanCode() &&
            keyEvent.timestamp() == release.timestamp() && m_held->receiver == watched) {
            // The two halves of the keyboard's repeat of a held key.
            m_wait.stop();
            const auto held = std::move(m_held);
            // Marked as auto-repeat, this copy is not held again on its way back through the
            // filter, and it is reported as no phase.
            const auto releaseHalf = copyOf(release, true);
            QCoreApplication::sendEvent(watched, releaseHalf.get());
            if (keyEvent.isAutoRepeat()) return strayRepeat(watched, keyEvent);
            const auto pressHalf = copyOf(keyEvent, true);
            QCoreApplication::sendEvent(watched, pressHalf.get());
            // The marked copy has taken the place of the original press, which must not arrive as
            // well.
            return true;
        }
        // Something else came first: the release was a real one.
        deliverHeld();
    }
    if (event->type() == QEvent::KeyRelease && !keyEvent.isAutoRepeat() && typed) {
        m_held = std::make_unique<HeldRelease>(HeldRelease{watched, copyOf(keyEvent, false)});
        m_wait.start();
        // Stops the original here; its copy is delivered later, either as a real release or as a
        // repeat half.
        return true;
    }
    if (strayRepeat(watched, keyEvent)) return true;
    if (const auto logical = tvKeyOf(keyEvent.key())) {
        if (const auto phase = tvPhaseOf(keyEvent)) Q_EMIT key(*logical, *phase);
    }
    return false;
}

// Must see unmarked presses and releases too, since they keep the record that repeats are checked
// against; for those it returns false. Keys other than select, and receivers that are not a Quick
// window, are never dropped.
bool TvKeyFilter::strayRepeat(QObject* watched, const QKeyEvent& event) {
    const auto* window = qobject_cast<const QQuickWindow*>(watched);
    if (!window || !isSelectKey(event.key())) return false;
    QObject* focused = window->activeFocusItem();
    if (!event.isAutoRepeat()) {
        if (event.type() == QEvent::KeyPress)
            m_selectDownOn[event.key()] = focused;
        else
            m_selectDownOn.erase(event.key());
        return false;
    }
    // A repeat of a press this window never saw (the key went down elsewhere) has no control of its
    // own here either.
    const auto down = m_selectDownOn.find(event.key());
    // If Return goes down on a tile and opens a field, the focus is now the field, so the repeats
    // are dropped. They pass again if the focus returns to the tile while the key is still held.
    return down == m_selectDownOn.end() || down->second != focused;
}

bool isSelectKey(int qtKey) {
    // A key with no logical key compares unequal to select, so it gives false.
    return tvKeyOf(qtKey) == TvKey::select;
}

bool handleTvKey(const QKeyEvent& event, const std::function<bool(TvKey)>& onKey) {
    const auto key = tvKeyOf(event.key());
    const auto phase = tvPhaseOf(event);
    // The callback is not told a first press from a repeat, so an action that must run once per
    // press has to tell them apart elsewhere.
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
    // Reached only by a value outside the enumerators.
    return {};
}

bool TvKeysApi::handle(QObject* keyEvent, const QJSValue& onKey) const {
    if (!keyEvent || !onKey.isCallable()) return false;
    // Called from a press handler: a press or the keyboard's repeat of a held key.
    const auto key = tvKeyOf(keyEvent->property("key").toInt());
    if (!key) return false;
    // A callback that returns nothing gives undefined, which converts to false and leaves the
    // event unhandled.
    return onKey.call({QJSValue(tvKeyName(*key))}).toBool();
}

} // namespace zuvo
