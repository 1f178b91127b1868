#pragma once

// Records the application keeps about incoming offers.

#include <QDateTime>
#include <QString>

#include "zuvo/app/messages.h"
#include "zuvo_core/src/node_transfers.h"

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

} // namespace zuvo
