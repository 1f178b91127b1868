// The phone's root, notices and home over a started controller, in the phone's window.

#include <QPointer>
#include <QQmlProperty>

#include <gtest/gtest.h>

#include "zuvo/app/native.h"
#include "zuvo/test/files.h"
#include "zuvo/testsupport/layout.h"
#include "zuvo/testsupport/shell.h"
#include "zuvo/ui/phone/home_model.h"
#include "zuvo/ui/phone/messenger.h"
#include "zuvo/ui/phone/navigator.h"
#include "zuvo/ui/phone/phone_settings.h"
#include "zuvo/ui/widgets/cards.h"
#include "zuvo/ui/widgets/timing.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::Screen;
using screentest::ShellFixture;
using test::run;
using test::waitUntil;

using screentest::kPhoneApp;

using screentest::Timings;

// Each test gets a fresh phone shell. Helpers read the screen by key: text() needs the item to be
// there, while shown() and showsFace() give false for a missing one, so they can be polled in
// waitUntil or used to check absence.
struct PhoneTest : ::testing::Test {
    ShellFixture shell{Shell::phone};
    // Must stay declared after `shell`: members are initialised in declaration order, and this
    // reference is taken from it.
    ZuvoController& phone = shell.controller();

    // PhoneSettings is reached through static calls, so its state is not tied to one fixture.
    // Resetting on both sides keeps a changed gallery setting from reaching the next test.
    void SetUp() override { PhoneSettings::reset(); }
    void TearDown() override { PhoneSettings::reset(); }

    Screen& screen() { return shell.screen(); }
    QString text(const QString& key) { return screen().item(key)->property("text").toString(); }
    // Looks at visibility only, not opacity, so an item in the middle of a fade counts as shown.
    // For a missing key the loop never runs and the last line gives false.
    bool shown(const QString& key) {
        for (QQuickItem* at = screen().find(key); at; at = at->parentItem())
            if (!at->isVisible()) return false;
        return screen().find(key) != nullptr;
    }

    // The root shows `face` ("home" or "unpaired") and its cross-fade has ended.
    bool showsFace(const QString& face) {
        auto* item = screen().find(face);
        return item && item->opacity() >= 1.0;
    }

    // History items written behind the controller's back, then read as the application does when it
    // comes to the foreground.
    void giveHistory(std::vector<ReceivedItem> items) {
        // A second ReceivedHistory on the same store file does the writing, so the phone's own
        // history knows nothing of the items until the resumed state below.
        run(ReceivedHistory(phone.environment().history->store().file()).addAll(std::move(items)));
        shell.lifecycle(LifecycleState::resumed);
        // Waits only for the first items to appear. A test that needs the whole list must wait for
        // its size itself. A failed ASSERT here leaves this helper, not the calling test.
        ASSERT_TRUE(waitUntil([&] { return !phone.history().empty(); }));
    }
};

// The index sets both the id and the age. Index 1 gives 31 zeros and a 1, then "/0", received one
// minute ago; index 30 ends in "1e" (hex) and is 30 minutes old. A higher index is therefore an
// older item.
ReceivedItem itemOf(int index, QString name, QString mime = "text/plain",
                    std::optional<std::int64_t> files = {}, std::optional<TransferPath> via = {}) {
    // Milliseconds times 1000 gives microseconds, so the 60'000'000 below is one minute.
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch() * 1000;
    return ReceivedItem{QString("%1/0").arg(index, 32, 16, QChar('0')),
                        name,
                        1'500'000,
                        mime,
                        "Desk",
                        now - std::int64_t(index) * 60'000'000,
                        "Downloads/zuvo",
                        "/x/" + name,
                        files,
                        via};
}

// A transfer with no peer behind it: its callback returns a task that ends at once. The caller
// picks the id because the cards are looked up by it, as "failed-" or "retry-" and the id.
TransferHandle incoming(const QString& id, const QString& name) {
    return TransferHandle::create(
        TransferDirection::incoming,
        {TransferFile{name, 4'000'000, "image/jpeg", std::nullopt, std::nullopt}}, id,
        [] { return QCoro::Task<void>([]() -> QCoro::Task<void> { co_return; }()); },
        "fedcba9876543210fedcba9876543210", "Desk", std::nullopt);
}

TEST_F(PhoneTest, TheRootFollowsPairingWithoutNavigating) {
    ASSERT_TRUE(shell.load(kPhoneApp));
    ASSERT_TRUE(screen().find("unpaired"));
    EXPECT_FALSE(screen().find("home"));
    screentest::checkScreen(screen(), "phone-unpaired", {"emptyStateMessage", "emptyStateAction"});
    EXPECT_EQ(text("emptyStateMessage"), "Open zuvo on your TV or Mac, then scan the code it shows.");
    auto* navigator = PhoneNavigator::current();
    ASSERT_TRUE(navigator);
    // Depth 1 is the root alone. It is checked again after pairing and after the reset, so a face
    // that was pushed as a page of its own would fail here.
    EXPECT_EQ(navigator->depth(), 1);

    shell.addPairedDevice("desk-mac");
    // Waits for full opacity, not just for the item, so the depth is read once the change of face
    // is over.
    ASSERT_TRUE(waitUntil([&] { return showsFace("home"); }));
    EXPECT_EQ(navigator->depth(), 1);

    run(phone.resetThisDevice());
    ASSERT_TRUE(waitUntil([&] { return showsFace("unpaired"); }));
    EXPECT_EQ(navigator->depth(), 1);
}

// A change of face cross-fades: the face before fades out beneath the new one as it fades in.
TEST_F(PhoneTest, TheRootCrossFadesBetweenItsFaces) {
    Timings timings;
    // A fade that outlasts the test, so its middle can be looked at.
    uiTiming().rootFade = 600'000ms;
    ASSERT_TRUE(shell.load(kPhoneApp));
    // The first face shows at once.
    ASSERT_TRUE(showsFace("unpaired"));
    // Taken before pairing, because the key "unpaired" finds nothing once the change has begun.
    // The QPointer turns null if the item is destroyed, so it never dangles.
    const QPointer<QQuickItem> before =
        qvariant_cast<QQuickItem*>(screen().item("unpaired")->property("item"));
    ASSERT_TRUE(before);

    shell.addPairedDevice("desk-mac");
    // Only presence can be waited for here: showsFace() needs full opacity, which a ten-minute
    // fade does not reach in time.
    ASSERT_TRUE(waitUntil([&] { return screen().find("home"); }));
    const QPointer<QQuickItem> after = qvariant_cast<QQuickItem*>(screen().item("home")->property("item"));
    ASSERT_TRUE(after);
    // The old face has lost its key although it is still being drawn; from here on `before` is the
    // only way to it.
    EXPECT_FALSE(screen().find("unpaired"));
    // Both are drawn while the fade runs: the old one going from opaque, the new one from clear.
    ASSERT_TRUE(waitUntil([&] {
        // The bounds are strict on both sides, so neither the start of the fade (1 and 0) nor its
        // end (0 and 1) passes.
        const double out = screentest::drawnOpacity(before);
        const double in = screentest::drawnOpacity(after);
        return out > 0 && out < 1 && in > 0 && in < 1;
    }));
    // Stacking and enabling are set on the parents of the loaded items. The new face lies on top,
    // and the old one is disabled so it takes no input while it fades.
    EXPECT_GT(after->parentItem()->z(), before->parentItem()->z());
    EXPECT_FALSE(before->parentItem()->isEnabled());
}

TEST_F(PhoneTest, NoticesReplaceEachOtherAndKeepTheirOwnTime) {
    ASSERT_TRUE(shell.load(kPhoneApp));
    auto* messenger = PhoneMessenger::current();
    ASSERT_TRUE(messenger);
    EXPECT_FALSE(shown("phoneSnackBar"));

    showNotice("Sent to Desk.");
    // No wait is needed: the bar is up as soon as showNotice() returns.
    EXPECT_TRUE(shown("phoneSnackBar"));
    EXPECT_EQ(text("phoneSnackBarText"), "Sent to Desk.");
    EXPECT_EQ(text("phoneSnackBarIcon"), "check_circle_outline");
    // The second notice takes the place of the first at once, with no queue, and `true` marks it
    // as an error, which changes the icon and its colour.
    showNotice("Desk is offline. Open zuvo on it and try again.", true);
    EXPECT_EQ(text("phoneSnackBarText"), "Desk is offline. Open zuvo on it and try again.");
    EXPECT_EQ(text("phoneSnackBarIcon"), "error_outline");
    EXPECT_EQ(screen().item("phoneSnackBarIcon")->property("color").value<QColor>(), QColor("#FF5C7A"));
    // The serial has risen once for each of the two notices, so it tells a replacement from the
    // notice before it.
    EXPECT_EQ(messenger->serial(), 2);
    screentest::checkScreen(screen(), "phone-notice",
                            {"phoneSnackBarText", "phoneSnackBarIcon", "emptyStateMessage"});

    // Each notice goes after its own time: with short timings, the plain one first.
    Timings timings;
    // The two times are set far apart: a 100 ms wait is well past the plain notice's 30 ms and far
    // short of the error's minute. An error timed as a plain notice would be gone by the check.
    uiTiming().phoneNotice = 30ms;
    uiTiming().phoneErrorNotice = 60'000ms;
    showNotice("plain");
    EXPECT_TRUE(waitUntil([&] { return !messenger->shown(); }));
    showNotice("error", true);
    test::spinFor(100ms);
    EXPECT_TRUE(messenger->shown());
    // The new time is set before the next notice is shown, so that notice has the short time from
    // its start.
    uiTiming().phoneErrorNotice = 30ms;
    showNotice("error again", true);
    EXPECT_TRUE(waitUntil([&] { return !messenger->shown(); }));
}

// Uses no fixture on purpose: a loaded phone root would bring a messenger of its own, and the
// first check needs there to be none.
TEST(PhoneNoticeTest, TimesAndANoticeWithoutAMessenger) {
    // No messenger exists (yet or any more): the notice is dropped.
    ASSERT_EQ(PhoneMessenger::current(), nullptr);
    showNotice("nobody listens", true);

    // Constructing a messenger is enough to make it the current one, with no screen loaded.
    PhoneMessenger messenger;
    EXPECT_EQ(PhoneMessenger::current(), &messenger);
    showNotice("a");
    EXPECT_TRUE(messenger.shown());
    EXPECT_EQ(messenger.lasts(), 3000ms);
    showNotice("b", true);
    EXPECT_EQ(messenger.text(), "b");
    EXPECT_EQ(messenger.lasts(), 5000ms);
    // A plain notice after an error is back at 3 seconds, so the longer error time does not stick.
    showNotice("c");
    EXPECT_EQ(messenger.lasts(), 3000ms);
}

TEST_F(PhoneTest, TwoOffersAreAskedOneAfterTheOther) {
    ASSERT_TRUE(shell.load(kPhoneApp));
    auto& desk = shell.addPairedDevice("desk-mac");
    ASSERT_TRUE(waitUntil([&] { return showsFace("home"); }));
    const QString deskId = desk.self().id;
    // With automatic accepting off for this device, each send stays an open offer until the dialog
    // is answered.
    run(phone.setAcceptAutomatically(deskId, false));
    // Both sides must see each other as ready before anything is sent; one side alone may be ahead
    // of the other.
    ASSERT_TRUE(waitUntil(
        [&] {
            return phone.devices().size() == 1 && desk.devices().size() == 1 &&
                   phone.devices()[0].state == DeviceState::ready &&
                   desk.devices()[0].state == DeviceState::ready;
        },
        20s));

    const QString a = shell.home() + "/a.txt";
    const QString b = shell.home() + "/b.txt";
    test::writeBytes(a, "aaa");
    test::writeBytes(b, "bbb");
    const auto send = [&](const QString& path) {
        // The size of 3 has to match the three bytes written to each file above.
        SourceFile source{path, QFileInfo(path).fileName(), 3, "text/plain", std::nullopt, nullptr};
        return desk.sendFiles(phone.self().id, outgoingFilesOf({source}));
    };
    // The second send waits until the first offer is open, which fixes the order in which they are
    // asked.
    auto first = send(a);
    ASSERT_TRUE(waitUntil([&] { return phone.openOffers().size() == 1; }, 20s));
    auto second = send(b);
    ASSERT_TRUE(waitUntil([&] { return phone.openOffers().size() == 2; }, 20s));
    ASSERT_TRUE(waitUntil([&] { return screen().findAll("offerAccept").size() == 1; }));
    // One dialog is already up, so a second one gets a moment to appear wrongly before the count
    // is taken again.
    test::spinFor(100ms);
    EXPECT_EQ(screen().findAll("offerAccept").size(), 1);
    EXPECT_TRUE(text("offerTitle").contains("a.txt")) << text("offerTitle").toStdString();

    screen().click("offerDecline");
    // The count is 1 both before and after the decline, so the title has to show that the dialog
    // now asks about b.txt.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto dialogs = screen().findAll("offerAccept");
            return dialogs.size() == 1 &&
                   screen().item("offerTitle")->property("text").toString().contains("b.txt");
        },
        20s));
    screen().click("offerDecline");
    ASSERT_TRUE(waitUntil([&] { return screen().findAll("offerAccept").isEmpty(); }, 20s));
}

TEST_F(PhoneTest, TheHomeListsDevicesProgressAndTheNewestThirtyItems) {
    ASSERT_TRUE(shell.load(kPhoneApp));
    shell.addPairedDevice("desk-mac");
    shell.addPairedDevice("living-room", Shell::tv);
    ASSERT_TRUE(waitUntil([&] { return showsFace("home") && phone.devices().size() == 2; }, 20s));

    // Three special items and 28 plain ones (3 to 30) make 31, one more than the home lists.
    std::vector<ReceivedItem> items;
    items.push_back(itemOf(0, "Trip", "inode/directory", 12, TransferPath::lan));
    items.push_back(itemOf(1, "app.apk", "application/vnd.android.package-archive"));
    items.push_back(itemOf(2, "song.mp3", "audio/mpeg", std::nullopt, TransferPath::relay));
    for (int i = 3; i < 31; ++i)
        items.push_back(itemOf(i, QString("file-%1.txt").arg(i)));
    giveHistory(items);
    // giveHistory() returns at the first items, so the full count is awaited before rows are
    // counted.
    ASSERT_TRUE(waitUntil([&] { return phone.history().size() == 31; }));
    ASSERT_TRUE(waitUntil([&] { return shown("homeReceived"); }));

    int rows = 0;
    for (const auto& item : items)
        rows += screen().find("row-" + item.id) ? 1 : 0;
    EXPECT_EQ(rows, 30);
    // Index 30 is the oldest, so it is the one left out.
    EXPECT_FALSE(screen().find("row-" + items[30].id));
    auto* folder = screen().item("row-" + items[0].id);
    // Every row uses the same keys, so each match is followed up through its parents until `row`
    // is met. Gives null if the row has no such item, and most callers use the result unchecked.
    const auto inRow = [&](QQuickItem* row, const QString& key) {
        QList<QQuickItem*> all = screen().findAll(key);
        for (auto* at : all)
            for (auto* up = at; up; up = up->parentItem())
                if (up == row) return at;
        return static_cast<QQuickItem*>(nullptr);
    };
    EXPECT_EQ(inRow(folder, "receivedRowIcon")->property("text").toString(), "folder");
    // The count comes from the item's `files` value of 12. Below, 1'500'000 bytes reads as "1.5
    // MB", and index 0, made moments ago, as "Just now".
    EXPECT_EQ(inRow(folder, "receivedRowLabel")->property("text").toString(), "Trip, 12 files");
    EXPECT_EQ(inRow(folder, "receivedRowLine")->property("text").toString(), "From Desk, 1.5 MB, Just now");
    // The folder came with a transfer path (lan) and shows it; the apk below has none, so its path
    // item is hidden.
    EXPECT_TRUE(inRow(folder, "receivedRowPath")->isVisible());
    auto* apk = screen().item("row-" + items[1].id);
    EXPECT_EQ(inRow(apk, "receivedRowIcon")->property("text").toString(), "android");
    EXPECT_FALSE(inRow(apk, "receivedRowPath")->isVisible());
    EXPECT_EQ(inRow(apk, "receivedRowLine")->property("text").toString(), "From Desk, 1.5 MB, 1 min ago");

    // Nothing in progress: no heading. A failed send and an incoming retry show it with their cards.
    EXPECT_FALSE(shown("homeInProgress"));
    auto failedTransfer = incoming("0123456789abcdef0123456789abcdef", "report.pdf");
    auto failed = std::make_shared<FailedSend>();
    failed->transfer = failedTransfer.transfer();
    failed->peerId = phone.devices()[0].device.id;
    failed->failure = TransferResult::failure(TransferFailureReason::offline);
    // The files are reported as gone, which is what makes the later press on "send again" end in a
    // notice instead of a transfer.
    failed->available = []() -> QCoro::Task<bool> { co_return false; };
    phone.keepFailedSend(failed);
    ASSERT_TRUE(waitUntil([&] { return shown("homeInProgress"); }));
    EXPECT_TRUE(screen().find("failed-0123456789abcdef0123456789abcdef"));

    auto retried = incoming("aaaa456789abcdef0123456789abcdef", "beach.jpg");
    retried.setProgress(1'000'000, 0, TransferState::transferring);
    auto retry = std::make_shared<IncomingRetry>();
    retry->transfer = retried.transfer();
    phone.keepIncomingRetry(retry);
    ASSERT_TRUE(
        waitUntil([&] { return screen().find("retry-aaaa456789abcdef0123456789abcdef") != nullptr; }));
    screentest::checkScreen(screen(), "phone-home",
                            {"statusText", "deviceTileName", "transferLabel", "failedSendLabel"});
    // The received items follow the links below the fold.
    auto* home = screen().item("homeScreen");
    auto* content = home->property("contentItem").value<QQuickItem*>();
    // The heading's place is mapped into the scrolled content, because contentY counts in its
    // coordinates. Taking 60 off leaves a little room above the heading.
    home->setProperty("contentY", screen().item("homeReceived")->mapToItem(content, QPointF(0, 0)).y() - 60);
    screentest::checkScreen(screen(), "phone-home-received", {"receivedRowLabel", "receivedRowLine"});
    // Back to the top, so the cards are inside the window again for the clicks below.
    home->setProperty("contentY", 0);

    // The cards' actions reach the controller.
    screen().click(inRow(screen().item("retry-aaaa456789abcdef0123456789abcdef"), "transferCancel"));
    ASSERT_TRUE(waitUntil([&] { return phone.incomingRetries().empty(); }));
    std::vector<ZuvoNotice> notices;
    auto listening = phone.notices().listen([&](const ZuvoNotice& n) { notices.push_back(n); });
    screen().click(inRow(screen().item("failed-0123456789abcdef0123456789abcdef"), "failedSendAgain"));
    ASSERT_TRUE(waitUntil([&] { return !notices.empty(); }));
    EXPECT_EQ(notices[0].text, "Those files are not there anymore.");
    // The failed send is dropped even though it could not be repeated, so its card does not come
    // back.
    EXPECT_TRUE(phone.failedSends().empty());
    // The notice reached the snack bar through the root.
    ASSERT_TRUE(waitUntil([&] { return shown("phoneSnackBar"); }));
    EXPECT_EQ(text("phoneSnackBarText"), "Those files are not there anymore.");

    // Kept a second time because the press above removed it, and dismissing needs a card.
    phone.keepFailedSend(failed);
    ASSERT_TRUE(
        waitUntil([&] { return screen().find("failed-0123456789abcdef0123456789abcdef") != nullptr; }));
    screen().click(inRow(screen().item("failed-0123456789abcdef0123456789abcdef"), "failedSendDismiss"));
    // The retry was cancelled earlier, so this was the last card and the heading goes with it.
    ASSERT_TRUE(waitUntil([&] { return phone.failedSends().empty() && !shown("homeInProgress"); }));
}

TEST_F(PhoneTest, AnEmptyHomeAndTheGallerySentence) {
    ASSERT_TRUE(shell.load(kPhoneApp));
    auto& desk = shell.addDevice("desk-mac");
    ShellFixture::pair(desk, phone);
    // The desk must be online before it resets, so that it leaves while connected and the phone
    // can learn of it.
    ASSERT_TRUE(waitUntil(
        [&] {
            return showsFace("home") && phone.devices().size() == 1 &&
                   desk.status() == ConnectionStatus::online;
        },
        20s));
    // The other device leaves: no device to send to.
    run(desk.resetThisDevice());
    ASSERT_TRUE(waitUntil([&] { return phone.devices().empty(); }, 20s));
    // The phone still has its pairing, so it stays on the home with an empty list instead of going
    // back to "unpaired".
    EXPECT_TRUE(shown("homeNoDevices"));
    EXPECT_EQ(text("homeNoDevices"), "No other devices yet. Tap Add device to pair your TV or Mac.");
    EXPECT_EQ(text("homeNoHistory"),
              "Files sent to this phone show up here. Photos and videos go to your gallery, "
              "and other files go to Downloads.");
    screentest::checkScreen(screen(), "phone-home-empty", {"homeNoDevices", "homeNoHistory", "statusText"});

    // The task is held and run only after the text is checked: the sentence changes at once,
    // before the write to storage has been waited for.
    auto setting = PhoneSettings::setGallery(*phone.environment().storage, false);
    EXPECT_EQ(text("homeNoHistory"), "Files sent to this phone show up here and in Downloads.");
    run(std::move(setting));
    // Read from storage, not from the settings in memory, to show that the choice was written.
    EXPECT_FALSE(run(GallerySetting::read(*phone.environment().storage)));
}

TEST(GallerySettingTest, AnythingButAStoredBooleanReadsAsTrue) {
    test::TestHome home;
    AppStorage storage(home.path() + "/zuvo_state.json");
    // Nothing has been stored yet, and a missing value reads as true.
    EXPECT_TRUE(run(GallerySetting::read(storage)));
    // Only a real `false` turns the gallery off. The number 0 and the text "no" are not booleans,
    // so both read as true.
    for (const auto& [value, expected] : std::vector<std::pair<Json, bool>>{
             {Json("no"), true}, {Json(0), true}, {Json(false), false}, {Json(true), true}}) {
        run(storage.writeApp("saveMediaToGallery", value));
        EXPECT_EQ(run(GallerySetting::read(storage)), expected) << value.dump();
        // The same value must also come through the shared settings, which load() fills from
        // storage.
        run(PhoneSettings::load(storage));
        EXPECT_EQ(PhoneSettings::instance().gallery(), expected);
    }
    // This test has no fixture to reset the shared settings, so it does so itself.
    PhoneSettings::reset();
}

TEST(StatusLineTest, DotAndReconnectPerStatus) {
    // Colour alone does not decide the button: connecting and waitingToRetry share a dot colour,
    // as do offline and noGroup, but only waitingToRetry and offline offer to reconnect.
    const std::vector<std::tuple<ConnectionStatus, QString, bool>> table = {
        {ConnectionStatus::online, "#00d8ff", false},
        {ConnectionStatus::connecting, "#6a7bff", false},
        {ConnectionStatus::waitingToRetry, "#6a7bff", true},
        {ConnectionStatus::offline, "#747b9e", true},
        {ConnectionStatus::noGroup, "#747b9e", false},
        {ConnectionStatus::replaced, "#ffb454", true},
        {ConnectionStatus::unauthorized, "#ffb454", true},
        {ConnectionStatus::enrollmentClosed, "#ffb454", true},
        {ConnectionStatus::tooManyDevices, "#ffb454", true},
        {ConnectionStatus::groupDeleted, "#ffb454", true},
    };
    for (const auto& [status, colour, reconnect] : table) {
        // QColor::name() gives lower-case "#rrggbb", so the colours in the table must be lower
        // case too.
        EXPECT_EQ(PhoneHomeModel::dotColorOf(status).name(), colour) << toString(status).toStdString();
        EXPECT_EQ(PhoneHomeModel::reconnectShownFor(status), reconnect) << toString(status).toStdString();
    }
    // The last entry shows that "inode/directory" is matched whole, not as a prefix: one more
    // letter falls back to the plain file icon.
    const std::vector<std::pair<QString, QString>> icons = {
        {"inode/directory", "folder"},
        {"image/png", "image"},
        {"video/mp4", "movie"},
        {"audio/ogg", "music_note"},
        {"application/vnd.android.package-archive", "android"},
        {"application/pdf", "picture_as_pdf"},
        {"text/plain", "insert_drive_file"},
        {"inode/directoryx", "insert_drive_file"},
    };
    for (const auto& [mime, icon] : icons)
        EXPECT_EQ(mimeIcon(mime), icon) << mime.toStdString();
}

TEST_F(PhoneTest, TheStatusLineDrawsItsDotAndReconnectsAfterADisconnect) {
    ASSERT_TRUE(shell.load(kPhoneApp));
    shell.addPairedDevice("desk-mac");
    ASSERT_TRUE(
        waitUntil([&] { return showsFace("home") && phone.status() == ConnectionStatus::online; }, 20s));
    // Reads the pixel at the middle of the dot from a grab of the window, so this checks what is
    // drawn and not just a property.
    const auto dotColour = [&] {
        const QImage image = screen().grab();
        return QColor(image.pixel(Screen::boxOf(screen().item("statusDot")).center()));
    };
    EXPECT_TRUE(screentest::near(dotColour(), QColor("#00D8FF")));
    EXPECT_FALSE(shown("statusReconnect"));

    run(phone.node().disconnect());
    ASSERT_TRUE(waitUntil([&] { return shown("statusReconnect"); }, 20s));
    EXPECT_TRUE(screentest::near(dotColour(), QColor("#747B9E")));
    // Counts the connections the relay has logged on its group endpoint, which shows a reconnect
    // from the relay's side.
    const auto upgrades = [&] {
        int n = 0;
        for (const auto& e : shell.relay().log())
            if (e.kind == relay::LogEntry::Kind::Upgrade && e.endpoint == relay::Endpoint::Group) ++n;
        return n;
    };
    // Counted before the click, so the wait below needs a new connection as well as the online
    // status.
    const int before = upgrades();
    screen().click("statusReconnect");
    ASSERT_TRUE(
        waitUntil([&] { return upgrades() > before && phone.status() == ConnectionStatus::online; }, 20s));
    EXPECT_FALSE(shown("statusReconnect"));
}

} // namespace
} // namespace zuvo
