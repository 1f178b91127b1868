#pragma once

// Every sentence the application shows about transfers, the connection, pairing, offers and received
// items. Pure functions of plain values, so that all shells share one wording.

#include <chrono>
#include <cstdint>
#include <vector>

#include <QString>
#include <QStringList>

#include "zuvo/app/history.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/node_join.h"
#include "zuvo_core/src/node_offers.h"

namespace zuvo {

// The own device as the sentences name it: "phone", "TV", "Mac".
QString kindWord(DeviceKind kind);

// Transfers and connection.
QString failureSentence(TransferFailureReason reason, bool byPeer, const QString& peerName,
                        DeviceKind selfKind);
QString statusSentence(ConnectionStatus status, DeviceKind selfKind);
QString foldersFlattenedSentence(const QString& peerName);
QString waitingToAcceptSentence(const QString& peerName);
// "Sent to <peer>.", followed by the folders sentence when the receiver did not keep folders.
QString sentSentence(const QString& peerName, bool flattened);
// "Received <what> from <peer>."
QString receivedSentence(const std::vector<ReceivedItem>& items, const QString& peerName);
// One received file that could not be moved into the receive folder.
QString couldNotSaveSentence(const QString& fileName);
// "Send again" of files that can no longer be read.
QString filesGoneSentence();

struct JoinSentence {
    QString title;
    QString body;
    bool operator==(const JoinSentence&) const = default;
};
JoinSentence joinSentence(const JoinResult& result, DeviceKind selfKind);

// Offers.
QString offerWhat(const std::vector<TransferFile>& files);
QString offerTitle(const IncomingOffer& offer);

struct OfferNames {
    QStringList names; // listed under the title
    int rest = 0;      // files not listed
    bool operator==(const OfferNames&) const = default;
};
OfferNames offerNames(const IncomingOffer& offer);
QString andMore(int count);
QString offerCountdown(std::chrono::milliseconds left);
QString missedOfferTitle(const QString& senderName, const std::vector<TransferFile>& files);
// Why an offer reached no answer, and what to do about it.
QString missedOfferText(OfferResolution resolution, bool timedOut, const QString& senderName);

// Counts and labels.
QString fileCountWord(std::int64_t count);
QString filesLabel(const QStringList& names);
// What a batch of received items holds: "a.txt", "Trip (3 files)", "4 files".
QString receivedWhat(const std::vector<ReceivedItem>& items);
// "a.txt", or "Trip, 3 files" for a folder.
QString receivedLabel(const ReceivedItem& item);
QString sendItemTitle(const ReceivedItem& item);

// Received items.
// The folder a user finds the item in.
QString receivedPlaceOf(const ReceivedItem& item);
QString missingItemSentence(const ReceivedItem& item);
QString deletedMissingSentence(const ReceivedItem& item);
QString removedFromListSentence(const ReceivedItem& item);
QString deleteItemTitle(const ReceivedItem& item);
QString deleteItemBody(const ReceivedItem& item, DeviceKind selfKind);
QString deletedItemSentence(const ReceivedItem& item);
QString couldNotDeleteTitle(const ReceivedItem& item);
QString cannotReadItemSentence(const ReceivedItem& item);
QString noAppOpensItemSentence(const QString& name, DeviceKind selfKind = DeviceKind::phone);

} // namespace zuvo
