#pragma once

// The TV's remote on a desktop keyboard: which keys are the remote's logical keys, the key events the
// TV screens see, with X11's auto-repeat turned into key repeats, and the keys as the TV's controls
// read them (`TvKeys` in QML).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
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

// Sits on the TV's window and makes a held key arrive as one press, the keyboard's repeats marked as
// auto-repeat, and one release. X11 repeats a held key as a release and a press with one time stamp;
// Qt marks such a pair as auto-repeat only when the press is already queued as it reads the
// release, which it often is not, so many pairs arrive unmarked and would count as a new press. The
// filter holds back an unmarked release briefly (`kRepeatPairWindow`): a press of the same key with
// the same time stamp makes the two an auto-repeat pair, delivered marked as such; anything else
// delivers the release first, as it came. Events without a time stamp or a key code (made by a
// program, not typed) pass untouched. It also reports the remote's keys; other keys pass untouched.
//
// On a window of Qt Quick it also keeps a held select key to the control it went down on: when its
// press moved the focus (it opened a page, a panel or a field), the repeats that follow, and their
// release halves, are dropped, so the key acts once and types nothing into what it opened. The
// control it went down on gets its repeats as before (a card's hold), and so does a control whose
// own press a key repeats (a blank held in a field).
class TvKeyFilter : public QObject {
    Q_OBJECT
public:
    // How long an unmarked release waits for the press of its pair (which comes at once).
    static constexpr std::chrono::milliseconds kRepeatPairWindow{40};

    explicit TvKeyFilter(QObject* parent = nullptr);
    ~TvKeyFilter() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    void key(zuvo::TvKey key, zuvo::TvKeyPhase phase);

private:
    struct HeldRelease;
    // Delivers the held release as it came.
    void deliverHeld();
    // Notes where a select key goes down and comes up; whether `event`, a repeat of one, goes to
    // another control than its press went to, and is dropped.
    bool strayRepeat(QObject* watched, const QKeyEvent& event);

    std::unique_ptr<HeldRelease> m_held;
    // The select keys that are down, each with the control that had the focus as it went down.
    std::map<int, QPointer<QObject>> m_selectDownOn;
    QTimer m_wait;
    bool m_delivering = false;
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
