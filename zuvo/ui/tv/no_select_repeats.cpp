#include "zuvo/ui/tv/no_select_repeats.h"

#include <QKeyEvent>

#include "zuvo/ui/tv/keys.h"

namespace zuvo {

NoSelectRepeats::NoSelectRepeats(QQuickItem* parent) : QQuickItem(parent) {}

NoSelectRepeats::~NoSelectRepeats() {
    if (m_window) m_window->removeEventFilter(this);
}

void NoSelectRepeats::itemChange(ItemChange change, const ItemChangeData& value) {
    if (change == ItemSceneChange) {
        if (m_window) m_window->removeEventFilter(this);
        m_window = value.window;
        // Key events reach the focused control before any item around it: the window is where the
        // panel sees them first.
        if (m_window) m_window->installEventFilter(this);
    }
    QQuickItem::itemChange(change, value);
}

bool NoSelectRepeats::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
    const auto& key = static_cast<const QKeyEvent&>(*event);
    if (!key.isAutoRepeat() || !isSelectKey(key.key()) || !m_window) return false;
    QQuickItem* focused = m_window->activeFocusItem();
    // Only what goes to a control of this panel.
    return focused && isAncestorOf(focused);
}

} // namespace zuvo
