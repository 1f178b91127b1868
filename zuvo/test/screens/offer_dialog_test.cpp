// The offer prompt on screen: what it shows for one file and for many, its keys and focus, how it
// closes (answered, resolved elsewhere, resolved before it was built, run out) and the queue in front
// of it showing two offers one after the other.

#include <QTest>

#include <gtest/gtest.h>

#include "zuvo/app/offer_queue.h"
#include "zuvo/test/screens/offer_fixture.h"
#include "zuvo/testsupport/screen.h"
#include "zuvo/ui/widgets/offer_dialog.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::Screen;
using screentest::Theme;
using test::waitUntil;
using namespace offertest;

// A bare page in the palette's background colour. Its root item is the context handed to
// showOfferDialog, so the page itself adds no named items that a lookup could mistake for the
// dialog's.
const QByteArray kPage = R"(
import QtQuick
import Zuvo.Widgets
Rectangle { color: ZuvoPalette.background }
)";

// Gives an empty string while the item does not exist, so a waitUntil can poll it before the
// dialog has been built.
QString textOf(Screen& screen, const QString& key) {
    auto* item = screen.find(key);
    return item ? item->property("text").toString() : QString();
}

// The dialog as the queue shows it; `done` is set when it has closed.
struct Shown {
    bool done = false;
};

// Starts the dialog as a task of its own and returns at once. The flag is shared with that task,
// so it stays valid even when a failed ASSERT ends the test while the dialog is still open.
std::shared_ptr<Shown> show(Screen& screen, const std::shared_ptr<IncomingOffer>& offer,
                            OfferDialogTiming timing) {
    auto shown = std::make_shared<Shown>();
    // The lambda captures nothing and takes its values as parameters. Parameters are kept in the
    // coroutine's frame, while captures would live in the temporary lambda, which is gone once
    // this statement ends and the coroutine is still suspended.
    spawn(
        [](QQuickItem* context, std::shared_ptr<IncomingOffer> o, OfferDialogTiming t,
           std::shared_ptr<Shown> s) -> QCoro::Task<void> {
            auto task = showOfferDialog(context, std::move(o), std::move(t));
            co_await std::move(task);
            s->done = true;
        }(screen.root(), offer, timing, shown),
        "test prompt");
    return shown;
}

TEST(OfferDialog, FiveFilesInFoldersAnsweredByReturn) {
    Screen screen;
    ASSERT_TRUE(screen.load(kPage, {}, Theme::phone));
    FakeClock clock;
    TestOffer test(QStringLiteral("a"), fiveInFolders());
    *clock.now += 15'000;
    auto shown = show(screen, test.offer, {1s, clock.clock()});
    ASSERT_TRUE(waitUntil([&] { return screen.find("offerAccept") != nullptr; }));

    // The sizes add up to 2,400,000 + 2,100,000 + 1,900,000 + 300,000 + 4,000 = 6,704,000 bytes,
    // shown as 6.7 MB in decimal units.
    EXPECT_EQ(textOf(screen, "offerTitle"), "Studio Mac wants to send 5 files (6.7 MB)");
    const auto rows = screen.findAll("offerName");
    // At most three of the five names get a row here; the remaining two are only counted in
    // "offerMore".
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(textOf(screen, "offerMore"), "and 2 more");
    // The offer lives 120 s and the clock was moved by 15 s, so 105 s are left: 1:45 in the text
    // and 105 / 120 = 0.875 in the bar.
    EXPECT_EQ(textOf(screen, "offerCountdown"), "Closes in 1:45");
    EXPECT_NEAR(screen.item("offerBar")->property("value").toDouble(), 105.0 / 120.0, 1e-9);
    EXPECT_EQ(screen.item("offerBar")->height(), 4);
    // The Return key pressed further down has to land on this button, so the focus is part of what
    // is tested.
    ASSERT_TRUE(waitUntil([&] { return screen.item("offerAccept")->hasActiveFocus(); }));

    const QImage picture = screentest::checkScreen(
        screen, "offer-prompt",
        {"offerTitle", "offerName", "offerMore", "offerCountdown", "offerDecline", "offerAccept"});
    // The names in the muted body style, each row 6 above the next.
    for (int i = 0; i < rows.size(); ++i) {
        auto* text = rows[i]->findChild<QQuickItem*>("offerNameText");
        ASSERT_TRUE(text) << i;
        const QRect name = Screen::boxOf(text);
        EXPECT_TRUE(screentest::holds(picture, name, QColor("#B9C0E6"), 24)) << i;
        EXPECT_FALSE(screentest::holds(picture, name, QColor("#F5F7FC"), 16)) << i << ": white text";
        if (i > 0) {
            // The rows are compared in scene coordinates as QRectF, whose bottom is exactly top
            // plus height. A QRect's bottom lies one pixel higher and would distort the gap.
            const auto sceneBox = [](QQuickItem* row) {
                return row->mapRectToScene(QRectF(0, 0, row->width(), row->height()));
            };
            EXPECT_NEAR(sceneBox(rows[i]).top() - sceneBox(rows[i - 1]).bottom(), 6, 0.5) << i;
        }
    }

    // A press outside leaves it open.
    QTest::mouseClick(screen.window(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    // Gives a mistaken close the chance to happen before the flag is read.
    test::drainEvents();
    EXPECT_FALSE(shown->done);
    EXPECT_TRUE(screen.find("offerAccept"));

    screen.window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(screen.window()));
    screen.key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return shown->done; }));
    // Waited for separately, so the test does not depend on whether the dialog closes before or
    // after the accept action runs.
    ASSERT_TRUE(waitUntil([&] { return *test.accepts == 1; }));
    EXPECT_EQ(*test.declines, 0);
}

TEST(OfferDialog, ASingleLooseFileShowsNoNamesAndDeclineAnswersNo) {
    Screen screen;
    ASSERT_TRUE(screen.load(kPage, {}, Theme::phone));
    FakeClock clock;
    TestOffer test(QStringLiteral("b"), {file("report.pdf", 1'200'000)});
    auto shown = show(screen, test.offer, {1s, clock.clock()});
    ASSERT_TRUE(waitUntil([&] { return screen.find("offerAccept") != nullptr; }));
    EXPECT_EQ(textOf(screen, "offerTitle"), "Studio Mac wants to send report.pdf (1.2 MB)");
    // The file has no folder and the title already names it, so there are no name rows. The
    // "offerMore" item exists all the same and is merely hidden.
    EXPECT_TRUE(screen.findAll("offerName").isEmpty());
    EXPECT_FALSE(screen.item("offerMore")->isVisible());
    EXPECT_EQ(textOf(screen, "offerCountdown"), "Closes in 2:00");

    screen.click("offerDecline");
    ASSERT_TRUE(waitUntil([&] { return shown->done; }));
    ASSERT_TRUE(waitUntil([&] { return *test.declines == 1; }));
    EXPECT_EQ(*test.accepts, 0);
}

TEST(OfferDialog, ClosesWhenTheOfferResolvesElsewhere) {
    Screen screen;
    ASSERT_TRUE(screen.load(kPage, {}, Theme::phone));
    FakeClock clock;

    // Resolved before the dialog was built: it opens and closes after its first frame.
    TestOffer early(QStringLiteral("c"), {file("a.txt", 10)});
    early.offer->internalResolve(OfferResolution::withdrawn);
    // The offer does not change again after this point, so a dialog that only waited for a future
    // change would stay open and the wait below would fail.
    auto first = show(screen, early.offer, {1s, clock.clock()});
    ASSERT_TRUE(waitUntil([&] { return first->done; }));

    // Run out while shown: the bar empties, the countdown reads zero, and it closes when the offer
    // resolves as unanswered; no answer was given.
    TestOffer late(QStringLiteral("d"), {file("b.txt", 10)});
    auto second = show(screen, late.offer, {20ms, clock.clock()});
    ASSERT_TRUE(waitUntil([&] { return screen.find("offerCountdown") != nullptr; }));
    *clock.now = late.offer->expiresAt + 500;
    // The clock now stands 500 ms past the expiry, which makes the time left negative; both the
    // text and the bar must stop at zero.
    ASSERT_TRUE(waitUntil([&] { return textOf(screen, "offerCountdown") == "Closes in 0:00"; }));
    EXPECT_EQ(screen.item("offerBar")->property("value").toDouble(), 0.0);
    // Reaching zero does not close the dialog by itself. It stays until the offer is resolved on
    // the next line.
    EXPECT_FALSE(second->done);
    late.offer->internalResolve(OfferResolution::unanswered);
    ASSERT_TRUE(waitUntil([&] { return second->done; }));
    // The counters only go up, so a sum of zero means that neither action ran.
    EXPECT_EQ(*late.accepts + *late.declines, 0);
}

struct ListSource : OfferSource {
    std::vector<std::shared_ptr<IncomingOffer>> offers;
    std::function<void()> listener;
    // Openness is worked out from each offer at the time of the call. Answering an offer therefore
    // drops it from this list while `offers` keeps it.
    std::vector<std::shared_ptr<IncomingOffer>> openOffers() const override {
        std::vector<std::shared_ptr<IncomingOffer>> open;
        for (const auto& o : offers)
            if (!o->resolution()) open.push_back(o);
        return open;
    }
    Subscription listenChanges(std::function<void()> l) override {
        // Holds one listener; another call would replace it. The subscription's clean-up points
        // back at this source, so the source has to outlive it. The test never calls the listener,
        // so the second offer must come up without a notice from here.
        listener = std::move(l);
        return Subscription([this] { listener = nullptr; });
    }
};

TEST(OfferDialog, TwoOffersAreShownOneAfterTheOther) {
    Screen screen;
    ASSERT_TRUE(screen.load(kPage, {}, Theme::phone));
    FakeClock clock;
    TestOffer first(QStringLiteral("e"), {file("first.txt", 10)});
    TestOffer second(QStringLiteral("f"), {file("second.txt", 10)});
    ListSource source;
    source.offers = {first.offer, second.offer};
    QQuickItem* context = screen.root();
    // The clock is captured by copy, but copies of FakeClock share one time value. The returned
    // task is what lets the queue know when a dialog has ended.
    OfferQueue queue(source, [context, clock](std::shared_ptr<IncomingOffer> offer) {
        return showOfferDialog(context, std::move(offer), {1s, clock.clock()});
    });
    ASSERT_TRUE(waitUntil([&] { return textOf(screen, "offerTitle").contains("first.txt"); }));
    // One accept button means that the second offer waits its turn and is not stacked on the
    // first.
    EXPECT_EQ(screen.findAll("offerAccept").size(), 1);
    screen.click("offerAccept");
    ASSERT_TRUE(waitUntil([&] { return textOf(screen, "offerTitle").contains("second.txt"); }));
    // No wait is needed: the second offer is on screen, which requires the first to have been
    // answered.
    EXPECT_EQ(*first.accepts, 1);
    EXPECT_EQ(screen.findAll("offerAccept").size(), 1);
    // The second dialog is still open here, so the queue is ended while the source and the screen
    // exist.
    queue.dispose();
}

} // namespace
} // namespace zuvo
