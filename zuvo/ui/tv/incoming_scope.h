#pragma once

// The scope over the TV's page stack through which its pages follow the incoming tracker and the
// room its transfer cards take (`TvIncomingScope.incoming`, `TvIncomingScope.cardsHeight` in QML).

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include "zuvo/ui/tv/incoming.h"

namespace zuvo {

class AncestorWatch;
class TvIncomingScopeAttached;

// Over the page stack: the incoming tracker, for the pages that follow it, and how much of the
// screen's bottom the transfer cards cover, for the pages that keep something there.
class TvIncomingScope : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::TvIncoming* incoming READ incoming WRITE setIncoming NOTIFY incomingChanged)
    // The height from the screen's bottom edge to the top of the highest transfer card; 0 while none
    // shows.
    Q_PROPERTY(qreal cardsHeight READ cardsHeight WRITE setCardsHeight NOTIFY cardsHeightChanged)
    QML_ATTACHED(zuvo::TvIncomingScopeAttached)
public:
    using QQuickItem::QQuickItem;
    TvIncoming* incoming() const { return m_incoming; }
    void setIncoming(TvIncoming* incoming);
    qreal cardsHeight() const { return m_cardsHeight; }
    void setCardsHeight(qreal height);

    // The tracker of the scope above `item`, or null outside one.
    static TvIncoming* maybeOf(const QQuickItem* item);
    static TvIncomingScopeAttached* qmlAttachedProperties(QObject* owner);

Q_SIGNALS:
    void incomingChanged();
    void cardsHeightChanged();

private:
    QPointer<TvIncoming> m_incoming;
    qreal m_cardsHeight = 0;
};

class TvIncomingScopeAttached : public QObject {
    Q_OBJECT
    // The tracker, or null outside the scope; bindings through it follow the tracker's changes.
    Q_PROPERTY(zuvo::TvIncoming* incoming READ incoming NOTIFY incomingChanged)
    // The scope's `cardsHeight`, 0 outside one.
    Q_PROPERTY(qreal cardsHeight READ cardsHeight NOTIFY cardsHeightChanged)
public:
    explicit TvIncomingScopeAttached(QObject* owner);
    TvIncoming* incoming() const;
    qreal cardsHeight() const;

Q_SIGNALS:
    void incomingChanged();
    void cardsHeightChanged();

private:
    void follow();

    AncestorWatch* m_watch;
    QPointer<TvIncomingScope> m_scope;
};

} // namespace zuvo
