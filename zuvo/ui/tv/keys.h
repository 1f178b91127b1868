#pragma once

// The TV's remote on a desktop keyboard: which keys are the remote's logical keys, and the key events
// the TV screens see, with X11's auto-repeat turned into key repeats.

#include <optional>

#include <QObject>

class QKeyEvent;

namespace zuvo {

enum class TvKey {
    up,
    down,
    left,
    right,
    // Return, numpad Enter, Space and Select (a game pad's button A has no desktop key).
    select,
    contextMenu,
    back,
    playPause,
    play,
    pause,
    rewind,
    fastForward,
};

enum class TvKeyPhase {
    down,
    // The key is held and the keyboard repeats it.
    repeat,
    up,
};

// The logical key of a desktop key; none for keys the remote does not have.
std::optional<TvKey> tvKeyOf(int qtKey);

// The phase of a key event: X11 sends a held key as release and press pairs marked auto-repeat; the
// press is a repeat and the release is dropped (none), so only the real release is a key-up.
std::optional<TvKeyPhase> tvPhaseOf(const QKeyEvent& event);

// Watches a window's key events and reports the remote's keys; other keys pass untouched.
class TvKeyFilter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    void key(zuvo::TvKey key, zuvo::TvKeyPhase phase);
};

} // namespace zuvo
