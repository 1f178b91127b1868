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

} // namespace zuvo
