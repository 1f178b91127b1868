// The TV's offer screen: what it shows for many files and for one, the focus on Accept, the answers
// from the remote (Return accepts, back declines), and its closing exactly once however the offer is
// settled: answered here or elsewhere, withdrawn, run out, or settled before the screen showed; then
// the screen as the TV application shows a real device's offers over the in-process relay.

#include <QTest>

#include <gtest/gtest.h>

#include "zuvo/app/native.h"
#include "zuvo/test/files.h"
#include "zuvo/test/screens/offer_fixture.h"
#include "zuvo/testsupport/shell.h"
#include "zuvo/ui/tv/offer_screen.h"
#include "zuvo/ui/tv/pages.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using namespace offertest;
using screentest::Screen;
using screentest::ShellFixture;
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
    // The page stack refuses to pop it and tells it so.
    ASSERT_TRUE(QMetaObject::invokeMethod(page, "backRefused"));
    ASSERT_TRUE(waitUntil([&] { return *test.declines == 1; }));
    EXPECT_EQ(*test.accepts, 0);
    test::drainEvents();
    EXPECT_EQ(closes(), 1);
}

// Decline sits beside Accept for the remote: Right reaches it, Left goes back, the other arrows
// keep the focus where it is, and Return on Decline declines.
TEST_F(TvOfferScreenTest, TheArrowsMoveBetweenAcceptAndDecline) {
    TestOffer test(QStringLiteral("c"), {file("report.pdf", 1'200'000)});
    open(test);
    activate();
    ASSERT_TRUE(waitUntil([&] { return screen.item("accept")->hasActiveFocus(); }));
    const auto focused = [&] {
        for (const char* key : {"accept", "decline"})
            if (screen.item(key)->hasActiveFocus()) return QString(key);
        return QString();
    };
    const std::vector<std::pair<Qt::Key, QString>> steps = {
        {Qt::Key_Down, "accept"},   {Qt::Key_Left, "accept"},   {Qt::Key_Up, "accept"},
        {Qt::Key_Right, "decline"}, {Qt::Key_Right, "decline"}, {Qt::Key_Down, "decline"},
        {Qt::Key_Left, "accept"},   {Qt::Key_Right, "decline"},
    };
    for (const auto& [key, expected] : steps) {
        screen.key(key);
        EXPECT_EQ(focused(), expected) << key;
    }
    EXPECT_TRUE(screen.item("declineFrame")->property("focused").toBool());
    screen.key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return *test.declines == 1; }));
    EXPECT_EQ(*test.accepts, 0);
}

TEST_F(TvOfferScreenTest, ALongTitleKeepsTheButtonsOnThePage) {
    TestOffer test(QStringLiteral("f"), fiveInFolders());
    test.offer->peerName =
        QStringLiteral("The very long name of the laptop in the study upstairs by the window");
    open(test);
    ASSERT_GE(screen.item("offerTitle")->property("lineCount").toInt(), 3);
    screentest::saveScreen(screen, "tv-offer-long-title");
    const QRect window(QPoint(0, 0), screen.window()->size());
    for (const char* key : {"offerTitle", "offerBar", "accept", "decline"})
        EXPECT_TRUE(window.contains(Screen::boxOf(screen.item(key)))) << key;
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

// The TV application with a paired Mac whose files it accepts only after asking.
struct TvOfferRootTest : ::testing::Test {
    ShellFixture shell{Shell::tv};
    ZuvoController& tv = shell.controller();
    ZuvoController& desk = shell.addPairedDevice("desk-mac");
    TvPages* pages = nullptr;

    void SetUp() override {
        ASSERT_TRUE(waitUntil([&] { return ready(); }, 20s));
        test::run(tv.setAcceptAutomatically(desk.self().id, false));
        auto* app = shell.load("import QtQuick\nimport Zuvo.Tv\nTvApp {}",
                               {{"controller", QVariant::fromValue(&tv)}});
        ASSERT_TRUE(app);
        pages = app->property("pages").value<TvPages*>();
        ASSERT_TRUE(pages);
        ASSERT_TRUE(waitUntil([&] { return shell.screen().find("home") != nullptr; }));
        shell.screen().window()->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(shell.screen().window()));
    }
    bool ready() {
        for (const auto& entry : tv.devices())
            if (entry.device.id == desk.self().id && entry.state == DeviceState::ready) return true;
        return false;
    }
    TransferPtr send(const QString& name) {
        const QString path = shell.home() + "/" + name;
        test::writeBytes(path, name.toUtf8());
        return desk.sendFiles(tv.self().id, outgoingFilesOf({SourceFile{path, name, name.size(), "text/plain",
                                                                        std::nullopt, nullptr}}));
    }
    // The offer's page, shown with "accept" focused.
    QQuickItem* offerShown() {
        QQuickItem* page = nullptr;
        EXPECT_TRUE(waitUntil(
            [&] {
                page = pages->names().contains("offer") ? shell.screen().find("offer") : nullptr;
                return page && page->opacity() == 1 && shell.screen().item("accept")->hasActiveFocus();
            },
            20s));
        return page;
    }
    static bool ended(const TransferPtr& transfer) { return transfer->result().isCompleted(); }
};

TEST_F(TvOfferRootTest, ReturnAcceptsBackDeclinesAndAWithdrawalCloses) {
    // Return on "accept": the file arrives.
    auto accepted = send("notes.txt");
    QPointer<QQuickItem> first = offerShown();
    ASSERT_TRUE(first);
    EXPECT_EQ(shell.screen().item("offerKindIcon")->property("name"), "laptop");
    shell.screen().key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return ended(accepted); }, 20s));
    EXPECT_TRUE(accepted->result().value().succeeded);
    ASSERT_TRUE(
        waitUntil([&] { return !tv.history().empty() && tv.history().front().name == "notes.txt"; }, 20s));
    ASSERT_TRUE(waitUntil([&] { return !first; }));

    // Back declines, and the sender hears it.
    pages->popToFirst();
    auto declined = send("draft.txt");
    QPointer<QQuickItem> second = offerShown();
    ASSERT_TRUE(second);
    shell.screen().key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return ended(declined); }, 20s));
    EXPECT_FALSE(declined->result().value().succeeded);
    EXPECT_EQ(declined->result().value().reason, TransferFailureReason::declined);
    ASSERT_TRUE(waitUntil([&] { return !second; }));
    EXPECT_EQ(pages->names(), QStringList({"root"}));

    // The sender withdraws: the screen closes without an answer from it.
    auto withdrawn = send("old.txt");
    QPointer<QQuickItem> third = offerShown();
    ASSERT_TRUE(third);
    test::run(withdrawn->cancel());
    ASSERT_TRUE(waitUntil([&] { return !third; }, 20s));
    EXPECT_EQ(pages->names(), QStringList({"root"}));
    EXPECT_NE(withdrawn->result().value().reason, TransferFailureReason::declined);
    EXPECT_TRUE(tv.openOffers().empty());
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
