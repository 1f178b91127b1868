#pragma once

// The TV application's state behind its page stack: it keeps the screen on at start, on resuming and
// when the active transfers end; it opens what a newly received transfer holds, once per transfer and
// never while an offer is on screen; it puts open offers to the user one at a time; and it owns the
// transfer trackers and the TV's own notices, which its pages reach through two scopes
// (incoming_scope.h, notices_scope.h). Its QML face is `TvAppModel` (app_model.h).

#include <functional>
#include <memory>
#include <set>

#include <QObject>

#include "zuvo/ui/tv/incoming.h"
#include "zuvo/ui/tv/notices.h"
#include "zuvo/ui/tv/outgoing.h"
#include "zuvo/ui/tv/pages.h"

namespace zuvo {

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

} // namespace zuvo
