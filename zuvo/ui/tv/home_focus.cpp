#include "zuvo/ui/tv/home_focus.h"

namespace zuvo {

void TvHomeFocus::start(const QStringList& recent) {
    m_recent = recent;
    m_newest = recent.isEmpty() ? std::nullopt : std::optional(recent.first());
}

void TvHomeFocus::update(const QStringList& recent) {
    const QStringList before = std::exchange(m_recent, recent);

    // A newest item that was not in the row before is a new arrival; one that was only moved up (a
    // reload that reorders) is not.
    const auto newest = recent.isEmpty() ? std::nullopt : std::optional(recent.first());
    if (newest && newest != m_newest && !before.contains(*newest)) {
        m_focusNewestPending = true;
        maybeFocusNewest();
    }
    m_newest = newest;

    // The focused tile went: the tile now at its place (or the last one) takes over.
    if (const auto focused = m_host.focusedTile()) {
        const auto at = before.indexOf(*focused);
        if (at >= 0 && !recent.contains(*focused) && !recent.isEmpty()) {
            m_restoreTarget = recent[std::clamp<qsizetype>(at, 0, recent.size() - 1)];
            m_host.afterFrame([this] { restoreFocus(); });
        }
    }

    for (auto it = m_tiles.begin(); it != m_tiles.end();)
        it = recent.contains(*it) ? std::next(it) : m_tiles.erase(it);
}

void TvHomeFocus::maybeFocusNewest() {
    if (!m_focusNewestPending) return;
    // Under another page the request waits until the home is on top again.
    if (!m_host.onTop()) return;
    m_focusNewestPending = false;
    m_host.afterFrame([this] {
        // A page pushed meanwhile (the transfer's own screen) keeps the focus; the request waits
        // again for the home to be on top.
        if (!m_host.onTop()) {
            m_focusNewestPending = true;
            return;
        }
        if (!m_recent.isEmpty()) m_host.focusTile(m_recent.first());
    });
}

void TvHomeFocus::restoreFocus() {
    if (!m_restoreTarget) return;
    // Under another page the target stays, and the keeper's preferred control is still that tile.
    if (!m_host.onTop()) return;
    const QString target = *std::exchange(m_restoreTarget, std::nullopt);
    if (!m_recent.contains(target)) return;
    m_host.focusTile(target);
}

TvHomeTarget TvHomeFocus::preferred(bool hasDevices) {
    using Kind = TvHomeTarget::Kind;
    if (m_restoreTarget && m_tiles.contains(*m_restoreTarget)) return {Kind::tile, *m_restoreTarget};
    if (!m_recent.isEmpty()) {
        m_tiles.insert(m_recent.first());
        return {Kind::tile, m_recent.first()};
    }
    return {hasDevices ? Kind::firstDevice : Kind::settings, {}};
}

} // namespace zuvo
