/*
 * Builds each text from its arguments alone and keeps no state, so calls may come in any order.
 * Control mostly goes through a switch over an enum or a test of how many items there are, and the
 * chosen fragments are then joined. A few helpers carry the shared wording: kindWord names the own
 * device, fileCountWord settles singular and plural, offerWhat and receivedWhat name a batch, and
 * receivedPlaceOf names the folder of an item. A change in one of these helpers therefore shows in
 * many sentences at once.
 */
#include "zuvo/app/messages.h"

#include "zuvo/app/format.h"

namespace zuvo {

// The words are set into the middle of sentences, mostly after "this ", so "phone" stays in lower
// case while "TV" and "Mac" keep their capitals.
QString kindWord(DeviceKind kind) {
    switch (kind) {
    case DeviceKind::phone:
        return QStringLiteral("phone");
    case DeviceKind::tv:
        return QStringLiteral("TV");
    case DeviceKind::mac:
        return QStringLiteral("Mac");
    }
    // Reached only by a value that matches no case; the function must still return a word.
    return QStringLiteral("phone");
}

// byPeer changes the text for noSpace, user and io only; the other reasons read the same whichever
// side reported them. With noSpace and the peer "Den", true gives "Den is out of space." and false
// on a Mac gives "This Mac is out of space."
QString failureSentence(TransferFailureReason reason, bool byPeer, const QString& peerName,
                        DeviceKind selfKind) {
    // Names are joined by concatenation, never through arg(): a name may itself contain "%1".
    const QString& peer = peerName;
    const QString kind = kindWord(selfKind);
    using R = TransferFailureReason;
    switch (reason) {
    case R::offline:
        return peer + QStringLiteral(" is offline. Open zuvo on it and try again.");
    case R::unreachable:
        return peer + QStringLiteral(" did not wake up. Open zuvo on it and try again.");
    case R::noResponse:
        return peer + QStringLiteral(" did not answer. Try again.");
    case R::notInGroup:
        return QStringLiteral("This ") + kind + QStringLiteral(" is not paired.");
    case R::disconnected:
        return QStringLiteral("The connection dropped. Try again.");
    case R::replay:
        return peer + QStringLiteral(" refused a repeated transfer.");
    case R::stale:
        return peer + QStringLiteral(" refused the transfer. Check the clock on both devices.");
    case R::busy:
        return peer + QStringLiteral(" is busy. Try again in a moment.");
    case R::noSpace:
        // The + operators bind tighter than ?:, so each branch is a complete sentence and the
        // device kind belongs to the second branch alone.
        return byPeer ? peer + QStringLiteral(" is out of space.")
                      : QStringLiteral("This ") + kind + QStringLiteral(" is out of space.");
    case R::invalid:
        return QStringLiteral("The transfer was refused as invalid.");
    case R::user:
        return byPeer ? peer + QStringLiteral(" cancelled.") : QStringLiteral("Cancelled.");
    case R::timeout:
        return QStringLiteral("The transfer stalled and timed out.");
    case R::outOfOrder:
        return QStringLiteral("The transfer was interrupted. Try again.");
    case R::io:
        return byPeer ? peer + QStringLiteral(" could not save the files.")
                      : QStringLiteral("zuvo could not read or save the files on this ") + kind +
                            QLatin1Char('.');
    case R::declined:
        return peer + QStringLiteral(" declined.");
    case R::unanswered:
        return peer + QStringLiteral(" did not accept the files. Open zuvo on it, then send again.");
    }
    // A value outside the listed reasons reads the same as invalid.
    return QStringLiteral("The transfer was refused as invalid.");
}

// Only replaced and unauthorized name the own device; for the other states selfKind has no effect.
QString statusSentence(ConnectionStatus status, DeviceKind selfKind) {
    using S = ConnectionStatus;
    switch (status) {
    case S::offline:
        return QStringLiteral("Not connected.");
    case S::noGroup:
        return QStringLiteral("Not paired yet.");
    case S::connecting:
        return QStringLiteral("Connecting.");
    case S::online:
        return QStringLiteral("Connected.");
    case S::waitingToRetry:
        return QStringLiteral("Connection lost. Trying again.");
    case S::replaced:
        return QStringLiteral("zuvo is open somewhere else on this ") + kindWord(selfKind) + QLatin1Char('.');
    case S::unauthorized:
        return QStringLiteral("The zuvo server did not accept this pairing. Reset this ") +
               kindWord(selfKind) + QStringLiteral(" and pair again.");
    case S::enrollmentClosed:
        return QStringLiteral("The zuvo server is not taking new devices right now.");
    case S::tooManyDevices:
        return QStringLiteral("Too many devices are connected right now.");
    case S::groupDeleted:
        return QStringLiteral("Your devices were unpaired. Pair again to continue.");
    }
    // A status that matches no case is shown as offline.
    return QStringLiteral("Not connected.");
}

// Must stay a complete sentence, because sentSentence appends it after its own full stop.
QString foldersFlattenedSentence(const QString& peerName) {
    return peerName + QStringLiteral(" runs an older zuvo, so the folders were not kept.");
}

// Ends without a full stop, unlike the sentences around it.
QString waitingToAcceptSentence(const QString& peerName) {
    return QStringLiteral("Waiting for ") + peerName + QStringLiteral(" to accept");
}

// With "Den" and flattened set, the result is "Sent to Den. Den runs an older zuvo, so the folders
// were not kept."; otherwise it stops after the first sentence.
QString sentSentence(const QString& peerName, bool flattened) {
    const QString sent = QStringLiteral("Sent to ") + peerName + u'.';
    return flattened ? sent + u' ' + foldersFlattenedSentence(peerName) : sent;
}

// Expects at least one item: receivedWhat gives an empty string for an empty list, which would
// leave nothing between "Received" and "from".
QString receivedSentence(const std::vector<ReceivedItem>& items, const QString& peerName) {
    return QStringLiteral("Received ") + receivedWhat(items) + QStringLiteral(" from ") + peerName + u'.';
}

QString couldNotSaveSentence(const QString& fileName) {
    return QStringLiteral("zuvo could not save ") + fileName + u'.';
}

QString filesGoneSentence() {
    return QStringLiteral("Those files are not there anymore.");
}

namespace {

// Maps the detail text of a failed join to advice for the user. The comparisons are case-sensitive
// and need the exact text, except for the relay test, so a changed spelling on the producing side
// drops to the general sentence at the end.
QString failedJoinBody(const QString& detail) {
    if (detail == QLatin1String("bad_message"))
        return QStringLiteral("That code did not work. Show a new code and try again.");
    if (detail == QLatin1String("room_full"))
        return QStringLiteral("That code was already used. Show a new code and try again.");
    if (detail == QLatin1String("timeout"))
        return QStringLiteral("The other device stopped answering. Try again.");
    // Matched by prefix, so "relay" followed by further text gives the same advice.
    if (detail.startsWith(QLatin1String("relay")))
        return QStringLiteral("Could not reach the zuvo server. Check the connection and try again.");
    if (detail == QLatin1String("roster"))
        return QStringLiteral("Could not save the device list. Try again.");
    // Takes unknown details and also the empty string that joinSentence passes when the result has
    // no detail.
    return QStringLiteral("Something went wrong. Try again.");
}

} // namespace

// Each outcome gives a title and a body. joined and granted share one text, and only failed goes
// on to look at the detail, through failedJoinBody.
JoinSentence joinSentence(const JoinResult& result, DeviceKind selfKind) {
    // The result may carry no peer; the general phrase then fills the place of the name, as in
    // "Paired with the other device".
    const QString other = result.peer ? result.peer->name : QStringLiteral("the other device");
    const QString kind = kindWord(selfKind);
    using O = JoinOutcome;
    switch (result.outcome) {
    case O::joined:
    case O::granted:
        return {QStringLiteral("Paired with ") + other, QStringLiteral("You can send files to it now.")};
    case O::alreadyPaired:
        return {QStringLiteral("Already paired"),
                other + QStringLiteral(" and this ") + kind + QStringLiteral(" are already paired.")};
    case O::conflict:
        return {other + QStringLiteral(" belongs to another group"),
                QStringLiteral("Reset this ") + kind + QStringLiteral(" to pair it with ") + other +
                    QStringLiteral(", or reset ") + other + QStringLiteral(" instead.")};
    case O::cancelled:
        return {QStringLiteral("Pairing cancelled"), QStringLiteral("Nothing was changed.")};
    case O::expired:
        return {QStringLiteral("That code expired"), QStringLiteral("Show a new code and scan it again.")};
    case O::failed:
        // Leaves the switch for the return below it, which also serves a value that matches no
        // case.
        break;
    }
    return {QStringLiteral("Pairing failed"), failedJoinBody(result.detail.value_or(QString()))};
}

// Exactly one file is called by its name, without its folder; any other number becomes a count, so
// an empty list gives "0 files".
QString offerWhat(const std::vector<TransferFile>& files) {
    return files.size() == 1 ? files.front().name : fileCountWord(std::int64_t(files.size()));
}

// The size comes from the offer's own total and is not added up from the files here.
QString offerTitle(const IncomingOffer& offer) {
    return offer.peerName + QStringLiteral(" wants to send ") + offerWhat(offer.files) +
           QStringLiteral(" (") + formatBytes(offer.total) + QLatin1Char(')');
}

namespace {

// A missing path and an empty one both mean no folder. The presence test must come first, because
// the path is dereferenced after it.
bool hasFolder(const TransferFile& f) {
    return f.path && !f.path->isEmpty();
}

} // namespace

// Picks the names to list below the offer's title, at most three. A single file without a folder
// gives an empty result, since offerTitle already names it; a single file inside a folder is still
// listed, because the title leaves the folder out.
OfferNames offerNames(const IncomingOffer& offer) {
    const auto& files = offer.files;
    if (files.size() == 1 && !hasFolder(files.front())) return {};
    OfferNames out;
    for (std::size_t i = 0; i < files.size() && i < 3; ++i)
        out.names << (hasFolder(files[i]) ? *files[i].path + QLatin1Char('/') + files[i].name
                                          : files[i].name);
    // Five files give three names and a rest of 2; with three files or fewer the rest is 0.
    out.rest = int(files.size()) - int(out.names.size());
    return out;
}

// arg() can be used here because a number brings no "%1" of its own.
QString andMore(int count) {
    return QStringLiteral("and %1 more").arg(count);
}

QString offerCountdown(std::chrono::milliseconds left) {
    return QStringLiteral("Closes in ") + formatCountdown(left);
}

// Names the files through offerWhat just as offerTitle does, but gives no size.
QString missedOfferTitle(const QString& senderName, const std::vector<TransferFile>& files) {
    return senderName + QStringLiteral(" wanted to send ") + offerWhat(files);
}

// The declined test comes first, so timedOut counts only for the other resolutions.
QString missedOfferText(OfferResolution resolution, bool timedOut, const QString& senderName) {
    if (resolution == OfferResolution::declined)
        return QStringLiteral("Update zuvo on ") + senderName + QStringLiteral(" so zuvo can ask you first.");
    if (timedOut) return QStringLiteral("Nobody answered in time. Ask them to send again.");
    return QStringLiteral("Open zuvo, then ask them to send again.");
}

// Only 1 takes the singular; 0 gives "0 files".
QString fileCountWord(std::int64_t count) {
    return count == 1 ? QStringLiteral("1 file") : QString::number(count) + QStringLiteral(" files");
}

// Shows the first name and counts the others: four names starting with "a.txt" give "a.txt and 3
// more". An empty list gives an empty string.
QString filesLabel(const QStringList& names) {
    if (names.isEmpty()) return {};
    if (names.size() == 1) return names.front();
    return names.front() + QStringLiteral(" and ") + QString::number(names.size() - 1) +
           QStringLiteral(" more");
}

// Names a single item and counts several. It relies, as the functions below do, on isFolder()
// being true only when the item's file count is set, because that count is dereferenced without a
// further test.
QString receivedWhat(const std::vector<ReceivedItem>& items) {
    if (items.empty()) return {};
    if (items.size() == 1) {
        const auto& item = items.front();
        if (!item.isFolder()) return item.name;
        return item.name + QStringLiteral(" (") + fileCountWord(*item.files) + QLatin1Char(')');
    }
    std::int64_t count = 0;
    // A folder adds the files it holds, not one for itself: a folder of 3 files and one loose file
    // make "4 files".
    for (const auto& item : items)
        count += item.isFolder() ? *item.files : 1;
    return fileCountWord(count);
}

QString receivedLabel(const ReceivedItem& item) {
    return item.isFolder() ? item.name + QStringLiteral(", ") + fileCountWord(*item.files) : item.name;
}

// Ends openly with "to" and names no receiver, as in "Send a.txt to".
QString sendItemTitle(const ReceivedItem& item) {
    return QStringLiteral("Send ") + receivedLabel(item) + QStringLiteral(" to");
}

// A file's location is already the folder that holds it and is returned unchanged.
QString receivedPlaceOf(const ReceivedItem& item) {
    if (!item.isFolder()) return item.location;
    // A folder item's location names the folder itself; the user finds it in the folder above.
    const auto slash = item.location.lastIndexOf(QLatin1Char('/'));
    // "Download/zuvo/Trip" gives "Download/zuvo". A location with no slash, or with its only slash
    // at the start, is returned whole, because cutting there would leave nothing.
    return slash > 0 ? item.location.left(slash) : item.location;
}

// The place comes from receivedPlaceOf, so a missing folder is reported by the folder above it and
// not by its own path.
QString missingItemSentence(const ReceivedItem& item) {
    return (item.isFolder() ? QStringLiteral("That folder is no longer in ")
                            : QStringLiteral("That file is no longer in ")) +
           receivedPlaceOf(item) + QLatin1Char('.');
}

// The added sentence begins with a space because missingItemSentence ends with its full stop.
QString deletedMissingSentence(const ReceivedItem& item) {
    return missingItemSentence(item) + QStringLiteral(" zuvo removed it from the list.");
}

// Tells the user that only the list entry is gone, and where the item itself remains.
QString removedFromListSentence(const ReceivedItem& item) {
    return QStringLiteral("Removed ") + item.name +
           (item.isFolder() ? QStringLiteral(" from the list. The folder stays in ")
                            : QStringLiteral(" from the list. The file stays in ")) +
           receivedPlaceOf(item) + QLatin1Char('.');
}

QString deleteItemTitle(const ReceivedItem& item) {
    return QStringLiteral("Delete ") + item.name + QLatin1Char('?');
}

// A folder's text also says how many files go with it: with 3 files on a TV it reads "The folder
// and its 3 files are removed from this TV."
QString deleteItemBody(const ReceivedItem& item, DeviceKind selfKind) {
    if (!item.isFolder())
        return QStringLiteral("It is removed from this ") + kindWord(selfKind) + QLatin1Char('.');
    return QStringLiteral("The folder and its ") + fileCountWord(*item.files) +
           QStringLiteral(" are removed from this ") + kindWord(selfKind) + QLatin1Char('.');
}

QString deletedItemSentence(const ReceivedItem& item) {
    return QStringLiteral("Deleted ") + item.name + QLatin1Char('.');
}

QString couldNotDeleteTitle(const ReceivedItem& item) {
    return QStringLiteral("Could not delete ") + item.name;
}

QString cannotReadItemSentence(const ReceivedItem& item) {
    return QStringLiteral("zuvo could not read ") + item.name + QLatin1Char('.');
}

// Takes a bare name instead of an item, so it also works where no ReceivedItem is at hand.
QString noAppOpensItemSentence(const QString& name, DeviceKind selfKind) {
    return QStringLiteral("No app on this ") + kindWord(selfKind) + QStringLiteral(" can open ") + name +
           QLatin1Char('.');
}

} // namespace zuvo
