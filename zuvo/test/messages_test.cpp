/*
 * Pins the exact wording shown to users for transfers, connection states, pairing, offers and
 * received items by comparing what the sentence functions return with literal text. Small helpers
 * build the inputs: plain files and offers at the top, received files and folders further down.
 * The largest test writes its expected sentences as patterns with <peer> and <kind> and expands
 * them with fill, so one row covers several device kinds. The tests share constants and helpers
 * but no changing state, so their order does not matter.
 */
#include "zuvo/app/messages.h"
#include "zuvo/app/received.h"

#include <gtest/gtest.h>

#include "zuvo/test/text_printer.h"

using namespace zuvo;
using namespace std::chrono_literals;

namespace {

// A name with a placeholder in it: sentences must insert names as they are.
const QString kPeer = QStringLiteral("Ana %1");

// Fills the placeholders of a sentence as written in the wording tables.
QString fill(const char* pattern, const QString& peer, DeviceKind kind) {
    // The kind goes in before the peer, so a peer name that happened to contain "<kind>" would
    // stay as it is. Plain replacement is used instead of arg(), which would treat the %1 in kPeer
    // as a placeholder. With kPeer, "<peer> is busy." becomes "Ana %1 is busy."
    return QString::fromUtf8(pattern)
        .replace(QStringLiteral("<kind>"), kindWord(kind))
        .replace("<peer>", peer);
}

// A null folder leaves path at its default, while "" assigns an empty string. OfferTexts needs
// both forms to show that they give the same result.
TransferFile file(const char* name, const char* folder = nullptr, std::int64_t size = 0) {
    TransferFile f;
    f.name = QString::fromUtf8(name);
    if (folder) f.path = QString::fromUtf8(folder);
    f.size = size;
    return f;
}

// Builds an offer whose total is the sum of its file sizes, so a test states sizes once, on the
// files. The sender is fixed as "Ana", which is why expected titles below start with that name.
IncomingOffer offerOf(std::vector<TransferFile> files) {
    IncomingOffer o;
    o.peerName = QStringLiteral("Ana");
    for (const auto& f : files)
        o.total += f.size;
    // Moved only after the loop has read the sizes: moving first would leave nothing dependable to
    // add up.
    o.files = std::move(files);
    return o;
}

} // namespace

// These literals matter beyond this test. fill takes its kind words from kindWord as well, so a
// wrong word there could turn up on both sides of a table comparison and go unnoticed.
TEST(Messages, KindWords) {
    EXPECT_EQ(kindWord(DeviceKind::phone), QStringLiteral("phone"));
    EXPECT_EQ(kindWord(DeviceKind::tv), QStringLiteral("TV"));
    EXPECT_EQ(kindWord(DeviceKind::mac), QStringLiteral("Mac"));
}

TEST(Messages, FailureStatusAndJoinTablesForEveryKind) {
    using R = TransferFailureReason;
    // byPeer is the sentence expected when the second argument of failureSentence is true, own
    // when it is false. A null own means that both directions share one sentence, so a new reason
    // needs own only where the wording differs.
    const struct {
        R reason;
        const char* byPeer;
        const char* own;
    } failures[] = {
        {R::offline, "<peer> is offline. Open zuvo on it and try again.", nullptr},
        {R::unreachable, "<peer> did not wake up. Open zuvo on it and try again.", nullptr},
        {R::noResponse, "<peer> did not answer. Try again.", nullptr},
        {R::notInGroup, "This <kind> is not paired.", nullptr},
        {R::disconnected, "The connection dropped. Try again.", nullptr},
        {R::replay, "<peer> refused a repeated transfer.", nullptr},
        {R::stale, "<peer> refused the transfer. Check the clock on both devices.", nullptr},
        {R::busy, "<peer> is busy. Try again in a moment.", nullptr},
        {R::noSpace, "<peer> is out of space.", "This <kind> is out of space."},
        {R::invalid, "The transfer was refused as invalid.", nullptr},
        {R::user, "<peer> cancelled.", "Cancelled."},
        {R::timeout, "The transfer stalled and timed out.", nullptr},
        {R::outOfOrder, "The transfer was interrupted. Try again.", nullptr},
        {R::io, "<peer> could not save the files.", "zuvo could not read or save the files on this <kind>."},
        {R::declined, "<peer> declined.", nullptr},
        {R::unanswered, "<peer> did not accept the files. Open zuvo on it, then send again.", nullptr},
    };
    using S = ConnectionStatus;
    // No status text names a peer, so the loop below passes an empty name to fill and only <kind>
    // is replaced.
    const struct {
        S status;
        const char* text;
    } statuses[] = {
        {S::offline, "Not connected."},
        {S::noGroup, "Not paired yet."},
        {S::connecting, "Connecting."},
        {S::online, "Connected."},
        {S::waitingToRetry, "Connection lost. Trying again."},
        {S::replaced, "zuvo is open somewhere else on this <kind>."},
        {S::unauthorized, "The zuvo server did not accept this pairing. Reset this <kind> and pair again."},
        {S::enrollmentClosed, "The zuvo server is not taking new devices right now."},
        {S::tooManyDevices, "Too many devices are connected right now."},
        {S::groupDeleted, "Your devices were unpaired. Pair again to continue."},
    };
    using O = JoinOutcome;
    // Stands for a result without any detail. The failed rows use it next to an empty detail, "",
    // to show that both end in the general sentence.
    const std::optional<QString> none;
    // For failed results the detail picks the body. "relay", "relay_503" and "relay_connecting"
    // share one sentence, whereas "peer:roster" does not get the sentence of "roster" but the
    // general one, like "closed". The title stays "Pairing failed" throughout.
    const struct {
        O outcome;
        std::optional<QString> detail;
        const char* title;
        const char* body;
    } joins[] = {
        {O::joined, none, "Paired with <peer>", "You can send files to it now."},
        {O::granted, none, "Paired with <peer>", "You can send files to it now."},
        {O::alreadyPaired, none, "Already paired", "<peer> and this <kind> are already paired."},
        {O::conflict, none, "<peer> belongs to another group",
         "Reset this <kind> to pair it with <peer>, or reset <peer> instead."},
        {O::cancelled, none, "Pairing cancelled", "Nothing was changed."},
        {O::expired, none, "That code expired", "Show a new code and scan it again."},
        {O::failed, "bad_message", "Pairing failed",
         "That code did not work. Show a new code and try again."},
        {O::failed, "room_full", "Pairing failed",
         "That code was already used. Show a new code and try again."},
        {O::failed, "timeout", "Pairing failed", "The other device stopped answering. Try again."},
        {O::failed, "relay", "Pairing failed",
         "Could not reach the zuvo server. Check the connection and try again."},
        {O::failed, "relay_503", "Pairing failed",
         "Could not reach the zuvo server. Check the connection and try again."},
        {O::failed, "relay_connecting", "Pairing failed",
         "Could not reach the zuvo server. Check the connection and try again."},
        {O::failed, "roster", "Pairing failed", "Could not save the device list. Try again."},
        {O::failed, "peer:roster", "Pairing failed", "Something went wrong. Try again."},
        {O::failed, "closed", "Pairing failed", "Something went wrong. Try again."},
        {O::failed, "", "Pairing failed", "Something went wrong. Try again."},
        {O::failed, none, "Pairing failed", "Something went wrong. Try again."},
    };
    // The peer stays a Mac while the loop changes the kind of this device. With kind phone, the
    // alreadyPaired body must say "this phone", so taking the word from the peer's kind by mistake
    // fails the test.
    const DeviceInfo peer{QStringLiteral("0123456789abcdef0123456789abcdef"), kPeer, DeviceKind::mac};

    // Running the tables for several kinds catches a sentence with a fixed device word, which
    // would pass for one kind and fail for the others.
    for (DeviceKind kind : {DeviceKind::phone, DeviceKind::tv, DeviceKind::mac}) {
        // Adds the kind to failure output; the comparisons inside the loops do not say which round
        // they belong to.
        SCOPED_TRACE(kindWord(kind).toStdString());
        for (const auto& f : failures) {
            // Falls back to byPeer when the row has no text of its own. For noSpace on a TV this
            // gives "This TV is out of space.", while the byPeer text gives "Ana %1 is out of
            // space."
            const QString own = fill(f.own ? f.own : f.byPeer, kPeer, kind);
            EXPECT_EQ(failureSentence(f.reason, true, kPeer, kind), fill(f.byPeer, kPeer, kind));
            EXPECT_EQ(failureSentence(f.reason, false, kPeer, kind), own);
        }
        for (const auto& s : statuses)
            EXPECT_EQ(statusSentence(s.status, kind), fill(s.text, QString(), kind));
        for (const auto& j : joins) {
            // The last field is false here and true in the check without a peer; the expected
            // patterns are the same for both.
            const auto withPeer = joinSentence(JoinResult{j.outcome, peer, j.detail, false}, kind);
            EXPECT_EQ(withPeer, (JoinSentence{fill(j.title, kPeer, kind), fill(j.body, kPeer, kind)}))
                << toString(j.outcome).toStdString() << " " << j.detail.value_or("(none)").toStdString();
            const QString other = QStringLiteral("the other device");
            // Without a peer, the words "the other device" take the place of the name in title and
            // body alike, so a joined result reads "Paired with the other device".
            const auto noPeer = joinSentence(JoinResult{j.outcome, std::nullopt, j.detail, true}, kind);
            EXPECT_EQ(noPeer, (JoinSentence{fill(j.title, other, kind), fill(j.body, other, kind)}));
        }
    }
    // Spot checks written out in full.
    EXPECT_EQ(failureSentence(R::noSpace, false, kPeer, DeviceKind::tv),
              QStringLiteral("This TV is out of space."));
    EXPECT_EQ(statusSentence(S::replaced, DeviceKind::mac),
              QStringLiteral("zuvo is open somewhere else on this Mac."));
    EXPECT_EQ(joinSentence(JoinResult{O::joined, std::nullopt, std::nullopt, false}, DeviceKind::phone).title,
              QStringLiteral("Paired with the other device"));
}

// The %1 in kPeer must come out untouched. A chain of arg() calls could put a later argument into
// the name.
TEST(Messages, TransferSentencesWithANameOnly) {
    EXPECT_EQ(foldersFlattenedSentence(kPeer),
              QStringLiteral("Ana %1 runs an older zuvo, so the folders were not kept."));
    EXPECT_EQ(waitingToAcceptSentence(kPeer), QStringLiteral("Waiting for Ana %1 to accept"));
}

// Only 1 takes the singular, 0 is plural, and 1234 is written without a thousands separator. For
// several names the label shows the first and counts the rest: three names give "a.txt and 2
// more".
TEST(Messages, CountsAndLabels) {
    EXPECT_EQ(fileCountWord(0), QStringLiteral("0 files"));
    EXPECT_EQ(fileCountWord(1), QStringLiteral("1 file"));
    EXPECT_EQ(fileCountWord(1234), QStringLiteral("1234 files"));
    // QString() compares equal to any empty string, so this does not tell a null result from an
    // empty one.
    EXPECT_EQ(filesLabel({}), QString());
    EXPECT_EQ(filesLabel({QStringLiteral("a.txt")}), QStringLiteral("a.txt"));
    EXPECT_EQ(filesLabel({QStringLiteral("a.txt"), QStringLiteral("b"), QStringLiteral("c")}),
              QStringLiteral("a.txt and 2 more"));
    EXPECT_EQ(andMore(2), QStringLiteral("and 2 more"));
}

TEST(Messages, OfferTexts) {
    EXPECT_EQ(offerWhat({}), QStringLiteral("0 files"));
    // The folder is left out here even though the file has one; offerNames is where it appears.
    EXPECT_EQ(offerWhat({file("a.txt", "Trip")}), QStringLiteral("a.txt"));
    EXPECT_EQ(offerWhat({file("a.txt"), file("b.txt")}), QStringLiteral("2 files"));

    // Units are decimal: 1500 bytes read as 1.5 KB, which a divisor of 1024 would not give.
    EXPECT_EQ(offerTitle(offerOf({file("a.txt", nullptr, 1500)})),
              QStringLiteral("Ana wants to send a.txt (1.5 KB)"));
    // The size is the total of both files: 1,000,000 + 250,000 = 1,250,000 bytes, or 1.25 MB,
    // shown with one decimal as 1.3.
    EXPECT_EQ(offerTitle(offerOf({file("a", nullptr, 1'000'000), file("b", nullptr, 250'000)})),
              QStringLiteral("Ana wants to send 2 files (1.3 MB)"));

    // A single file without a folder yields no names, since offerTitle already shows its name.
    // With a folder it is listed, because the title does not show the path.
    EXPECT_EQ(offerNames(offerOf({file("a.txt")})), OfferNames{});
    EXPECT_EQ(offerNames(offerOf({file("a.txt", "")})), OfferNames{}); // an empty folder is no folder
    EXPECT_EQ(offerNames(offerOf({file("a.jpg", "Trip/Day 1")})), (OfferNames{{"Trip/Day 1/a.jpg"}, 0}));
    EXPECT_EQ(offerNames(offerOf({file("a"), file("b")})), (OfferNames{{"a", "b"}, 0}));
    // At most three names are listed, in offer order, and the number holds the rest: five files
    // give three names and 5 - 3 = 2.
    EXPECT_EQ(offerNames(offerOf({file("a"), file("b.jpg", "Trip"), file("c"), file("d"), file("e")})),
              (OfferNames{{"a", "Trip/b.jpg", "c"}, 2}));

    // 65 seconds are 1 minute and 5 seconds, with the seconds padded to two digits. Time already
    // past counts as zero instead of giving a negative clock.
    EXPECT_EQ(offerCountdown(65s), QStringLiteral("Closes in 1:05"));
    EXPECT_EQ(offerCountdown(-5s), QStringLiteral("Closes in 0:00"));
}

TEST(Messages, MissedOfferTexts) {
    const auto one = offerOf({file("a.txt")});
    const auto three = offerOf({file("a"), file("b"), file("c")});
    EXPECT_EQ(missedOfferTitle(QStringLiteral("Ana"), one.files), QStringLiteral("Ana wanted to send a.txt"));

    using Res = OfferResolution;
    // The resolution decides first and timedOut matters only for unanswered offers: true says that
    // nobody answered in time, false gives the same advice as withdrawn and failed.
    const struct {
        Res resolution;
        bool timedOut;
        const char* text;
    } cases[] = {
        {Res::declined, false, "Update zuvo on Ana so zuvo can ask you first."},
        {Res::declined, true, "Update zuvo on Ana so zuvo can ask you first."}, // declined wins
        {Res::unanswered, true, "Nobody answered in time. Ask them to send again."},
        {Res::unanswered, false, "Open zuvo, then ask them to send again."},
        {Res::withdrawn, false, "Open zuvo, then ask them to send again."},
        {Res::failed, false, "Open zuvo, then ask them to send again."},
    };
    for (const auto& c : cases) {
        // The time can be any moment, as neither the title nor the text shows it.
        const MissedOffer missed{three, c.resolution, c.timedOut, QDateTime::currentDateTime()};
        EXPECT_EQ(missed.title(), QStringLiteral("Ana wanted to send 3 files"));
        EXPECT_EQ(missed.text(), QString::fromLatin1(c.text)) << toString(c.resolution).toStdString();
    }
}

namespace {

// Every item gets the same id, so tests that put several items in one list rely on the functions
// counting entries, not distinct ids.
ReceivedItem fileItem(const char* name, const char* location) {
    ReceivedItem item;
    item.id = QStringLiteral("0123/0");
    item.name = QString::fromUtf8(name);
    item.location = QString::fromUtf8(location);
    return item;
}

ReceivedItem folderItem(const char* name, const char* location, std::int64_t files) {
    ReceivedItem item = fileItem(name, location);
    // This MIME value is what marks the item as a folder; name and location have the same form as
    // for a file.
    item.mime = QString::fromLatin1(ReceivedItem::kFolderMime);
    item.files = files;
    return item;
}

} // namespace

TEST(Messages, ReceivedWhatAndLabels) {
    const auto photo = fileItem("photo.jpg", "Downloads");
    const auto trip = folderItem("Trip", "Downloads/Trip", 3);
    const auto single = folderItem("Notes", "Downloads/Notes", 1);

    EXPECT_EQ(receivedWhat({}), QString());
    EXPECT_EQ(receivedWhat({photo}), QStringLiteral("photo.jpg"));
    EXPECT_EQ(receivedWhat({single}), QStringLiteral("Notes (1 file)"));
    EXPECT_EQ(receivedWhat({trip}), QStringLiteral("Trip (3 files)"));
    // A folder counts with the files inside it and not as an item of its own: 3 in Trip plus the
    // photo make 4.
    EXPECT_EQ(receivedWhat({trip, photo}), QStringLiteral("4 files"));
    // The same item twice counts twice; nothing is merged by id or name.
    EXPECT_EQ(receivedWhat({photo, photo}), QStringLiteral("2 files"));

    EXPECT_EQ(receivedLabel(photo), QStringLiteral("photo.jpg"));
    // The label puts the count after a comma, where receivedWhat uses brackets. sendItemTitle
    // builds on the comma form.
    EXPECT_EQ(receivedLabel(trip), QStringLiteral("Trip, 3 files"));
    EXPECT_EQ(sendItemTitle(trip), QStringLiteral("Send Trip, 3 files to"));
    EXPECT_EQ(sendItemTitle(photo), QStringLiteral("Send photo.jpg to"));
}

TEST(Messages, ReceivedItemPlacesAndActions) {
    // For a folder the place is the location cut at its last "/", so "Downloads/zuvo/Trip" gives
    // "Downloads/zuvo". In "/Trip" that cut would leave nothing, hence the whole location.
    const struct {
        ReceivedItem item;
        const char* place;
    } places[] = {
        {fileItem("a.txt", "Downloads/zuvo"), "Downloads/zuvo"}, // a file: its location as it is
        {folderItem("Trip", "Downloads/Trip", 2), "Downloads"},  // a folder: the folder above it
        {folderItem("Trip", "Downloads/zuvo/Trip", 2), "Downloads/zuvo"},
        {folderItem("Trip", "Trip", 2), "Trip"},   // no "/": the whole location
        {folderItem("Trip", "/Trip", 2), "/Trip"}, // only a leading "/": the whole location
    };
    for (const auto& p : places)
        EXPECT_EQ(receivedPlaceOf(p.item), QString::fromUtf8(p.place)) << p.item.location.toStdString();

    // This local hides the helper function file() for the rest of the test, so a TransferFile
    // cannot be built with it here.
    const auto file = fileItem("a.txt", "Downloads");
    const auto folder = folderItem("Trip", "Downloads/Trip", 3);
    const auto one = folderItem("Notes", "Downloads/Notes", 1);

    EXPECT_EQ(missingItemSentence(file), QStringLiteral("That file is no longer in Downloads."));
    // The sentence names the place, not the location: "Downloads", although the folder's own
    // location is "Downloads/Trip".
    EXPECT_EQ(missingItemSentence(folder), QStringLiteral("That folder is no longer in Downloads."));
    EXPECT_EQ(deletedMissingSentence(folder),
              QStringLiteral("That folder is no longer in Downloads. zuvo removed it from the list."));
    EXPECT_EQ(removedFromListSentence(file),
              QStringLiteral("Removed a.txt from the list. The file stays in Downloads."));
    EXPECT_EQ(removedFromListSentence(folder),
              QStringLiteral("Removed Trip from the list. The folder stays in Downloads."));
    EXPECT_EQ(deleteItemTitle(file), QStringLiteral("Delete a.txt?"));
    EXPECT_EQ(deleteItemBody(file, DeviceKind::tv), QStringLiteral("It is removed from this TV."));
    // A folder's text gives its file count, and the count decides between "file" and "files"; the
    // item with one file below covers the singular.
    EXPECT_EQ(deleteItemBody(folder, DeviceKind::mac),
              QStringLiteral("The folder and its 3 files are removed from this Mac."));
    EXPECT_EQ(deleteItemBody(one, DeviceKind::phone),
              QStringLiteral("The folder and its 1 file are removed from this phone."));
    EXPECT_EQ(deletedItemSentence(folder), QStringLiteral("Deleted Trip."));
    EXPECT_EQ(couldNotDeleteTitle(file), QStringLiteral("Could not delete a.txt"));
    EXPECT_EQ(cannotReadItemSentence(file), QStringLiteral("zuvo could not read a.txt."));
    // Without a second argument the sentence speaks of a phone, so callers on other devices must
    // pass their kind.
    EXPECT_EQ(noAppOpensItemSentence(QStringLiteral("a.xyz")),
              QStringLiteral("No app on this phone can open a.xyz."));
    EXPECT_EQ(noAppOpensItemSentence(QStringLiteral("a.xyz"), DeviceKind::tv),
              QStringLiteral("No app on this TV can open a.xyz."));
}
