#pragma once

// The TV application's state behind its page stack: it keeps the screen on at start, on resuming and
// when the active transfers end; it opens what a newly received transfer holds, once per transfer and
// never while an offer is on screen; and it puts open offers to the user one at a time.

#include <set>

#include "zuvo/ui/tv/media.h"
#include "zuvo/ui/tv/tracker.h"

namespace zuvo {

// The route name under which an open plan's page is pushed: "photo", "video", "install" or "saved".
QString routeNameOf(const OpenPlan& plan);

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

class TvAppState : public QObject {
    Q_OBJECT
public:
    // Starts at once: keeps the screen on, follows the controller and its received items, and
    // starts the offer queue, which first looks after the current event.
    TvAppState(TvTransferSource& source, TvNavigation& navigation, std::function<void()> keepAwake,
               QObject* parent = nullptr);
    // Ends in order: the controller's changes, the received items, the offer queue.
    ~TvAppState() override;

    void resumed() { m_keepAwake(); }
    const std::set<QString>& openedTransfers() const { return m_opened; }
    OfferQueue& offers() { return *m_offers; }

private:
    void onController();
    void onReceived(const ReceivedItem& item);

    TvTransferSource& m_source;
    TvNavigation& m_navigation;
    std::function<void()> m_keepAwake;
    bool m_wasActive = false;
    std::set<QString> m_opened;
    Subscription m_changes;
    Subscription m_received;
    std::unique_ptr<OfferQueue> m_offers;
};

} // namespace zuvo
