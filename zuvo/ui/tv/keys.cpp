#include "zuvo/ui/tv/keys.h"

#include <QKeyEvent>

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

std::optional<TvKeyPhase> tvPhaseOf(const QKeyEvent& event) {
    if (event.type() == QEvent::KeyPress) return event.isAutoRepeat() ? TvKeyPhase::repeat : TvKeyPhase::down;
    if (event.type() == QEvent::KeyRelease && !event.isAutoRepeat()) return TvKeyPhase::up;
    return std::nullopt;
}

bool TvKeyFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        const auto& keyEvent = static_cast<const QKeyEvent&>(*event);
        if (const auto logical = tvKeyOf(keyEvent.key())) {
            if (const auto phase = tvPhaseOf(keyEvent)) Q_EMIT key(*logical, *phase);
        }
    }
    return QObject::eventFilter(watched, event);
}

bool isSelectKey(int qtKey) {
    return tvKeyOf(qtKey) == TvKey::select;
}

bool handleTvKey(const QKeyEvent& event, const std::function<bool(TvKey)>& onKey) {
    const auto key = tvKeyOf(event.key());
    const auto phase = tvPhaseOf(event);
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
    return onKey.call({QJSValue(tvKeyName(*key))}).toBool();
}

} // namespace zuvo
