// The TV's offer screen: what it shows for many files and for one, the focus on Accept, the answers
// from the remote (Return accepts, back declines), and its closing exactly once however the offer is
// settled: answered here or elsewhere, withdrawn, run out, or settled before the screen showed.

#include <QTest>

#include <gtest/gtest.h>

#include "zuvo/test/screens/offer_fixture.h"
#include "zuvo/testsupport/screen.h"
#include "zuvo/ui/tv/offer_screen.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using namespace offertest;
using screentest::Screen;
using screentest::Theme;
using test::waitUntil;

const QByteArray kOffer = R"(
import QtQuick
import Zuvo.Tv
TvOfferScreen {
    property int closes: 0
    closeAction: function() { closes++ }
}
)";

struct TvOfferScreenTest : ::testing::Test {
    FakeClock clock;
    std::unique_ptr<TvOfferModel> model;
    Screen screen{QSize(960, 540)};
    QQuickItem* page = nullptr;

    void open(const TestOffer& test, DeviceKind kind = DeviceKind::mac, Millis rebuild = 1s) {
        // The page before goes first, then its model.
        auto next =
            std::make_unique<TvOfferModel>(test.offer, kind, OfferDialogTiming{rebuild, clock.clock()});
        page = screen.load(kOffer, {{"model", QVariant::fromValue<QObject*>(next.get())}}, Theme::tv);
        model = std::move(next);
        ASSERT_TRUE(page);
    }
    int closes() const { return page->property("closes").toInt(); }
    QString text(const QString& key) { return screen.item(key)->property("text").toString(); }
    void activate() {
        screen.window()->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(screen.window()));
    }
};

TEST_F(TvOfferScreenTest, FiveFilesAcceptedWithReturn) {
    TestOffer test(QStringLiteral("a"), fiveInFolders());
    *clock.now += 30'000;
    open(test);
    EXPECT_EQ(text("offerTitle"), "Studio Mac wants to send 5 files (6.7 MB)");
    const auto rows = screen.findAll("offerName");
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(text("offerMore"), "and 2 more");
    EXPECT_EQ(text("offerCountdown"), "Closes in 1:30");
    EXPECT_DOUBLE_EQ(screen.item("offerBar")->property("value").toDouble(), 0.75);
    EXPECT_EQ(screen.item("offerKindIcon")->property("name"), "laptop");
    activate();
    ASSERT_TRUE(waitUntil([&] { return screen.item("accept")->hasActiveFocus(); }));
    screentest::checkScreen(
        screen, "tv-offer",
        {"offerTitle", "offerName", "offerMore", "offerCountdown", "acceptLabel", "declineLabel"});

    screen.key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return *test.accepts == 1; }));
    EXPECT_EQ(*test.declines, 0);
    // Closed by the answer; the offer resolving afterwards does not close it again.
    test::drainEvents();
    EXPECT_EQ(closes(), 1);
}

TEST_F(TvOfferScreenTest, ASingleLooseFileListsNoNamesAndBackDeclines) {
    TestOffer test(QStringLiteral("b"), {file("report.pdf", 1'200'000)});
    open(test, DeviceKind::phone);
    EXPECT_EQ(text("offerTitle"), "Studio Mac wants to send report.pdf (1.2 MB)");
    EXPECT_TRUE(screen.findAll("offerName").isEmpty());
    EXPECT_FALSE(screen.item("offerMore")->isVisible());
    EXPECT_EQ(screen.item("offerKindIcon")->property("name"), "smartphone");
    activate();
    ASSERT_TRUE(waitUntil([&] { return screen.item("accept")->hasActiveFocus(); }));
    screen.key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return *test.declines == 1; }));
    EXPECT_EQ(*test.accepts, 0);
    test::drainEvents();
    EXPECT_EQ(closes(), 1);
}

TEST_F(TvOfferScreenTest, SettledElsewhereClosesWithoutAnAnswer) {
    // Withdrawn by the sender while shown.
    TestOffer withdrawn(QStringLiteral("c"), {file("a.txt", 10)});
    open(withdrawn);
    test::drainEvents();
    EXPECT_EQ(closes(), 0);
    withdrawn.offer->internalResolve(OfferResolution::withdrawn);
    ASSERT_TRUE(waitUntil([&] { return closes() == 1; }));

    // Run out: the bar empties and the countdown stays at zero until the node settles the offer.
    TestOffer late(QStringLiteral("d"), fiveInFolders());
    open(late, DeviceKind::mac, 20ms);
    *clock.now = late.offer->expiresAt + 5'000;
    ASSERT_TRUE(waitUntil([&] { return text("offerCountdown") == "Closes in 0:00"; }));
    EXPECT_EQ(screen.item("offerBar")->property("value").toDouble(), 0.0);
    EXPECT_EQ(closes(), 0);
    late.offer->internalResolve(OfferResolution::unanswered);
    ASSERT_TRUE(waitUntil([&] { return closes() == 1; }));

    // Settled before the screen was built: it closes right after its first frame.
    TestOffer early(QStringLiteral("e"), {file("b.txt", 10)});
    early.offer->internalResolve(OfferResolution::accepted);
    open(early);
    ASSERT_TRUE(waitUntil([&] { return closes() == 1; }));

    for (const auto* t : {&withdrawn, &late, &early})
        EXPECT_EQ(*t->accepts + *t->declines, 0);
}

TEST(TvOfferKindTest, TheSendersKindFromTheDevices) {
    const std::vector<DeviceEntry> devices = {
        {DeviceInfo{"tv-1", "Den TV", DeviceKind::tv}, DeviceState::ready},
        {DeviceInfo{"mac-1", "Studio", DeviceKind::mac}, DeviceState::offline},
        {DeviceInfo{"phone-1", "Pocket", DeviceKind::phone}, DeviceState::asleep},
    };
    EXPECT_EQ(kindOf(devices, "tv-1"), DeviceKind::tv);
    EXPECT_EQ(kindOf(devices, "mac-1"), DeviceKind::mac);
    EXPECT_EQ(kindOf(devices, "phone-1"), DeviceKind::phone);
    // Not among them (removed from the group meanwhile): a phone.
    EXPECT_EQ(kindOf(devices, "gone"), DeviceKind::phone);
    EXPECT_EQ(kindOf({}, "mac-1"), DeviceKind::phone);
}

} // namespace
} // namespace zuvo
