#pragma once

// The press-and-hold detector behind the TV's controls: a tap, or a hold of the select key.

#include <optional>

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "zuvo/ui/tv/keys.h"

class QKeyEvent;

namespace zuvo {

// The press-and-hold detector of one control. A select key released before the hold time taps, on
// the release; held for the hold time (also when its release comes before the timer has run), or
// repeated by the keyboard, it holds once, and its release then does nothing. The context-menu key
// holds at once on key-down.
class SelectHold : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool down READ down NOTIFY stateChanged)
    Q_PROPERTY(bool fired READ fired NOTIFY stateChanged)
public:
    explicit SelectHold(QObject* parent = nullptr);
    ~SelectHold() override;

    bool down() const { return m_down; }
    bool fired() const { return m_fired; }

    // Whether the event was taken.
    bool handle(TvKey key, TvKeyPhase phase);
    bool handle(const QKeyEvent& event);
    // From QML's key handlers. A release the keyboard marks auto-repeat (X11 sends a held key as
    // release and press pairs) is not a key-up.
    Q_INVOKABLE bool handlePress(int qtKey, bool autoRepeat);
    Q_INVOKABLE bool handleRelease(int qtKey, bool autoRepeat);
    // Back to idle without a tap or a hold.
    Q_INVOKABLE void cancel();

Q_SIGNALS:
    void tap();
    void hold();
    void stateChanged();

private:
    bool handleKey(int qtKey, std::optional<TvKeyPhase> phase);
    void fire();

    QTimer m_timer;
    // Since the key went down.
    QElapsedTimer m_since;
    bool m_down = false;
    bool m_fired = false;
};

} // namespace zuvo
