#pragma once

// How an item finds its theme: the attached `ZuvoScale` of QML, and `scaleOf` for C++, both reading the
// nearest application root above the item (the fallback theme when there is none).

#include <QObject>
#include <QPointer>
#include <QtQml/qqml.h>

#include "zuvo/ui/widgets/theme.h"
#include "zuvo/ui/widgets/theme_root.h"

namespace zuvo {

class AncestorWatch;

// `ZuvoScale.scale`, `.target`, `.isTv` and `.theme` of any item: those of the nearest root's theme.
class ZuvoScaleAttached : public QObject {
    Q_OBJECT
    Q_PROPERTY(zuvo::ZuvoTheme* theme READ theme NOTIFY changed)
    Q_PROPERTY(double scale READ scale NOTIFY changed)
    Q_PROPERTY(double target READ target NOTIFY changed)
    Q_PROPERTY(bool isTv READ isTv NOTIFY changed)
public:
    explicit ZuvoScaleAttached(QObject* owner);
    ZuvoTheme* theme() const;
    double scale() const { return theme()->scale(); }
    double target() const { return theme()->target(); }
    bool isTv() const { return theme()->isTv(); }

Q_SIGNALS:
    void changed();

private:
    void follow();

    AncestorWatch* m_watch;
    QPointer<ZuvoThemeRoot> m_root;
};

// The attaching type of `ZuvoScale`.
class ZuvoScaleType : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ZuvoScale)
    QML_UNCREATABLE("ZuvoScale only has attached properties")
    QML_ATTACHED(zuvo::ZuvoScaleAttached)
public:
    static ZuvoScaleAttached* qmlAttachedProperties(QObject* owner) { return new ZuvoScaleAttached(owner); }
};

// The scale of an item as a C++ caller sees it: the nearest root's, else the fallback.
ZuvoScale scaleOf(QObject* item);

} // namespace zuvo
