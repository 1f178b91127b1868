#pragma once

// Finding the nearest ancestor of a given type above a QML object, and noticing when that answer may
// have changed. Themes and the controller scope are both handed down the item tree this way: a
// component asks for them by walking up from itself, and asks again when any parent link on the way
// changes (an item is often created before it is placed in the tree).

#include <functional>

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

class QQuickItem;

namespace zuvo {

// The visual parent of an item, else the object's owner.
QObject* parentOf(QObject* object);

class AncestorWatch : public QObject {
    Q_OBJECT
public:
    // `match` tells whether an object is the sought ancestor (the start object itself counts).
    AncestorWatch(QObject* start, std::function<bool(QObject*)> match, QObject* parent = nullptr);

    // The nearest matching object at or above the start, or null.
    QObject* found() const { return m_found; }

Q_SIGNALS:
    // The nearest match changed.
    void foundChanged();

private:
    void resolve();

    QPointer<QObject> m_start;
    std::function<bool(QObject*)> m_match;
    QPointer<QObject> m_found;
    QList<QMetaObject::Connection> m_links;
};

} // namespace zuvo
