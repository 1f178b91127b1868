// The card logic without QML (labels, the state line, the bar and the kept byte count), and the device
// tile and failed-send card on screen.

#include <gtest/gtest.h>

#include "zuvo/app/messages.h"
#include "zuvo/testsupport/screen.h"
#include "zuvo/ui/widgets/cards.h"
#include "zuvo/ui/widgets/palette.h"

namespace zuvo {
namespace {

using screentest::Screen;
using screentest::Theme;
using test::waitUntil;

// Builds transfers in memory and checks the cards at three depths: the plain functions that word a
// label and a state line, TransferCardModel fed through a TransferHandle, and the QML widgets
// drawn in a Screen. A handle is the reporting end: what a test sets on it reaches the cards that
// hold its transfer(), so the tests wait for a visible text before they read the rest. The screen
// test loads the QML first, then hands over the transfers, then reports progress, and last reads
// properties, clicks and looks at pixels.
TransferFile file(QString name, std::int64_t size = 10, std::optional<QString> folder = std::nullopt) {
    return TransferFile{std::move(name), size, QStringLiteral("application/octet-stream"), std::move(folder),
                        std::nullopt};
}

// The two fixed strings are the same for every transfer made here, so two transfers with equal
// files can be told apart as objects but not by these arguments. The retry test relies on that
// when it puts a second transfer on a used card.
TransferHandle transfer(TransferDirection direction, std::vector<TransferFile> files,
                        QString peer = QStringLiteral("Pocket")) {
    // The callback hands back a task that ends at once. The coroutine is the inner lambda and it
    // captures nothing, which matters because that lambda object is gone as soon as the call
    // returns, while a coroutine reaches its captures through it.
    return TransferHandle::create(
        direction, std::move(files), QStringLiteral("0123456789abcdef0123456789abcdef"),
        [] { return QCoro::Task<void>([]() -> QCoro::Task<void> { co_return; }()); },
        QStringLiteral("fedcba9876543210fedcba9876543210"), std::move(peer), std::nullopt);
}

TEST(TransferLabelTest, NamesWhatATransferCarries) {
    // The count in "and 1 more" is of top-level entries, not of files: beside x.jpg, the files in
    // "Trip/day1" and "Trip" fold into the one folder Trip, so three files give "x.jpg and 1
    // more". Two loose files with the same name stay two entries. A folder that holds everything
    // is named with its file count, which is left out when it is 1, and an empty list gives an
    // empty label.
    const std::vector<std::pair<std::vector<TransferFile>, QString>> cases = {
        {{file("a.txt")}, "a.txt"},
        {{file("1.jpg", 1, "Trip"), file("2.jpg", 1, "Trip")}, "Trip, 2 files"},
        {{file("1.jpg", 1, "Trip")}, "Trip"},
        {{file("x.jpg"), file("1.jpg", 1, "Trip/day1"), file("2.jpg", 1, "Trip")}, "x.jpg and 1 more"},
        {{file("a"), file("a")}, "a and 1 more"},
        {{}, ""},
    };
    for (const auto& [files, label] : cases)
        EXPECT_EQ(transferLabel(files), label) << label.toStdString();
    // The names run from 0.jpg to 11.jpg, all in one folder, so none of them appears in the label
    // and only their number does.
    std::vector<TransferFile> photos;
    for (int i = 0; i < 12; ++i)
        photos.push_back(file(QString("%1.jpg").arg(i), 1, "Photos"));
    EXPECT_EQ(transferLabel(photos), "Photos, 12 files");
}

TEST(TransferCardTest, StateLinesForBothDirections) {
    using S = TransferState;
    const QString lost = "Connection lost. Trying again.";
    struct Row {
        S state;
        int attempt;
        bool retrying;
        QString outgoing;
        QString incoming;
    };
    // Three separate things lead to the lost line: the retrying flag, even while the state says
    // transferring; an attempt above 1 while waking or offering; and the state retrying itself. On
    // attempt 1 waking and offering name the peer instead. Pending, transferring, finishing and
    // completed are the states whose wording depends on the direction.
    const std::vector<Row> rows = {
        {S::transferring, 1, true, lost, lost},
        {S::waking, 1, false, "Waking Pocket", "Waking Pocket"},
        {S::offering, 1, false, "Waiting for Pocket", "Waiting for Pocket"},
        {S::waking, 2, false, lost, lost},
        {S::offering, 3, false, lost, lost},
        {S::pending, 1, false, waitingToAcceptSentence("Pocket"), "Waiting for Pocket to accept"},
        {S::transferring, 1, false, "To Pocket", "From Pocket"},
        {S::finishing, 1, false, "Finishing on Pocket", "Finishing"},
        {S::retrying, 1, false, lost, lost},
        {S::completed, 1, false, "Sent to Pocket", "Received from Pocket"},
        {S::failed, 1, false, "Stopped", "Stopped"},
    };
    for (const auto& row : rows) {
        // Every row has 5 of 10 bytes done over lan, so the differences between rows come from the
        // state, the attempt and the retrying flag alone.
        TransferProgress p{5, 10, 0, row.state, TransferPath::lan, row.attempt};
        // Made anew for each row, so a byte count kept in one row cannot change what the next one
        // shows.
        std::int64_t highest = 0;
        EXPECT_EQ(transferCardLook(p, TransferDirection::outgoing, "Pocket", row.retrying, highest).stateLine,
                  row.outgoing);
        EXPECT_EQ(transferCardLook(p, TransferDirection::incoming, "Pocket", row.retrying, highest).stateLine,
                  row.incoming);
        // The path shows only while data flows, and never on a card waiting for its sender.
        const bool chip = !row.retrying && (row.state == S::transferring || row.state == S::finishing);
        // Asked for the incoming side only. A transferring row with the retrying flag set expects
        // no chip, although the same state without the flag expects one.
        EXPECT_EQ(
            transferCardLook(p, TransferDirection::incoming, "Pocket", row.retrying, highest).showPathChip,
            chip);
    }
}

// The steps build on each other and must stay in this order. With a file of 1000 bytes, 300
// reported while offering is shown but not kept, 400 reported while transferring is kept, and the
// fall to 0 on the second attempt then shows the kept 400.
TEST(TransferCardTest, ARetryKeepsWhatTheFirstAttemptShowedAndFirstContactKeepsNothing) {
    auto t = transfer(TransferDirection::outgoing, {file("a.bin", 1000)});
    TransferCardModel card;
    card.setTransfer(t.transfer());

    // First contact: the reported bytes (none for a new send, where the receiver stood for one sent
    // again), on the bar too; nothing is kept, since the receiver's accept may name less.
    t.setProgress(0, 0, TransferState::waking);
    // The state line serves as the signal that the report has reached the card; the values after
    // it are read without a further wait.
    ASSERT_TRUE(waitUntil([&] { return card.stateLine() == "Waking Pocket"; }));
    EXPECT_EQ(card.barValue(), 0);
    EXPECT_EQ(card.progressText(), "0 B of 1 KB");
    EXPECT_FALSE(card.waiting());
    EXPECT_EQ(card.highestDone(), 0);
    t.setProgress(300, 0, TransferState::offering);
    ASSERT_TRUE(waitUntil([&] { return card.progressText() == "300 B of 1 KB"; }));
    EXPECT_DOUBLE_EQ(card.barValue(), 0.3);
    EXPECT_EQ(card.highestDone(), 0);

    t.setProgress(400, 0, TransferState::transferring);
    ASSERT_TRUE(waitUntil([&] { return card.stateLine() == "To Pocket"; }));
    EXPECT_DOUBLE_EQ(card.barValue(), 0.4);
    EXPECT_TRUE(card.showPathChip());

    // The second attempt starts over from waking: the card keeps 40 %, waiting.
    t.setAttempt(2, QStringLiteral("attempt2"));
    // Comes after setAttempt because the attempt decides how waking is read: on attempt 1 the same
    // report would give "Waking Pocket", as at the start of this test.
    t.setProgress(0, 0, TransferState::waking);
    ASSERT_TRUE(waitUntil([&] { return card.stateLine() == "Connection lost. Trying again."; }));
    EXPECT_TRUE(card.waiting());
    EXPECT_DOUBLE_EQ(card.barValue(), 0.4);
    EXPECT_EQ(card.progressText(), "400 B of 1 KB");
    EXPECT_FALSE(card.showPathChip());

    // A card made again for the same object (a recreated list row) keeps it; another object starts at 0.
    TransferCardModel again;
    // This model never saw the 400 bytes reported, and the latest report says 0, so the count has
    // to come from outside the model, by way of the transfer. It is there as soon as setTransfer
    // returns, so no wait is needed.
    again.setTransfer(t.transfer());
    EXPECT_EQ(again.highestDone(), 400);
    EXPECT_DOUBLE_EQ(again.barValue(), 0.4);
    auto next = transfer(TransferDirection::outgoing, {file("a.bin", 1000)});
    // Waking on attempt 2 is the case in which a card falls back on its kept count. A 0 here
    // therefore shows that the 400 of the previous transfer did not carry over to this one.
    next.setAttempt(2, QStringLiteral("attempt3"));
    next.setProgress(0, 0, TransferState::waking);
    again.setTransfer(next.transfer());
    EXPECT_EQ(again.highestDone(), 0);
    EXPECT_EQ(again.barValue(), 0);
}

TEST(TransferCardTest, AnIncomingRetryAlwaysWaitsWithoutAPath) {
    auto t = transfer(TransferDirection::incoming, {file("a.bin", 100)});
    TransferCardModel card;
    // Set before the transfer arrives, so the flag already holds for the first look the card takes
    // at it.
    card.setRetrying(true);
    card.setTransfer(t.transfer());
    for (auto state : {TransferState::transferring, TransferState::finishing, TransferState::pending}) {
        // Hands the progress straight to the model, without a handle and so without waiting. All
        // three states are on attempt 1 and would have lines of their own, and the first two a
        // path chip as well; the retrying flag overrides them all.
        card.show(TransferProgress{50, 100, 0, state, TransferPath::p2p, 1});
        EXPECT_EQ(card.stateLine(), "Connection lost. Trying again.");
        EXPECT_FALSE(card.showPathChip());
        EXPECT_TRUE(card.waiting());
    }
}

// The test fills failed, running and others from outside, and the three counters record which
// callbacks ran. Two cards share the running transfer and differ only in the retrying flag. The
// columns are 370 wide and start at 8 and 392, so the second ends at 762 and leaves 8 pixels on a
// screen 770 wide. Only the offline tile has a tapAction.
const QByteArray kCards = R"(
import QtQuick
import Zuvo.Widgets
Item {
    id: root
    property var failed
    property var running
    property var others: []
    property int taps: 0
    property int again: 0
    property int dismissed: 0
    Column {
        x: 8
        y: 8
        width: 370
        spacing: 8
        DeviceTile { objectName: "ready"; width: parent.width; entry: ({name: "Living room", kind: "tv", state: "ready"}) }
        DeviceTile { objectName: "asleep"; width: parent.width; entry: ({name: "Pocket", kind: "phone", state: "asleep"}) }
        DeviceTile { objectName: "offline"; width: parent.width; entry: ({name: "Old laptop", kind: "mac", state: "offline"})
                     tapAction: function() { root.taps++ } }
        FailedSendCard { objectName: "failed"; width: parent.width; failedSend: root.failed; selfKind: "mac"
                         sendAgainAction: function() { root.again++ }
                         dismissAction: function() { root.dismissed++ } }
        TransferCard { objectName: "running"; width: parent.width; transfer: root.running }
        TransferCard { objectName: "retrying"; width: parent.width; transfer: root.running; retrying: true }
    }
    Column {
        x: 392
        y: 8
        width: 370
        spacing: 8
        Repeater {
            model: root.others
            TransferCard { width: 370; transfer: modelData }
        }
    }
}
)";

TEST(CardsScreenTest, TilesTransferAndFailedSend) {
    // Two files of 600'000 bytes make 1'200'000 in total, so the 480'000 reported below is 40 %.
    auto running = transfer(TransferDirection::incoming,
                            {file("1.jpg", 600'000, "Trip"), file("2.jpg", 600'000, "Trip")});
    running.setPath(TransferPath::lan);
    running.setProgress(480'000, 0, TransferState::transferring);
    // A transfer of 0 bytes goes to the failed-send card. Its bar is expected to be full at 1.0,
    // although 0 of 0 gives no ratio to draw.
    auto done = transfer(TransferDirection::outgoing, {file("empty.txt", 0)});
    done.setProgress(0, 0, TransferState::completed);
    auto failed = std::make_shared<FailedSend>();
    failed->transfer = done.transfer();
    failed->peerId = done->peerId();
    failed->failure = TransferResult::failure(TransferFailureReason::offline);

    // One card per state, sent and received.
    QVariantList others;
    // Each entry holds direction, state, attempt, bytes done and path, in that order. The byte
    // counts are out of the 1'200'000 of the one file that every transfer here carries.
    const std::vector<std::tuple<TransferDirection, TransferState, int, std::int64_t, TransferPath>> states =
        {
            {TransferDirection::outgoing, TransferState::waking, 1, 0, TransferPath::relay},
            {TransferDirection::outgoing, TransferState::pending, 1, 0, TransferPath::relay},
            {TransferDirection::outgoing, TransferState::transferring, 1, 700'000, TransferPath::p2p},
            {TransferDirection::outgoing, TransferState::waking, 2, 0, TransferPath::relay},
            {TransferDirection::incoming, TransferState::finishing, 1, 1'200'000, TransferPath::relay},
            {TransferDirection::outgoing, TransferState::completed, 1, 1'200'000, TransferPath::lan},
        };
    // The QML list gets the transfers only, while progress is reported through handles, so these
    // are kept for later. A copied handle still drives the same transfer, and the order matches
    // states, which lets one index serve both.
    std::vector<TransferHandle> keep;
    for (const auto& state : states) {
        auto t = transfer(std::get<0>(state), {file("holiday.mov", 1'200'000)});
        keep.push_back(t);
        others << transferValue(t.transfer());
    }
    // Progress reaches the cards once they show, as it would on a screen.
    const auto progress = [&] {
        for (std::size_t i = 0; i < states.size(); ++i) {
            const auto& [direction, state, attempt, bytes, path] = states[i];
            auto& t = keep[i];
            t.setPath(path);
            // The entry on attempt 2 first gets 480'000 of 1'200'000 bytes under attempt 1.
            // Without that step its 0 bytes would be a retry with nothing done before it, and the
            // card would have no earlier progress to hold on to.
            if (attempt > 1) {
                t.setProgress(480'000, 0, TransferState::transferring);
                t.setAttempt(attempt, QStringLiteral("again"));
            }
            t.setProgress(bytes, 0, state);
        }
    };

    Screen screen({770, 800});
    auto* root = screen.load(kCards, {}, Theme::phone);
    ASSERT_TRUE(root);
    // Set after loading: the cards pick them up through their bindings.
    root->setProperty("failed", failedSendValue(failed));
    root->setProperty("running", transferValue(running.transfer()));
    root->setProperty("others", others);
    progress();
    // Only one card can read "From Pocket": the other card for the same transfer is retrying and
    // shows the lost line, and the incoming one in the second column is finishing.
    ASSERT_TRUE(waitUntil([&] {
        for (auto* line : screen.findAll("transferState"))
            if (line->property("text") == "From Pocket") return true;
        return false;
    }));
    // The wait ends as soon as that one card is right, so events still queued for the others are
    // handled before anything is read or drawn.
    test::drainEvents();

    // The failed send: a full, half-transparent bar and the failure's sentence; both buttons call back.
    EXPECT_EQ(screen.item("failedSendBar")->property("value").toDouble(), 1.0);
    EXPECT_EQ(screen.item("failedSendBar")->opacity(), 0.5);
    // Built from the same inputs as the card: "Pocket" is the default peer of the transfer helper,
    // and mac matches the selfKind given in the QML.
    EXPECT_EQ(screen.item("failedSendSentence")->property("text").toString(),
              failureSentence(TransferFailureReason::offline, false, "Pocket", DeviceKind::mac));
    screen.click("failedSendAgain");
    screen.click("failedSendDismiss");
    EXPECT_EQ(root->property("again").toInt(), 1);
    EXPECT_EQ(root->property("dismissed").toInt(), 1);

    // Each tile draws its device kind's icon, the one every shell uses for that kind.
    const auto inTile = [&](const char* tile, const QString& key) {
        for (auto* item : screen.findAll(key))
            if (screen.item(tile)->isAncestorOf(item)) return item;
        // The cast gives both returns the same type, which a lambda without a declared return type
        // needs.
        return static_cast<QQuickItem*>(nullptr);
    };
    // The icon's name is not always the kind's: "phone" draws smartphone and "mac" draws laptop,
    // while "tv" keeps its name.
    for (const auto& [tile, icon] :
         {std::pair{"ready", "tv"}, std::pair{"asleep", "smartphone"}, std::pair{"offline", "laptop"}})
        EXPECT_EQ(inTile(tile, "deviceTileIcon")->property("name").toString(), QString::fromLatin1(icon))
            << tile;

    // The offline tile: dim icon and dot, muted name, no glow; a click still taps.
    auto* offline = screen.item("offline");
    const auto inOffline = [&](const QString& key) { return inTile("offline", key); };
    EXPECT_EQ(inOffline("deviceTileIcon")->property("color").value<QColor>(), QColor("#747B9E"));
    EXPECT_EQ(inOffline("deviceTileName")->property("color").value<QColor>(), QColor("#B9C0E6"));
    EXPECT_EQ(inOffline("deviceTileDot")->property("dotColor").value<QColor>(), QColor("#747B9E"));
    for (auto* glow : screen.findAll("stateDotGlow"))
        EXPECT_FALSE(offline->isAncestorOf(glow));
    screen.click(offline);
    EXPECT_EQ(root->property("taps").toInt(), 1);

    const auto picture =
        screentest::checkScreen(screen, "cards",
                                {"deviceTileName", "transferLabel", "transferState", "transferBytes",
                                 "pathChipText", "failedSendLabel", "failedSendSentence", "failedSendBytes"});
    // Every tile's frame is whole: the bottom row of its border is drawn, not cut off under its text.
    for (const char* name : {"ready", "asleep", "offline"}) {
        auto* tile = screen.item(name);
        // The picture is in scene coordinates, so the tile's own rectangle is mapped there before
        // a row is picked from it.
        const QRectF box = tile->mapRectToScene(QRectF(0, 0, tile->width(), tile->height()));
        // A bottom edge at 79.2 rounds up to 80 and gives row 77: rows 78 and 79 are the margin,
        // and 77 is the last row of the tile's frame.
        const int bottom = int(std::ceil(box.bottom())) - 3; // inside the focus ring's 2-pixel margin
        // Looks at a strip 40 pixels wide and one high around the middle, away from the corners,
        // where the border leaves this row.
        EXPECT_TRUE(
            screentest::holds(picture, QRect(int(box.center().x()) - 20, bottom, 40, 1), palette::border, 12))
            << name;
    }
}

} // namespace
} // namespace zuvo
