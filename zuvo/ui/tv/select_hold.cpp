#include "zuvo/ui/tv/select_hold.h"

#include <QKeyEvent>

#include "zuvo/ui/widgets/timing.h"

namespace zuvo {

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
        m_since.start();
        Q_EMIT stateChanged();
        break;
    case TvKeyPhase::repeat:
        // A remote repeats a held key before the hold time: the first repeat is a hold.
        if (m_down && !m_fired) fire();
        break;
    case TvKeyPhase::up: {
        // A key that stayed down for the hold time held, also when a busy loop has not run the
        // timer yet: one press taps or holds, never both.
        if (m_down && !m_fired && m_since.isValid() &&
            std::chrono::milliseconds(m_since.elapsed()) >= uiTiming().selectHold)
            fire();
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
    const bool changed = m_down || m_fired;
    m_down = false;
    m_fired = false;
    if (changed) Q_EMIT stateChanged();
}

void SelectHold::fire() {
    m_timer.stop();
    if (!m_down || m_fired) return;
    m_fired = true;
    Q_EMIT stateChanged();
    Q_EMIT hold();
}

} // namespace zuvo
