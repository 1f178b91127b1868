// The TV's transfer trackers over a scripted controller: which transfers get a card, what the cards
// say through a transfer's life, the lingers, the retries' placeholders and the end of following.

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "zuvo/app/format.h"
#include "zuvo/test/screens/tv_source.h"
#include "zuvo/testsupport/screen.h"
#include "zuvo/ui/tv/outgoing.h"
#include "zuvo/ui/tv/tv_app.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::Timings;
using test::waitUntil;

// A card without a key gives an empty string, so this can be polled while no card is up.
QString key(const QVariantMap& card) {
    return card.value("key").toString();
}

TEST(TvOutgoingTest, FirstLines) {
    auto handle =
        TransferHandle::create(TransferDirection::outgoing, {}, "t", {}, "p", "Mia's phone", std::nullopt);
    struct Case {
        TransferState state;
        int attempt;
        bool done;
        const char* line;
    };
    // A later attempt changes the text of waking and offering, while pending and transferring read
    // the same on attempt 2. Retrying speaks of the lost connection even on attempt 1. In the last
    // row the state is still transferring, so `done` has to win over the state.
    const Case cases[] = {
        {TransferState::waking, 1, false, "Waking Mia's phone"},
        {TransferState::offering, 1, false, "Waiting for Mia's phone"},
        {TransferState::waking, 2, false, "Connection lost. Trying again."},
        {TransferState::offering, 3, false, "Connection lost. Trying again."},
        {TransferState::retrying, 1, false, "Connection lost. Trying again."},
        {TransferState::pending, 1, false, "Waiting for Mia's phone to accept"},
        {TransferState::pending, 2, false, "Waiting for Mia's phone to accept"},
        {TransferState::transferring, 2, false, "To Mia's phone"},
        {TransferState::finishing, 1, false, "Finishing on Mia's phone"},
        {TransferState::completed, 1, false, "Sent to Mia's phone"},
        {TransferState::failed, 1, false, "Stopped"},
        {TransferState::transferring, 1, true, "Sent to Mia's phone"},
    };
    for (const auto& c : cases) {
        // The entry is made by hand, without a tracker or events. State and attempt are set on the
        // entry's own progress, so one transfer can serve all rows.
        OutgoingEntry entry{handle.transfer(), {}, 0, c.done};
        entry.progress.state = c.state;
        entry.progress.attempt = c.attempt;
        EXPECT_EQ(outgoingLine(entry), c.line) << toString(c.state).toStdString() << " " << c.attempt;
    }
}

TEST(TvOutgoingTest, ALaterAttemptKeepsTheBytesReachedAndASuccessLingers) {
    Timings timings;
    // The linger has to outlast the wait that looks for `done`, yet be short enough for the test
    // to wait for the card's end.
    uiTiming().sentLinger = 30ms;
    ScriptedSource source;
    TvOutgoing outgoing(source);
    auto send = source.add(TransferDirection::outgoing, "s1");
    // No wait is needed here: the source's change reaches the tracker inside add(). Progress and
    // results arrive later, so the checks on them go through waitUntil.
    ASSERT_TRUE(outgoing.current());
    send.setProgress(0, 0, TransferState::waking);
    ASSERT_TRUE(waitUntil([&] { return outgoing.card().value("line") == "Waking den pc"; }));
    EXPECT_EQ(outgoing.card().value("bar").toDouble(), 0);

    send.setProgress(400, 0, TransferState::transferring);
    ASSERT_TRUE(waitUntil([&] { return outgoing.current()->progress.bytesDone == 400; }));
    EXPECT_TRUE(outgoing.card().value("showPath").toBool());
    // The link broke; the second attempt wakes the peer again from 0.
    send.setAttempt(2, "a2");
    send.setProgress(0, 0, TransferState::waking);
    // Waits for the attempt and not for the bytes, because the bytes on the card are expected not
    // to move.
    ASSERT_TRUE(waitUntil([&] { return outgoing.current()->progress.attempt == 2; }));
    auto card = outgoing.card();
    EXPECT_EQ(card.value("line"), "Connection lost. Trying again.");
    // The second attempt reported 0 bytes, but the card goes on showing 400 of 1000. The bar
    // therefore stays at 0.4, at half opacity until bytes flow again.
    EXPECT_EQ(card.value("bytes"), formatProgress(400, 1000));
    EXPECT_EQ(card.value("iconColor").value<QColor>(), QColor("#6A7BFF"));
    EXPECT_EQ(card.value("barOpacity").toDouble(), 0.5);
    EXPECT_DOUBLE_EQ(card.value("bar").toDouble(), 0.4);

    send.setProgress(1000, 0, TransferState::transferring);
    send.finish(TransferResult::success());
    // `current()` is tested first because it is null once the card has gone, and reading `done`
    // through it would then crash the test instead of failing it.
    ASSERT_TRUE(waitUntil([&] { return outgoing.current() && outgoing.current()->done; }));
    card = outgoing.card();
    EXPECT_EQ(card.value("line"), "Sent to den pc");
    EXPECT_EQ(card.value("icon"), "check_circle_outline");
    EXPECT_EQ(card.value("bar").toDouble(), 1);
    ASSERT_TRUE(waitUntil([&] { return !outgoing.current(); }));

    // A failure leaves at once; a send already over when first seen gets no card.
    auto failing = source.add(TransferDirection::outgoing, "s2");
    ASSERT_TRUE(outgoing.current());
    failing.finish(TransferResult::failure(TransferFailureReason::offline));
    ASSERT_TRUE(waitUntil([&] { return !outgoing.current(); }));
    auto over =
        TransferHandle::create(TransferDirection::outgoing, {}, "s3", {}, "p", "den pc", std::nullopt);
    // Finished before it enters the list. add() would not do here, since it announces the transfer
    // while it is still running and the tracker would give it a card.
    over.finish(TransferResult::success());
    source.list.push_back(over.transfer());
    source.changes.add(true);
    EXPECT_FALSE(outgoing.current());
    // Incoming transfers are not this tracker's.
    source.add(TransferDirection::incoming, "r1");
    EXPECT_FALSE(outgoing.current());
}

// No linger is set for this case: what ends the card is the arrival of an item, not a time. Until
// then a finished transfer has a full bar and the word "Saving" in place of its bytes.
TEST(TvIncomingTest, ASuccessShowsSavingUntilItsFirstItem) {
    ScriptedSource source;
    TvIncoming incoming(source);
    auto receive = source.add(TransferDirection::incoming, "r1");
    EXPECT_TRUE(incoming.active());
    EXPECT_EQ(incoming.card().value("line"), "From den pc");
    receive.setProgress(500, 0, TransferState::transferring);
    ASSERT_TRUE(waitUntil([&] { return incoming.card().value("bytes") == formatProgress(500, 1000); }));
    EXPECT_TRUE(incoming.card().value("showPath").toBool());

    receive.finish(TransferResult::success());
    ASSERT_TRUE(waitUntil([&] { return incoming.current()->done; }));
    auto card = incoming.card();
    EXPECT_EQ(card.value("bytes"), "Saving");
    EXPECT_EQ(card.value("bar").toDouble(), 1);
    EXPECT_FALSE(card.value("showPath").toBool());
    // The item's id becomes "r1/0", so the tracker has to find the transfer by the part before the
    // slash.
    source.receive("r1");
    ASSERT_TRUE(waitUntil([&] { return !incoming.active(); }));
}

TEST(TvIncomingTest, AFailureKeptForRetryTurnsIntoItsPlaceholder) {
    ScriptedSource source;
    TvIncoming incoming(source);
    auto receive = source.add(TransferDirection::incoming, "r1");
    receive.setProgress(300, 0, TransferState::transferring);
    // The 300 bytes must have reached the tracker before the failure, as the placeholder's bar is
    // checked against them below.
    ASSERT_TRUE(waitUntil([&] { return incoming.current()->progress.bytesDone == 300; }));

    // The controller keeps a retry, then the transfer fails and leaves the snapshot.
    source.keepRetry(receive);
    // The retry is already in the list when the failure is told. In the other order the tracker
    // could see a failure with no retry and let the card go.
    receive.finish(TransferResult::failure(TransferFailureReason::disconnected));
    source.forget("r1");
    ASSERT_TRUE(waitUntil([&] { return incoming.current() && incoming.current()->placeholder; }));
    const auto card = incoming.card();
    EXPECT_EQ(card.value("line"), "Connection lost. Trying again.");
    EXPECT_EQ(card.value("iconColor").value<QColor>(), QColor("#6A7BFF"));
    EXPECT_EQ(card.value("barOpacity").toDouble(), 0.5);
    // 300 of 1000 bytes: the placeholder keeps the progress of the transfer that broke, though
    // forget() has taken it out of the list.
    EXPECT_DOUBLE_EQ(card.value("bar").toDouble(), 0.3);
    // A received item of that transfer does not end a placeholder; the retry's end does.
    source.receive("r1");
    // Items are delivered from the event loop. Without this the next check would pass before the
    // tracker had seen the item at all.
    QCoreApplication::processEvents();
    EXPECT_TRUE(incoming.active());
    // The change is told inside dropRetries(), so the card is gone by the next line without a
    // wait.
    source.dropRetries();
    EXPECT_FALSE(incoming.active());

    // Without a retry, a failure just leaves.
    auto other = source.add(TransferDirection::incoming, "r2");
    other.finish(TransferResult::failure(TransferFailureReason::user));
    ASSERT_TRUE(waitUntil([&] { return !incoming.active(); }));
}

TEST(TvIncomingTest, OneCardAtATimeAndNoneForWhatEndedBeforeItWasSeen) {
    ScriptedSource source;
    auto over =
        TransferHandle::create(TransferDirection::incoming, {}, "r0", {}, "p", "den pc", std::nullopt);
    // Over and in the list before the tracker exists, so this covers the first reading of the
    // list, where the outgoing test covers a later change.
    over.finish(TransferResult::success());
    source.list.push_back(over.transfer());
    TvIncoming incoming(source);
    EXPECT_FALSE(incoming.active());

    auto first = source.add(TransferDirection::incoming, "r1");
    auto second = source.add(TransferDirection::incoming, "r2");
    // Both transfers are running, and the one added first holds the card. When it fails, the
    // second takes its place without a new change from the source.
    EXPECT_EQ(key(incoming.card()), "r1");
    first.finish(TransferResult::failure(TransferFailureReason::user));
    ASSERT_TRUE(waitUntil([&] { return key(incoming.card()) == "r2"; }));
}

TEST(TvTrackersTest, AfterDisposeNothingIsTold) {
    ScriptedSource source;
    TvIncoming incoming(source);
    TvOutgoing outgoing(source);
    auto receive = source.add(TransferDirection::incoming, "r1");
    auto send = source.add(TransferDirection::outgoing, "s1");
    // The spies start after both transfers were added, so the signals of those additions are not
    // counted and the expected count is exactly 0.
    QSignalSpy incomingChanges(&incoming, &TvIncoming::changed);
    QSignalSpy outgoingChanges(&outgoing, &TvOutgoing::changed);
    incoming.dispose();
    outgoing.dispose();
    receive.setProgress(10, 0, TransferState::transferring);
    send.setProgress(10, 0, TransferState::transferring);
    // Lets the progress events go out before the transfers finish, so that progress, result, new
    // transfer and received item are each tried against the disposed trackers.
    QCoreApplication::processEvents();
    receive.finish(TransferResult::success());
    send.finish(TransferResult::success());
    source.add(TransferDirection::incoming, "r2");
    source.receive("r1");
    QCoreApplication::processEvents();
    EXPECT_EQ(incomingChanges.count(), 0);
    EXPECT_EQ(outgoingChanges.count(), 0);
    // Silent signals alone could also mean that events still arrive and are ignored. These two
    // checks show that the subscriptions themselves are gone.
    EXPECT_FALSE(receive->progressStream().hasListener());
    EXPECT_FALSE(source.items.hasListener());
}

// The trackers are declared on the root so that load() can fill them by name. The overlay reads
// them through `page.` because its own properties have the same names, and a bare `incoming:
// incoming` would bind to itself.
const QByteArray kOverlay = R"(
import QtQuick
import Zuvo.Tv
Item {
    id: page
    property TvIncoming incoming
    property TvOutgoing outgoing
    TvBarePage { anchors.fill: parent; routeName: "home" }
    IncomingOverlay { anchors.fill: parent; incoming: page.incoming; outgoing: page.outgoing }
}
)";

// The lines of both cards share one object name, so the right one is told by the card it sits in.
// With no such line the result is empty, which lets a waitUntil poll this while cards come and go.
QString lineOf(screentest::Screen& screen, const QString& card) {
    for (auto* line : screen.findAll("tvCardLine"))
        if (screen.item(card)->isAncestorOf(line)) return line->property("text").toString();
    return {};
}

TEST(TvOverlayTest, BothCardsAndTheRetryPlaceholder) {
    ScriptedSource source;
    TvIncoming incoming(source);
    TvOutgoing outgoing(source);
    auto send = source.add(TransferDirection::outgoing, "s1", 4'200'000);
    send.setPath(TransferPath::lan);
    send.setProgress(1'500'000, 0, TransferState::transferring);
    auto receive = source.add(TransferDirection::incoming, "r1", 2'000'000);
    receive.setProgress(700'000, 0, TransferState::transferring);
    ASSERT_TRUE(waitUntil([&] { return incoming.current()->progress.bytesDone == 700'000; }));

    screentest::Screen screen({960, 540});
    ASSERT_TRUE(screen.load(kOverlay,
                            {{"incoming", QVariant::fromValue<QObject*>(&incoming)},
                             {"outgoing", QVariant::fromValue<QObject*>(&outgoing)}},
                            screentest::Theme::tv));
    // Both cards must be fully opaque before the picture and the boxes are taken, or the result
    // would depend on how far a fade had come. find() is tested before opacity() is read, since a
    // card may not be there yet.
    ASSERT_TRUE(waitUntil([&] {
        return screen.find("outgoingCard") && screen.find("incomingCard") &&
               screen.find("outgoingCard")->opacity() == 1 && screen.find("incomingCard")->opacity() == 1;
    }));
    screentest::checkScreen(screen, "tv-overlay", {"homeTitle", "outgoingCard", "incomingCard"});
    const QRect top = screentest::Screen::boxOf(screen.item("outgoingCard"));
    const QRect bottom = screentest::Screen::boxOf(screen.item("incomingCard"));
    EXPECT_EQ(top.width(), 680);
    EXPECT_EQ(bottom.width(), 680);
    // The card is centred: (960 - 680) / 2 puts its left edge at 140.
    EXPECT_EQ(top.left(), (960 - 680) / 2);
    // QRect::bottom() is the last row inside the box, so 1 is added to get the edge. The lower
    // card ends 27 above the canvas's end, at 513, and starts 16 below the upper one. The
    // tolerance of 1 allows for rounding.
    EXPECT_NEAR(bottom.bottom() + 1, 540 - 27, 1);
    EXPECT_NEAR(bottom.top(), top.bottom() + 1 + 16, 1);
    EXPECT_EQ(lineOf(screen, "outgoingCard"), "To den pc");
    EXPECT_EQ(lineOf(screen, "incomingCard"), "From den pc");

    // The send fails and leaves; the receive fails into a retry.
    send.finish(TransferResult::failure(TransferFailureReason::offline));
    source.keepRetry(receive);
    receive.finish(TransferResult::failure(TransferFailureReason::disconnected));
    source.forget("r1");
    // One wait covers three things that end at different moments: the new text, the send's card
    // leaving, and the receive's card being opaque again for the picture.
    ASSERT_TRUE(waitUntil([&] {
        return lineOf(screen, "incomingCard") == "Connection lost. Trying again." &&
               !screen.find("outgoingCard") && screen.item("incomingCard")->opacity() == 1;
    }));
    screentest::checkScreen(screen, "tv-incoming-retry", {"incomingCard"});
}

// The page stack as a list of what was done to it.
struct RecordedNavigation : TvNavigation {
    // A test sets this to false to act out the time before the page stack exists.
    bool isBuilt = true;
    QStringList steps;
    std::vector<OpenPlan> plans;
    // Holds each offer's page open: showOffer() does not finish until the test wakes this.
    Waker closeOffer;
    bool built() const override { return isBuilt; }
    void popToFirst() override { steps << "popToFirst"; }
    void pushPlan(const OpenPlan& plan) override {
        // The route name goes into the steps for checking the order, and the plan is kept beside
        // it for checking its contents.
        steps << routeNameOf(plan);
        plans.push_back(plan);
    }
    QCoro::Task<void> showOffer(std::shared_ptr<IncomingOffer> offer) override {
        // Recorded before the wait, so the step is there while the page is still open. The offer
        // is taken by value, which keeps it alive while the coroutine is suspended.
        steps << "offer " + offer->id;
        co_await closeOffer;
    }
};

// Sets no mime type, so in these tests the name's ending is what tells a photo from a video.
ReceivedItem historyItem(const QString& id, const QString& name) {
    ReceivedItem item;
    item.id = id;
    item.name = name;
    return item;
}

TEST(TvAppStateTest, KeepsTheScreenOnAtStartOnResumingAndWhenTransfersEnd) {
    ScriptedSource source;
    RecordedNavigation navigation;
    int kept = 0;
    TvAppState app(source, navigation, [&] { ++kept; });
    EXPECT_EQ(kept, 1);
    app.resumed();
    EXPECT_EQ(kept, 2);
    // The flag is set before the change is told, because the state asks for it when told. Turning
    // active keeps the count at 2, the turn back to idle makes it 3, and a further change while
    // idle leaves it at 3.
    source.active = true;
    source.changes.add(true);
    EXPECT_EQ(kept, 2);
    source.changes.add(true);
    source.active = false;
    source.changes.add(true);
    EXPECT_EQ(kept, 3);
    source.changes.add(true);
    EXPECT_EQ(kept, 3);
}

TEST(TvAppStateTest, OpensEachReceivedTransferOnceOverTheFirstPage) {
    ScriptedSource source;
    RecordedNavigation navigation;
    TvAppState app(source, navigation, [] {});
    // Three photos of one transfer, all in the history when the first is announced.
    source.historyItems = {historyItem("T/2", "c.jpg"), historyItem("T/1", "b.jpg"),
                           historyItem("T/0", "a.jpg"), historyItem("old/0", "old.png")};
    source.receive("T/0", "a.jpg");
    source.receive("T/1", "b.jpg");
    source.receive("T/2", "c.jpg");
    ASSERT_TRUE(waitUntil([&] { return app.openedTransfers().contains("T"); }));
    // Gives the second and third item time to be handled; had either opened the transfer again,
    // the steps would be longer than two.
    QCoreApplication::processEvents();
    EXPECT_EQ(navigation.steps, QStringList({"popToFirst", "photo"}));
    const auto& photos = std::get<OpenPhotos>(navigation.plans.front());
    // The plan takes in the photos of the whole history, "old.png" included, which makes 4. The
    // history lists T/2 first, but the plan starts with T/0 and opens at it.
    EXPECT_EQ(photos.photos.size(), 4u);
    EXPECT_EQ(photos.photos[0].id, "T/0");
    EXPECT_EQ(photos.index, 0);

    // An item missing from the history opens on its own.
    source.receive("V/0", "clip.mp4");
    // Two more steps join the first two: a return to the first page, then the video.
    ASSERT_TRUE(waitUntil([&] { return navigation.steps.size() == 4; }));
    EXPECT_EQ(navigation.steps.last(), "video");

    // Before the page stack exists, a transfer is marked opened and shows nothing.
    navigation.isBuilt = false;
    source.receive("W/0", "notes.txt");
    ASSERT_TRUE(waitUntil([&] { return app.openedTransfers().contains("W"); }));
    EXPECT_EQ(navigation.steps.size(), 4);
}

TEST(TvAppStateTest, ATransferArrivingOverAnOfferNeverOpens) {
    ScriptedSource source;
    RecordedNavigation navigation;
    auto offer = std::make_shared<IncomingOffer>();
    offer->id = "o1";
    source.offers = {offer};
    TvAppState app(source, navigation, [] {});
    // An offer open at start is shown once, after the current event.
    EXPECT_TRUE(navigation.steps.isEmpty());
    // The offer in the list at start is taken up from the event loop, which is why the steps were
    // still empty right after construction.
    ASSERT_TRUE(waitUntil([&] { return app.offers().current() != nullptr; }));
    EXPECT_EQ(navigation.steps, QStringList({"offer o1"}));

    source.historyItems = {historyItem("T/0", "a.jpg")};
    source.receive("T/0", "a.jpg");
    // Marked as opened although no page was pushed. That mark is what keeps the transfer closed
    // later on.
    ASSERT_TRUE(waitUntil([&] { return app.openedTransfers().contains("T"); }));
    // The offer's page leaves; the transfer stays unopened, even when another item of it arrives.
    source.offers.clear();
    // The offer is taken out of the list before its page is let go, so that no open offer is left
    // to be shown next.
    navigation.closeOffer.wake();
    ASSERT_TRUE(waitUntil([&] { return app.offers().current() == nullptr; }));
    source.receive("T/1", "b.jpg");
    // A late opening of T would come from the event loop, so events are run before the steps are
    // compared.
    QCoreApplication::processEvents();
    EXPECT_EQ(navigation.steps, QStringList({"offer o1"}));
}

} // namespace
} // namespace zuvo
