// The phone's share links against the in-process relay and its link service: the home's links entry,
// choosing what a new link shares, the links page directly above the first page with its cards, and
// the page that gets a TV install code.

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include "tools/relay/relay_share.h"
#include "tools/relay/relay_web.h"
#include "zuvo/app/links.h"
#include "zuvo/test/files.h"
#include "zuvo/test/links_support.h"
#include "zuvo/testsupport/shell.h"
#include "zuvo/ui/install/install_page.h"
#include "zuvo/ui/links/link_create.h"
#include "zuvo/ui/phone/links.h"
#include "zuvo/ui/phone/messenger.h"
#include "zuvo/ui/phone/navigator.h"
#include "zuvo/ui/phone/phone_settings.h"
#include "zuvo/ui/phone/screens.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/node.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::Screen;
using screentest::ShellFixture;
using test::run;
using test::waitUntil;

using screentest::kPhoneApp;
// A fixed key lets the fixture both store it as the phone's group and derive the same group id,
// without asking the phone for it.
const QByteArray kLinksSecret(32, '\x6b');

// A file picker that answers what the test scripts and counts its openings.
class ScriptedPicker : public FilePicker {
public:
    // Called anew at each opening, so a test can swap it in between. An empty list is a picker
    // closed without a choice, and a throwing function is a picker that fails.
    std::function<std::vector<FilePick>()> answer = [] { return std::vector<FilePick>(); };
    int opened = 0;
    QCoro::Task<std::vector<FilePick>> pickFiles(PickerType) override {
        // Counted before the answer is produced, so an opening that throws counts too.
        ++opened;
        co_return answer();
    }
};

// The order of the members matters: the web service is built on the shell's relay, the stored
// shares on the web service, and the links controller on the shell's phone. They are destroyed in
// reverse, so the shell goes last.
struct PhoneLinksTest : ::testing::Test {
    // Paired through a stored group, so the phone is online by itself.
    ShellFixture shell{
        Shell::phone,
        [](ZuvoEnvironment& env) { run(env.storage->write(kGroupKey, base64Encode(kLinksSecret))); },
        [](AppZuvoConfig& config) { config.web.updateRetryDelays = {5ms}; }};
    ZuvoController& phone = shell.controller();
    relay::RelayWeb web{shell.relay()};
    relay::RelayShares stored{web};
    QString group = GroupKeys::derive(kLinksSecret).groupId();
    std::shared_ptr<test::FakeLinkPlatform> platform = std::make_shared<test::FakeLinkPlatform>();
    std::shared_ptr<ScriptedPicker> picker = std::make_shared<ScriptedPicker>();
    // Read while the fixture is constructed, before SetUp puts the scripted picker in its place,
    // so that TearDown can restore it.
    std::shared_ptr<FilePicker> previousPicker = FilePicker::instance();
    LinksController& links = LinksController::of(phone);

    void SetUp() override {
        // Any file stands in for the TV installer: nothing downloads it.
        web.settings().installerFile = QCoreApplication::applicationFilePath();
        // The picker and the phone settings are shared by the whole process. They are set or reset
        // here and again in TearDown, so one test's choices do not reach the next.
        FilePicker::setInstance(picker);
        links.setPlatform(platform);
        PhoneSettings::reset();
    }
    void TearDown() override {
        FilePicker::setInstance(previousPicker);
        PhoneSettings::reset();
    }

    Screen& screen() { return shell.screen(); }
    // Uses the item without a null check, so call it for an item known to exist, usually after a
    // wait on shown().
    QString text(const QString& key) { return screen().item(key)->property("text").toString(); }
    QString subtitleOf(const QString& key) { return screen().item(key)->property("subtitle").toString(); }
    // A missing item skips the loop and gives false. Opacity is not looked at, so an item that is
    // still fading in already counts as shown.
    bool shown(const QString& key) {
        auto* found = screen().find(key);
        for (QQuickItem* at = found; at; at = at->parentItem())
            if (!at->isVisible()) return false;
        return found != nullptr;
    }
    PhoneNavigator& navigator() { return *PhoneNavigator::current(); }
    // Empty both when there is no messenger and when its message is hidden, so comparing with ""
    // means that nothing is being said.
    QString notice() {
        auto* messenger = PhoneMessenger::current();
        return messenger && messenger->shown() ? messenger->text() : QString();
    }
    // Counts only GET requests for this group's exact listing path, so the requests that uploads
    // make are left out.
    int listings() const {
        int n = 0;
        for (const auto& e : web.requests())
            n += e.method == "GET" && e.path == "/g/" + group + "/shares";
        return n;
    }
    // The window's page stack has ended its transition and is drawn.
    void settled() {
        // Tests call this before they press something, since a page in transition is still moving.
        // A failed ASSERT in a helper like this one leaves only the helper; the test itself goes
        // on.
        auto* stack = screen().item("phonePages");
        ASSERT_TRUE(waitUntil([&] { return !stack->property("busy").toBool(); }));
        screen().grab();
    }
    // The phone's window with its home, online.
    void home() {
        ASSERT_TRUE(shell.load(kPhoneApp));
        ASSERT_TRUE(waitUntil(
            [&] {
                // The opacity is checked as well because a home that is still fading in can be
                // found and is visible. The online state comes from the stored group and the
                // relay, hence the long limit.
                auto* face = screen().find("home");
                return face && face->opacity() >= 1.0 && phone.status() == ConnectionStatus::online;
            },
            20s));
        screen().grab();
    }
    // Presses "Back" of the page on top.
    void back() {
        // Pages lower in the stack can keep their own "pageBack", so the name alone is not enough.
        // The first button that is visible through all its parents and lies inside the window is
        // taken.
        for (auto* button : screen().findAll("pageBack")) {
            bool visible = true;
            for (QQuickItem* at = button; at; at = at->parentItem())
                visible = visible && at->isVisible();
            if (visible && button->parentItem() &&
                Screen::boxOf(button).intersects(QRect(QPoint(0, 0), screen().window()->size()))) {
                screen().click(button);
                return;
            }
        }
        ADD_FAILURE() << "no Back on screen";
    }
    // The pick sheet has come all the way up.
    bool sheetUp() {
        // The row's bottom must be at least 16 above the window's lower edge: in a window 800
        // high, at 784 or less. A click made while the sheet still slides could miss its row.
        // shown() comes first so that boxOf gets an existing item.
        return shown("pick-folder") &&
               Screen::boxOf(screen().find("pick-folder")).bottom() <= screen().window()->height() - 16;
    }
    // A finished link with one file.
    void finishedLink(const QString& name) {
        // The scripted file is a local, so waiting for the upload to finish also keeps the file
        // alive for as long as it is read.
        test::ScriptedFile file(name, "hello");
        auto upload = links.create(file.files(), LinkExpiry(7), {});
        ASSERT_TRUE(waitUntil([&] { return upload->phase() == LinkUploadPhase::done; }, 20s));
    }
};

// Does not use the fixture, whose phone is paired from the start. The home is loaded alone,
// without the phone's window.
TEST(PhoneLinksEntryTest, AnUnpairedHomeHasNoLinks) {
    ShellFixture shell{Shell::phone};
    ASSERT_TRUE(shell.load("import QtQuick\nimport Zuvo.Phone\nHomeScreen {}"));
    // Absence cannot be waited for, so an entry that wrongly turns up gets a moment to do so.
    test::spinFor(50ms);
    auto* entry = shell.screen().item("phoneLinksEntry");
    EXPECT_FALSE(entry->isVisible());
    EXPECT_FALSE(shell.screen().find("home-share-link")->isVisible());
}

TEST_F(PhoneLinksTest, TheHomeEntryListsAndFollowsTheUploads) {
    home();
    ASSERT_TRUE(waitUntil([&] { return shown("home-share-link") && shown("home-shared-links"); }));
    // Listed once the entry is on screen.
    ASSERT_TRUE(waitUntil([&] { return listings() == 1; }));
    EXPECT_EQ(subtitleOf("home-share-link"), "For someone without zuvo");
    // With no uploads there is nothing to report: the subtitle is empty and the count is hidden
    // instead of reading 0.
    EXPECT_EQ(subtitleOf("home-shared-links"), "");
    EXPECT_FALSE(shown("linkCount"));

    // One running upload and two that stopped.
    test::ScriptedFile running("running.txt", "later", false);
    // Stays in progress until release() is called below, so the home can be looked at while an
    // upload runs.
    auto held = links.create(running.files(), LinkExpiry(7), {});
    for (const char* name : {"a.txt", "b.txt"}) {
        test::ScriptedFile broken(name, "x");
        // Set before the upload is created, so it applies from the first read. The wait for the
        // failure also ends each upload before its file goes out of scope.
        broken.state->fail = true;
        auto upload = links.create(broken.files(), LinkExpiry(7), {});
        ASSERT_TRUE(waitUntil([&] { return upload->phase() == LinkUploadPhase::failed; }, 20s));
    }
    // One upload runs and two have failed. The running one decides the subtitle, and the count is
    // 1 because failed uploads are not included.
    ASSERT_TRUE(waitUntil([&] { return subtitleOf("home-shared-links") == "1 link is uploading"; }));
    EXPECT_TRUE(shown("linkCount"));
    EXPECT_EQ(text("linkCount"), "1");

    // Cancelled before it is released; the other way round, the upload could finish and become a
    // counted link.
    links.cancel(held);
    running.release();
    // The cancelled upload is in neither figure, which leaves a.txt and b.txt as the two that
    // stopped.
    ASSERT_TRUE(waitUntil([&] { return subtitleOf("home-shared-links") == "2 uploads stopped"; }))
        << subtitleOf("home-shared-links").toStdString() << " " << links.uploads().size();
    EXPECT_FALSE(shown("linkCount"));
    screentest::checkScreen(screen(), "phone-home-links", {"home-share-link", "home-shared-links"});

    // A finished link counts.
    finishedLink("done.txt");
    // The two failed uploads are still there, so 1 is the finished link alone. shown() comes first
    // because text() needs the item to exist.
    ASSERT_TRUE(waitUntil([&] { return shown("linkCount") && text("linkCount") == "1"; }));
}

TEST_F(PhoneLinksTest, ChoosingWhatToShare) {
    home();
    ASSERT_TRUE(waitUntil([&] { return shown("home-share-link"); }));
    auto& native = shell.native();

    // The sheet, dismissed: nothing opens and nothing is said.
    screen().click("home-share-link");
    ASSERT_TRUE(waitUntil([&] { return sheetUp(); }));
    EXPECT_EQ(text("pickSheetTitle"), "Share a link");
    EXPECT_EQ(text("pickSheetText"),
              "Anyone with the link can download the files in a browser, without zuvo. Up to 2 GB.");
    screentest::checkScreen(screen(), "phone-pick-sheet",
                            {"pickSheetTitle", "pickSheetText", "pick-media", "pick-files", "pick-folder"});
    // A point near the window's top edge, above the sheet.
    QTest::mouseClick(screen().window(), Qt::LeftButton, Qt::NoModifier, QPoint(200, 20));
    ASSERT_TRUE(waitUntil([&] { return !shown("pick-folder"); }));
    test::spinFor(50ms);
    EXPECT_EQ(picker->opened, 0);
    EXPECT_EQ(notice(), "");

    const QString readable = shell.home() + "/picked/one.txt";
    QDir().mkpath(QFileInfo(readable).path());
    test::writeBytes(readable, "one");
    // Builds the pick from the path alone without looking at the disk, so it can also describe a
    // file that does not exist, as the case with gone.txt needs.
    const auto pickOf = [](const QString& path) {
        return std::vector<FilePick>{{QFileInfo(path).fileName(), QUrl::fromLocalFile(path).toString()}};
    };
    // Each way a choice can end without a page: the notice it shows, "" for none.
    const struct {
        const char* choice;
        // Run just before the click and not when the table is built, because the rows overwrite
        // the same two answers.
        std::function<void()> script;
        QString notice;
    } cases[] = {
        {"pick-files", [&] { picker->answer = [] { return std::vector<FilePick>(); }; }, ""},
        {"pick-media",
         [&] { picker->answer = []() -> std::vector<FilePick> { throw StateError("no picker"); }; },
         "Could not open the file picker."},
        {"pick-files", [&] { picker->answer = [&] { return pickOf(shell.home() + "/picked/gone.txt"); }; },
         "Those files could not be read."},
        {"pick-folder", [&] { native.picked = [] { return std::nullopt; }; }, ""},
        {"pick-folder",
         [&] { native.picked = []() -> std::optional<PickedFolder> { throw TooManyFilesError(); }; },
         "A link can hold up to 500 files. Choose a smaller folder."},
        {"pick-folder",
         [&] { native.picked = []() -> std::optional<PickedFolder> { throw StateError("gone"); }; },
         "Could not open that folder."},
        {"pick-folder", [&] { native.picked = [] { return std::optional<PickedFolder>(PickedFolder{}); }; },
         "That folder has no files zuvo can send."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.choice) + " " + c.notice.toStdString());
        // A notice left from the row before would satisfy the wait below at once and be compared
        // in place of the new one.
        PhoneMessenger::current()->hide();
        c.script();
        screen().click("home-share-link");
        ASSERT_TRUE(waitUntil([&] { return sheetUp(); }));
        screen().click(c.choice);
        ASSERT_TRUE(waitUntil([&] { return !shown("pick-folder"); }));
        // A silent ending offers nothing to wait for, so a wrong notice is given 50 ms to appear.
        // Otherwise the notice itself is the signal.
        if (c.notice.isEmpty())
            test::spinFor(50ms);
        else
            ASSERT_TRUE(waitUntil([&] { return !notice().isEmpty(); }));
        EXPECT_EQ(notice(), c.notice);
        if (!c.notice.isEmpty()) {
            EXPECT_TRUE(PhoneMessenger::current()->error());
        }
        // Depth 1 is the home alone: no creation page was opened. It is also the starting point
        // the next row relies on.
        EXPECT_EQ(navigator().depth(), 1);
    }

    // Files that can be read open the creation page over them, which owns its flow.
    picker->answer = [&] { return pickOf(readable); };
    screen().click("home-share-link");
    ASSERT_TRUE(waitUntil([&] { return sheetUp(); }));
    screen().click("pick-files");
    ASSERT_TRUE(waitUntil([&] { return shown("linkCreateScreen") && shown("link-form"); }));
    EXPECT_EQ(navigator().depth(), 2);
    // A QPointer becomes null when its object is destroyed, so `!flow` at the end shows that the
    // flow went away with its page.
    QPointer<QObject> flow = screen().item("linkCreateScreen")->property("flow").value<QObject*>();
    ASSERT_TRUE(flow);
    // The picked file holds the three characters "one", hence 3 B.
    EXPECT_EQ(flow->property("summary").toString(), "1 file, 3 B");
    EXPECT_EQ(flow->property("encryptionLine").toString(),
              "The files are encrypted on this phone before they leave it.");
    // back() chooses its button by visibility and position, so the push has to be over first.
    settled();
    back();
    ASSERT_TRUE(waitUntil([&] { return navigator().depth() == 1 && !flow; }));
}

TEST_F(PhoneLinksTest, TheLinksPageSitsOnTheFirstPageAndItsCardsShare) {
    home();
    // Created before the page opens, so that the list has a card to show.
    finishedLink("holiday.jpg");
    // Three pages deep, the links page leaves only the first page below it.
    for (int i = 0; i < 3; ++i) {
        PhoneScreens::instance().open("SettingsScreen");
        settled();
    }
    ASSERT_EQ(navigator().depth(), 4);
    openPhoneLinks();
    // The home and three settings pages make four. Opening the links page takes the three away and
    // adds one, which leaves two.
    ASSERT_TRUE(waitUntil([&] { return shown("linksListScreen") && navigator().depth() == 2; }));
    // The depth does not tell whether the removed pages still exist, so their disappearance is
    // waited for separately.
    ASSERT_TRUE(waitUntil([&] { return !screen().find("settingsScreen"); }));
    ASSERT_TRUE(waitUntil([&] { return shown("linkShare"); }, 20s));
    settled();
    EXPECT_EQ(text("pageTitle"), "Shared links");
    EXPECT_EQ(screen().item("linkShare")->property("text").toString(), "Share...");
    screentest::checkScreen(screen(), "phone-links", {"linkTitle", "linkStatus", "linkShare", "linkCopy"});
    // "Share..." asks the platform's share sheet (which this desktop does not have).
    screen().click("linkShare");
    // The fake platform records each request instead of opening a sheet; the first part of the
    // record is the link's address.
    ASSERT_TRUE(waitUntil([&] { return platform->sheets.size() == 1; }));
    EXPECT_TRUE(platform->sheets[0].first.startsWith("http")) << platform->sheets[0].first.toStdString();

    // The page's own "Share a link" opens the pick sheet.
    screen().click("links-share-link");
    ASSERT_TRUE(waitUntil([&] { return sheetUp(); }));
}

TEST_F(PhoneLinksTest, InstallOnATvOwnsItsCode) {
    home();
    screen().click("homeSettings");
    ASSERT_TRUE(waitUntil([&] { return shown("install-on-tv"); }));
    settled();

    // A relay without a TV installer has no address to lead to: the failed panel with its sentence;
    // "Try again" asks again, and with an installer the address comes.
    const QString installer = web.settings().installerFile;
    web.settings().installerFile.clear();
    screen().click("install-on-tv");
    ASSERT_TRUE(waitUntil([&] { return shown("installOnTvScreen") && shown("install-failed"); }, 20s));
    settled();
    EXPECT_EQ(text("install-error"), "Something went wrong. Try again.");
    EXPECT_FALSE(shown("install-address"));
    // The failed request left no code at the relay. The later counts build on this: 1 after the
    // retry, 2 after the page is opened again, 3 after the held answer.
    EXPECT_TRUE(web.installCodes(group).empty());
    screentest::checkScreen(screen(), "phone-install-tv-failed",
                            {"install-failed-icon", "install-error", "install-retry"});
    web.settings().installerFile = installer;
    screen().click("install-retry");
    ASSERT_TRUE(waitUntil([&] { return shown("install-address"); }, 20s));
    back();
    // Until the old page is gone, its address could satisfy the wait for the new page's address
    // below.
    ASSERT_TRUE(waitUntil([&] { return !screen().find("installOnTvScreen"); }));
    settled();
    ASSERT_EQ(web.installCodes(group).size(), 1u);

    screen().click("install-on-tv");
    ASSERT_TRUE(waitUntil([&] { return shown("installOnTvScreen") && shown("install-address"); }, 20s));
    settled();
    const QString address = text("install-address");
    ASSERT_EQ(web.installCodes(group).size(), 2u);
    // The page shows the address without its scheme. The newest code is the last in the list,
    // after the one from the retry.
    EXPECT_EQ("http://" + address, web.installCodes(group).back().url);
    // Checked as a pattern because the countdown is running: any number of minutes, then two
    // digits of seconds.
    EXPECT_TRUE(QRegularExpression("^Works for \\d+:\\d\\d$").match(text("install-works-for")).hasMatch())
        << text("install-works-for").toStdString();
    EXPECT_TRUE(shown("install-new"));
    EXPECT_FALSE(shown("install-copy"));
    EXPECT_EQ(screen().item("install-address")->property("font").value<QFont>().pixelSize(), 30);
    screentest::checkScreen(screen(), "phone-install-tv",
                            {"install-address", "install-works-for", "install-new"});

    // Leaving while a new code is fetched: the countdown stops and the late answer changes nothing.
    auto* state = screen().item("installOnTvScreen")->findChild<InstallOnTvState*>();
    ASSERT_TRUE(state);
    // The page may destroy the controller when it is left, and the QPointer makes that visible.
    // The checks below accept either a destroyed controller or one that has stopped.
    QPointer<InstallCodeController> codes(state->codes());
    web.holdAnswers("/g/");
    screen().click("install-new");
    // Makes sure the request has reached the relay before the page is left, so an answer really is
    // outstanding.
    ASSERT_TRUE(waitUntil([&] { return web.heldCount() == 1; }));
    back();
    ASSERT_TRUE(waitUntil([&] { return !screen().find("installOnTvScreen"); }));
    test::drainEvents();
    EXPECT_TRUE(!codes || (codes->isDisposed() && !codes->isTicking()));
    web.releaseHeld();
    // The third code shows that the relay did process the held request. The pause after it gives
    // the answer time to arrive at a phone that no longer shows the page.
    ASSERT_TRUE(waitUntil([&] { return web.installCodes(group).size() == 3; }));
    test::spinFor(100ms);
    EXPECT_TRUE(!codes || !codes->isTicking());
    // The late answer must not disturb the page underneath, which is now on top.
    EXPECT_TRUE(shown("settingsScreen"));
}

} // namespace
} // namespace zuvo
