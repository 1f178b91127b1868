#pragma once

// Offers that wait for the user's answer are put in front of the user one at a time. The queue takes
// the first open offer that is neither resolved nor already answered, shows it through a callback and
// looks again when that prompt has closed, whenever its source notifies a change, and once at start.

#include <functional>
#include <memory>
#include <vector>

#include <QObject>

#include <qcoro/qcorotask.h>

#include "zuvo_core/src/events.h"
#include "zuvo_core/src/node_offers.h"

namespace zuvo {

// What the queue reads: the open offers, oldest first, and a notification on every change.
class OfferSource {
public:
    virtual ~OfferSource() = default;
    virtual std::vector<std::shared_ptr<IncomingOffer>> openOffers() const = 0;
    // Calls `listener` after every change until the subscription ends.
    virtual Subscription listenChanges(std::function<void()> listener) = 0;
};

// Answers an offer: accept runs its accept action, decline its decline action (both do nothing once
// the offer is resolved). An accepted offer stays open until its transfer is set up, so the offer is
// marked as answered from the first call until it resolves: a second call in that time does nothing
// and the queue does not show it again.
QCoro::Task<void> answerOffer(std::shared_ptr<IncomingOffer> offer, bool accept);
// Whether `answerOffer` was called for this offer and it has not resolved yet.
bool offerAnswered(const IncomingOffer& offer);

class OfferQueue : public QObject {
    Q_OBJECT
public:
    // Completes when the prompt for the offer has closed; a failure counts as closed.
    using Show = std::function<QCoro::Task<void>(std::shared_ptr<IncomingOffer>)>;

    // Starts listening at once; offers already open are shown right after the current event.
    OfferQueue(OfferSource& source, Show show, QObject* parent = nullptr);
    ~OfferQueue() override;

    // Stops the queue; a prompt that is open stays until it closes.
    void dispose();

    const std::shared_ptr<IncomingOffer>& current() const { return m_current; }
    bool disposed() const { return m_disposed; }

private:
    void pump();
    void schedulePump();
    QCoro::Task<void> showOne(std::shared_ptr<IncomingOffer> offer);

    OfferSource& m_source;
    Show m_show;
    std::shared_ptr<IncomingOffer> m_current;
    bool m_disposed = false;
    Subscription m_changes;
};

} // namespace zuvo
