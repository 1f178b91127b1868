#pragma once

// Records the application keeps about incoming offers and incoming transfers.

#include <memory>

#include <QDateTime>
#include <QString>
#include <QTimer>

#include "zuvo/app/messages.h"
#include "zuvo_core/src/node_offers.h"

namespace zuvo {

// An offer that did not reach an answer.
struct MissedOffer {
    IncomingOffer offer;
    OfferResolution resolution = OfferResolution::unanswered;
    // The offer was put to the user and nobody answered in time.
    bool timedOut = false;
    // When the record was made (local time).
    QDateTime when;

    QString title() const { return missedOfferTitle(offer.peerName, offer.files); }
    QString text() const { return missedOfferText(resolution, timedOut, offer.peerName); }
};

// An incoming transfer that failed in a way its sender normally recovers from, waiting for the sender
// to resume it.
struct IncomingRetry {
    TransferPtr transfer;
    // The one-shot wait after which the failure is told after all; none once stopped.
    std::shared_ptr<QTimer> timer;

    void stopTimer() {
        if (timer) timer->stop();
    }
};

} // namespace zuvo
