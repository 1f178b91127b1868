#pragma once

// The TV application's state behind its page stack: it keeps the screen on at start, on resuming and
// when the active transfers end; it opens what a newly received transfer holds, once per transfer and
// never while an offer is on screen; it puts open offers to the user one at a time; and it owns the
// transfer trackers and the TV's own notices, which its pages reach through two scopes. The root page
// shows the pairing screen while the TV has no group, the home screen otherwise.

#include <QtQml/qqmlregistration.h>
#include <set>

#include "zuvo/ui/tv/controls.h"
#include "zuvo/ui/tv/incoming.h"
#include "zuvo/ui/tv/outgoing.h"
#include "zuvo/ui/tv/pages.h"

namespace zuvo {

class AncestorWatch;

// The single point at which the TV asks its platform to keep the screen on. The TV program sets it
// (the screen-saver inhibit); unset, asking does nothing.
void setTvKeepAwake(std::function<void()> keepAwake);
void tvKeepAwake();

// The TV's page stack as the application's state drives it.
class TvNavigation {
public:
    virtual ~TvNavigation() = default;
    // Whether the page stack has been built.
    virtual bool built() const = 0;
    virtual void popToFirst() = 0;
    virtual void pushPlan(const OpenPlan& plan) = 0;
    // Shows the offer's page; completes when that page has left the stack.
    virtual QCoro::Task<void> showOffer(std::shared_ptr<IncomingOffer> offer) = 0;
};

// The navigation over a page stack, which may not exist yet or any more.
class PagesNavigation : public TvNavigation {
public:
    void setPages(TvPages* pages) { m_pages = pages; }
    bool built() const override { return m_pages && m_pages->built(); }
    void popToFirst() override;
    void pushPlan(const OpenPlan& plan) override;
    QCoro::Task<void> showOffer(std::shared_ptr<IncomingOffer> offer) override;

private:
    QPointer<TvPages> m_pages;
};

class TvAppState : public QObject {
    Q_OBJECT
public:
    // Starts at once: follows the application's lifecycle, keeps the screen on, follows the
    // controller and its received items, and starts the offer queue, which first looks after the
    // current event.
    TvAppState(TvTransferSource& source, TvNavigation& navigation, std::function<void()> keepAwake,
               QObject* parent = nullptr);
    // Ends in order: the lifecycle, the controller's changes, the received items, the offer queue,
    // the trackers, the TV's notices.
    ~TvAppState() override;

    // The application came to the foreground.
    void resumed() { m_keepAwake(); }
    const std::set<QString>& openedTransfers() const { return m_opened; }
    OfferQueue& offers() { return *m_offers; }
    // Made on first use.
    TvIncoming& incoming();
    TvOutgoing& outgoing();
    TvNotices& notices() { return m_notices; }

private:
    void onController();
    void onReceived(const ReceivedItem& item);

    TvTransferSource& m_source;
    TvNavigation& m_navigation;
    std::function<void()> m_keepAwake;
    bool m_wasActive = false;
    std::set<QString> m_opened;
    QMetaObject::Connection m_lifecycle;
    Subscription m_changes;
    Subscription m_received;
    std::unique_ptr<OfferQueue> m_offers;
    std::unique_ptr<TvIncoming> m_incoming;
    std::unique_ptr<TvOutgoing> m_outgoing;
    TvNotices m_notices;
};

// `TvAppState` for the application's QML: it starts once it has the controller and the page stack.
class TvAppModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY started)
    Q_PROPERTY(zuvo::TvPages* pages READ pages WRITE setPages NOTIFY started)
    Q_PROPERTY(zuvo::TvIncoming* incoming READ incoming NOTIFY started)
    Q_PROPERTY(zuvo::TvOutgoing* outgoing READ outgoing NOTIFY started)
    Q_PROPERTY(zuvo::TvNotices* notices READ notices NOTIFY started)
public:
    explicit TvAppModel(QObject* parent = nullptr);
    ~TvAppModel() override;

    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);
    TvPages* pages() const { return m_pages; }
    void setPages(TvPages* pages);
    TvIncoming* incoming() const { return m_state ? &m_state->incoming() : nullptr; }
    TvOutgoing* outgoing() const { return m_state ? &m_state->outgoing() : nullptr; }
    TvNotices* notices() const { return m_state ? &m_state->notices() : nullptr; }
    TvAppState* state() const { return m_state.get(); }

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void started();

private:
    void start();

    bool m_complete = false;
    QPointer<ZuvoController> m_controller;
    QPointer<TvPages> m_pages;
    std::unique_ptr<ControllerTransferSource> m_source;
    PagesNavigation m_navigation;
    std::unique_ptr<TvAppState> m_state;
};

class TvIncomingScopeAttached;
class TvNoticesScopeAttached;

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

// Over the page stack: where the TV's screens post their own notices.
class TvNoticesScope : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::TvNotices* notices READ notices WRITE setNotices NOTIFY noticesChanged)
    QML_ATTACHED(zuvo::TvNoticesScopeAttached)
public:
    using QQuickItem::QQuickItem;
    TvNotices* notices() const { return m_notices; }
    void setNotices(TvNotices* notices);

    // The post callback of the scope above `item`; none outside one.
    static std::function<void(const ZuvoNotice&)> maybeOf(const QQuickItem* item);
    static TvNoticesScopeAttached* qmlAttachedProperties(QObject* owner);

Q_SIGNALS:
    void noticesChanged();

private:
    QPointer<TvNotices> m_notices;
};

class TvNoticesScopeAttached : public QObject {
    Q_OBJECT
public:
    explicit TvNoticesScopeAttached(QObject* owner);
    // Posts a notice; nothing outside the scope. Whoever posts does not follow the scope.
    Q_INVOKABLE void post(const QString& text, bool error = false);

private:
    QObject* m_owner;
};

// The TV's first page: the pairing screen while the TV has no group, the home screen otherwise.
// Becoming paired does not leave the pairing screen, only its done callback does; losing the group
// while the home shows goes back to pairing and, after the frame, pops every page above the root.
class TvRootModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY changed)
    // The root page, for its page stack.
    Q_PROPERTY(QQuickItem* page READ page WRITE setPage NOTIFY changed)
    // "pairing" or "home"; empty before the controller is known.
    Q_PROPERTY(QString face READ face NOTIFY changed)
    Q_PROPERTY(QUrl faceUrl READ faceUrl NOTIFY changed)
    // Whether the face is still the bare page that names it.
    Q_PROPERTY(bool faceBare READ faceBare NOTIFY changed)
public:
    explicit TvRootModel(QObject* parent = nullptr);

    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);
    QQuickItem* page() const { return m_page; }
    void setPage(QQuickItem* page);
    std::optional<bool> showPairing() const { return m_showPairing; }
    QString face() const;
    QUrl faceUrl() const;
    bool faceBare() const;

    // The pairing screen's done callback.
    Q_INVOKABLE void done();
    // The home's callbacks. An item is a ReceivedItem QVariant, or an item's id, which is looked up
    // in the history.
    Q_INVOKABLE void open(const QVariant& item);
    Q_INVOKABLE void install(const QVariant& item);
    Q_INVOKABLE void openSettings();
    // Opens the item's menu over `context`, the home that was held (the root page when none is given);
    // what is chosen runs only while that page is still there.
    Q_INVOKABLE void hold(const QVariant& item, QQuickItem* context = nullptr);

Q_SIGNALS:
    void changed();

private:
    void follow();
    std::optional<ReceivedItem> itemOf(const QVariant& item) const;
    TvPages* pages() const;

    QPointer<ZuvoController> m_controller;
    QPointer<QQuickItem> m_page;
    std::optional<bool> m_showPairing;
};

} // namespace zuvo
