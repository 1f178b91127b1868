/*
 * Swaps the root's theme and emits the change signal only when the pointer differs.
 */
#include "zuvo/ui/widgets/theme_root.h"

namespace zuvo {

ZuvoThemeRoot::ZuvoThemeRoot(QQuickItem* parent) : QQuickItem(parent) {}

void ZuvoThemeRoot::setTheme(ZuvoTheme* theme) {
    if (theme == m_theme) return;
    m_theme = theme;
    Q_EMIT themeChanged();
}

} // namespace zuvo
