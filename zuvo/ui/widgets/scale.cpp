/*
 * Ties an item to the theme of a ZuvoThemeRoot above it. The attached object follows ancestor
 * changes through AncestorWatch and relays the root's themeChanged, while scaleOf() walks the
 * parents once per call.
 */
#include "zuvo/ui/widgets/scale.h"

#include "zuvo/ui/widgets/ancestry.h"

namespace zuvo {

ZuvoScaleAttached::ZuvoScaleAttached(QObject* owner)
    : QObject(owner),
      m_watch(new AncestorWatch(
          owner, [](QObject* o) { return qobject_cast<ZuvoThemeRoot*>(o) != nullptr; }, this)) {
    connect(m_watch, &AncestorWatch::foundChanged, this, &ZuvoScaleAttached::follow);
    follow();
}

void ZuvoScaleAttached::follow() {
    if (m_root) disconnect(m_root, nullptr, this, nullptr);
    m_root = qobject_cast<ZuvoThemeRoot*>(m_watch->found());
    if (m_root) connect(m_root, &ZuvoThemeRoot::themeChanged, this, &ZuvoScaleAttached::changed);
    Q_EMIT changed();
}

ZuvoTheme* ZuvoScaleAttached::theme() const {
    if (m_root && m_root->theme()) return m_root->theme();
    return ZuvoTheme::fallback();
}

ZuvoScale scaleOf(QObject* item) {
    // Starts at the item itself and passes over roots without a theme; a null item gets the
    // fallback.
    for (QObject* at = item; at; at = parentOf(at))
        if (auto* root = qobject_cast<ZuvoThemeRoot*>(at); root && root->theme())
            return root->theme()->scaleInfo();
    return ZuvoScale::fallback();
}

} // namespace zuvo
