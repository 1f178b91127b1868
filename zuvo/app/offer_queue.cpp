/*
 * Ties a process-wide set of answered offers to each queue's single m_current slot. pump() fills
 * the slot with an open offer, and showOne() empties it once the prompt has ended, then posts
 * another pump(). answerOffer() enters an offer in the set before running its action, so pump()
 * passes over it meanwhile.
 */
#include "zuvo/app/offer_queue.h"

#include <QPointer>
#include <QSet>

#include "zuvo/app/log.h"

namespace zuvo {

namespace {

// Offers answered and not yet resolved, by sender and identifier (copies of one offer share both).
QSet<QString>& answeredOffers() {
    static QSet<QString> answered;
    return answered;
}

QString answerKey(const IncomingOffer& offer) {
    return offer.peerId + QLatin1Char('/') + offer.id;
}

} // namespace

bool offerAnswered(const IncomingOffer& offer) {
    return answeredOffers().contains(answerKey(offer));
}

QCoro::Task<void> answerOffer(std::shared_ptr<IncomingOffer> offer, bool accept) {
    if (!offer || offer->resolution() || offerAnswered(*offer)) co_return;
    const QString key = answerKey(*offer);
    answeredOffers().insert(key);
    // The key is captured by value because the offer can resolve after this coroutine has ended.
    offer->resolved.then([key](const OfferResolution&) { answeredOffers().remove(key); });
    if (accept)
        co_await offer->accept();
    else
        co_await offer->decline();
}

OfferQueue::OfferQueue(OfferSource& source, Show show, QObject* parent)
    : QObject(parent), m_source(source), m_show(std::move(show)) {
    m_changes = m_source.listenChanges([this] { pump(); });
    schedulePump();
}

OfferQueue::~OfferQueue() = default;

void OfferQueue::dispose() {
    m_disposed = true;
    m_changes.cancel();
}

void OfferQueue::schedulePump() {
    // Queued, so the pump runs from the event loop and not inside the constructor or a finishing
    // showOne().
    QMetaObject::invokeMethod(this, &OfferQueue::pump, Qt::QueuedConnection);
}

void OfferQueue::pump() {
    if (m_disposed || m_current) return;
    for (const auto& offer : m_source.openOffers()) {
        if (offer->resolution() || offerAnswered(*offer)) continue;
        // Filled before the spawn, so a prompt that ends at once still leaves the slot empty.
        m_current = offer;
        spawn(showOne(offer), "offer prompt");
        return;
    }
}

QCoro::Task<void> OfferQueue::showOne(std::shared_ptr<IncomingOffer> offer) {
    QPointer<OfferQueue> guard(this);
    try {
        auto shown = m_show(offer);
        co_await std::move(shown);
    } catch (const std::exception& e) {
        qCWarning(lcApp) << "offer prompt failed:" << e.what();
    } catch (...) {
        qCWarning(lcApp) << "offer prompt failed";
    }
    // The queue can be destroyed while the prompt is open, so no member is touched before this
    // check.
    if (!guard) co_return;
    m_current.reset();
    if (!m_disposed) schedulePump();
}

} // namespace zuvo
