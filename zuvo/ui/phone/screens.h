#pragma once

// How the phone's QML moves between pages.

#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace zuvo {

class LinkHost;

// What the phone's QML uses to move between pages: the pages by name, back, the links pages and the
// link host. One process-wide object for every engine.
class PhoneScreens : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(zuvo::LinkHost* linkHost READ linkHost CONSTANT)
public:
    static PhoneScreens& instance();
    // The QML singleton: the process-wide object, which no engine owns.
    static PhoneScreens* create(QQmlEngine*, QJSEngine*);
    LinkHost* linkHost() const;

    // Pushes the page made from "<screen>.qml" of the phone's screens.
    Q_INVOKABLE void open(const QString& screen);
    // Pops the page on top.
    Q_INVOKABLE void back();
    Q_INVOKABLE void openLinks();
    Q_INVOKABLE void startLink(QQuickItem* context);

private:
    // Only `instance`: QML takes the same object through `create`.
    PhoneScreens() = default;
};

} // namespace zuvo
