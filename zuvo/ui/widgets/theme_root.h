#pragma once

// An application root: the item that holds the theme every item below it draws with.

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqml.h>

#include "zuvo/ui/widgets/theme.h"

namespace zuvo {

// An application root: the theme every item below it draws with.
class ZuvoThemeRoot : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoTheme* theme READ theme WRITE setTheme NOTIFY themeChanged)
public:
    explicit ZuvoThemeRoot(QQuickItem* parent = nullptr);
    ZuvoTheme* theme() const { return m_theme; }
    void setTheme(ZuvoTheme* theme);

Q_SIGNALS:
    void themeChanged();

private:
    QPointer<ZuvoTheme> m_theme;
};

} // namespace zuvo
