#include "zuvo/ui/tv/focus_keeper.h"

#include <vector>

#include <QQuickWindow>

namespace zuvo {

// --- TvPageStack

namespace {
std::vector<TvPageStack*>& pageStacks() {
    static std::vector<TvPageStack*> stacks;
    return stacks;
}
} // namespace

TvPageStack::TvPageStack() {
    pageStacks().push_back(this);
}

TvPageStack::~TvPageStack() {
    std::erase(pageStacks(), this);
}

TvPageStack* TvPageStack::current() {
    return pageStacks().empty() ? nullptr : pageStacks().back();
}

bool canTakeFocus(const QQuickItem* item) {
    return item && item->isVisible() && item->isEnabled();
}

namespace {
// How many frames a preferred control that is not there yet is waited for.
constexpr int kPreferredFrames = 5;
} // namespace

QQuickItem* firstControlIn(QQuickItem* root) {
    if (!root) return nullptr;
    QQuickItem* first = root->nextItemInFocusChain(true);
    for (QQuickItem* at = first; at && at != root;) {
        if (root->isAncestorOf(at) && canTakeFocus(at)) return at;
        at = at->nextItemInFocusChain(true);
        if (at == first) break;
    }
    return nullptr;
}

// --- TvFocusKeeper

TvFocusKeeper::TvFocusKeeper(QQuickItem* parent) : QQuickItem(parent) {}

void TvFocusKeeper::setPreferred(const QJSValue& preferred) {
    m_preferred = preferred;
    Q_EMIT preferredChanged();
}

void TvFocusKeeper::itemChange(ItemChange change, const ItemChangeData& value) {
    if (change == ItemSceneChange) {
        if (m_focusWatch) disconnect(m_focusWatch);
        m_window = value.window;
        if (m_window)
            m_focusWatch =
                connect(m_window, &QQuickWindow::activeFocusItemChanged, this, &TvFocusKeeper::focusMoved);
        // A focus lost before the keeper came (its page replaced the one that held it) is put back
        // too.
        focusMoved();
    }
    QQuickItem::itemChange(change, value);
}

bool TvFocusKeeper::lost(const QQuickWindow* window) {
    if (!window) return false;
    const QQuickItem* focused = window->activeFocusItem();
    if (!focused) return true;
    // A control that was hidden or turned off keeps the focus, but shows no ring and should not take
    // the keys.
    if (!focused->isVisible() || !focused->isEnabled()) return true;
    // A focus scope holds the focus for a control inside it; holding it alone, it leaves the
    // remote nothing to act on.
    return (focused->flags() & QQuickItem::ItemIsFocusScope) && !focused->scopedFocusItem();
}

void TvFocusKeeper::focusMoved() {
    // The focused control going out of sight loses the focus as much as its going away does.
    disconnect(m_shownWatch);
    disconnect(m_enabledWatch);
    if (QQuickItem* focused = m_window ? m_window->activeFocusItem() : nullptr) {
        m_shownWatch = connect(focused, &QQuickItem::visibleChanged, this, &TvFocusKeeper::check);
        m_enabledWatch = connect(focused, &QQuickItem::enabledChanged, this, &TvFocusKeeper::check);
    }
    check();
}

void TvFocusKeeper::check() {
    if (m_scheduled || !m_window || !lost(m_window)) return;
    m_tries = 0;
    restoreAfterFrame();
}

void TvFocusKeeper::restoreAfterFrame() {
    m_scheduled = true;
    // After the frame that shows the change; the window is asked for one.
    connect(
        m_window, &QQuickWindow::frameSwapped, this, [this] { restore(); }, Qt::SingleShotConnection);
    m_window->update();
}

QQuickItem* TvFocusKeeper::usablePreferred() {
    if (!m_preferred.isCallable()) return nullptr;
    auto* node = qobject_cast<QQuickItem*>(m_preferred.call().toQObject());
    return node && node->window() == m_window && canTakeFocus(node) ? node : nullptr;
}

void TvFocusKeeper::restore() {
    m_scheduled = false;
    if (!m_window || !lost(m_window)) return;
    // The focus is left to a page that lies over this one.
    QQuickItem* page = parentItem();
    if (const auto* stack = TvPageStack::current()) {
        if (QQuickItem* mine = stack->pageOf(this)) {
            if (!stack->isTop(mine)) return;
            page = mine;
        }
    }
    if (QQuickItem* node = usablePreferred()) {
        node->forceActiveFocus();
        return;
    }
    if (++m_tries < kPreferredFrames) return restoreAfterFrame();
    if (QQuickItem* control = firstControlIn(page)) control->forceActiveFocus();
}

} // namespace zuvo
