#pragma once

// The TV's remote on a desktop keyboard: which keys are the remote's logical keys, the key events the
// TV screens see, with X11's auto-repeat turned into key repeats, and the keys as the TV's controls
// read them (`TvKeys` in QML).

#include <functional>
#include <optional>

#include <QJSValue>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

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

// Select, Return, numpad Enter and Space: the keys that press the focused control.
bool isSelectKey(int qtKey);

// For a key-down or key-repeat of one of the remote's keys, calls `onKey` with the logical key; the
// event is handled when `onKey` says so. Key-ups and other keys are not handled and call nothing.
bool handleTvKey(const QKeyEvent& event, const std::function<bool(TvKey)>& onKey);
// The logical key's name as the TV's QML screens read it ("up", "select", "contextMenu", ...).
QString tvKeyName(TvKey key);

// `TvKeys` in QML: the same for a QML key event, from a `Keys.onPressed` handler.
class TvKeysApi : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(TvKeys)
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE bool isSelectKey(int qtKey) const { return zuvo::isSelectKey(qtKey); }
    // `onKey` is called with the logical key's name and returns whether it took the key.
    Q_INVOKABLE bool handle(QObject* keyEvent, const QJSValue& onKey) const;
};

} // namespace zuvo
