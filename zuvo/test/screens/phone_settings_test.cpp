// The phone's settings page over a started controller in the phone's window: its sections with and
// without a group, renaming, the release check's row through every phase, the switches, and leaving
// the group, which ends on the first page with a notice.

#include <QQmlProperty>

#include <gtest/gtest.h>

#include "zuvo/app/gallery.h"
#include "zuvo/app/update.h"
#include "zuvo/testsupport/shell.h"
#include "zuvo/ui/phone/messenger.h"
#include "zuvo/ui/phone/navigator.h"
#include "zuvo/ui/phone/phone_settings.h"
#include "zuvo/ui/phone/settings.h"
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
// Stored in base64 under kGroupKey before the controller starts, these 32 equal bytes are what
// make a phone begin as paired.
const QByteArray kSettingsSecret(32, '\x5a');

// A release checker whose phase the test sets; it counts the checks and downloads it is asked for.
class ScriptedChecker : public UpdateChecker {
public:
    // The build number matches the one environmentFor gives the phone, while show() offers build
    // 43, one above it.
    explicit ScriptedChecker(std::shared_ptr<AppStorage> storage)
        : UpdateChecker(42, QUrl("ws://127.0.0.1:1"), std::move(storage)) {}
    // The counts only grow. A test takes a reading before a tap and compares the difference
    // afterwards.
    int checks = 0;
    int installs = 0;

    // Not counted, so only an explicit check() adds to `checks`.
    QCoro::Task<void> checkIfDue() override { co_return; }
    // Finishes without touching the phase, so the row stays in the phase that show() last set.
    QCoro::Task<void> check() override {
        ++checks;
        co_return;
    }
    // Leaves the phase alone like check(), which lets the phase test press a second control in the
    // same phase and count both.
    QCoro::Task<void> downloadAndInstall() override {
        ++installs;
        co_return;
    }
    // Ignored, so pairing or unpairing never moves the phase away from the one the test chose.
    void pairingChanged(bool) override {}

    // An empty version means there is no release entry; "1.5.0" makes one with build 43. The
    // phase, error and entry reach the base class in one setPhase call.
    void show(UpdatePhase phase, double progress, std::optional<QString> err, const QString& version) {
        std::optional<ReleaseEntry> entry;
        if (!version.isEmpty())
            entry = ReleaseEntry{version, 43, QUrl("https://example.invalid/z.dmg"), {}, 1};
        setPhase(phase, progress, std::move(err), std::move(entry));
    }
};

// With both left false, the phone has no group of its own and no scripted checker.
struct Options {
    bool paired = false;
    bool checker = false;
};

// The phone's environment: version 1.4.2 (42), optionally a stored group (so the phone is paired
// and online by itself) and a scripted release checker.
ShellFixture::EnvironmentAdjust environmentFor(Options options) {
    // The options are captured by value because this function returns before the shell calls the
    // lambda.
    return [options](ZuvoEnvironment& env) {
        env.version = "1.4.2";
        env.buildNumber = 42;
        // The write is run to its end here, so the group is already in storage when the adjusted
        // environment is handed back.
        if (options.paired) run(env.storage->write(kGroupKey, base64Encode(kSettingsSecret)));
        // checker() later casts the environment's checker back to this type, so the two places
        // must agree.
        if (options.checker) env.updateChecker = std::make_shared<ScriptedChecker>(env.storage);
    };
}

struct PhoneSettingsFixture {
    ShellFixture shell;
    // Refers into `shell`, so it has to stay declared after it: members are initialised in the
    // order they are declared.
    ZuvoController& phone = shell.controller();

    explicit PhoneSettingsFixture(Options options)
        : shell(Shell::phone, environmentFor(options),
                [](AppZuvoConfig& config) { config.connectWait = 2s; }) {
        // PhoneSettings is one instance for the whole process. Without the reset, a switch turned
        // off by one test would still be off in the next. It happens before openSettings() loads
        // the window.
        PhoneSettings::reset();
    }
    // The destructor body runs before the members are destroyed, so the reset happens while the
    // shell and its controller still exist.
    ~PhoneSettingsFixture() { PhoneSettings::reset(); }

    Screen& screen() { return shell.screen(); }
    // The item has to exist here. One without a `text` property gives an empty string, which looks
    // the same as an empty text.
    QString text(const QString& key) { return screen().item(key)->property("text").toString(); }
    QString property(const QString& key, const char* name) {
        return screen().item(key)->property(name).toString();
    }
    // An item counts as shown only if it and all its parents are visible; a missing item skips the
    // loop and gives false. Scrolling is not considered, so a row outside the view is still
    // "shown" and needs bring() before a click.
    bool shown(const QString& key) {
        auto* found = screen().find(key);
        for (QQuickItem* at = found; at; at = at->parentItem())
            if (!at->isVisible()) return false;
        return found != nullptr;
    }
    // Valid only once the window is loaded, because the current navigator is dereferenced
    // unchecked.
    PhoneNavigator& navigator() { return *PhoneNavigator::current(); }
    // Empty both when no messenger exists and when it shows nothing, so a test can compare with ""
    // to say that no notice appeared.
    QString notice() {
        auto* messenger = PhoneMessenger::current();
        return messenger && messenger->shown() ? messenger->text() : QString();
    }
    // The static cast is valid only for a fixture built with `checker = true`.
    ScriptedChecker& checker() {
        return *static_cast<ScriptedChecker*>(phone.environment().updateChecker.get());
    }

    // The root's face ("home" or "unpaired") has faded in.
    bool showsFace(const QString& face) {
        // Full opacity is required, so a face that is still fading in does not count yet.
        auto* item = screen().find(face);
        return item && item->opacity() >= 1.0;
    }
    // The phone's window, then the settings page from the settings button of the first page.
    void openSettings() {
        // The ASSERT macros return from the function they stand in, so the helpers that use them
        // must return void, and a failure ends only the helper.
        ASSERT_TRUE(shell.load(kPhoneApp));
        // Read once, because it decides both which face to wait for and which settings button that
        // face offers.
        const bool paired = phone.paired();
        ASSERT_TRUE(waitUntil([&] { return showsFace(paired ? "home" : "unpaired"); }, 20s));
        screen().grab();
        screen().click(paired ? "homeSettings" : "notPairedSettings");
        // Depth 2 is the first page with the settings page on top. The page can be visible while
        // still sliding in, hence settled() afterwards.
        ASSERT_TRUE(waitUntil([&] { return shown("settingsScreen") && navigator().depth() == 2; }));
        settled();
    }
    // Waits until the page stack's transition has ended and the window is drawn.
    void settled() {
        auto* stack = screen().item("phonePages");
        // While the stack is busy its pages are still moving, and a click or screenshot would use
        // positions that are about to change.
        ASSERT_TRUE(waitUntil([&] { return !stack->property("busy").toBool(); }));
        screen().grab();
    }
    // The headings of the settings page that are shown, top to bottom.
    QStringList headers() {
        // Each heading is paired with its top edge, so sorting gives the order on screen whatever
        // order findAll() returns.
        std::vector<std::pair<int, QString>> found;
        for (auto* header : screen().findAll("settingsHeader")) {
            bool visible = true;
            // One hidden ancestor is enough to leave a heading out, as when a whole section is
            // hidden.
            for (QQuickItem* at = header; at; at = at->parentItem())
                visible = visible && at->isVisible();
            if (visible) found.emplace_back(Screen::boxOf(header).top(), header->property("text").toString());
        }
        std::sort(found.begin(), found.end());
        QStringList texts;
        for (const auto& [top, text] : found)
            texts << text;
        return texts;
    }
    // Scrolls the settings page so that the item is in view.
    void bring(const QString& key) {
        auto* flick = screen().item("settingsFlick");
        auto* target = screen().item(key);
        auto* content = flick->property("contentItem").value<QQuickItem*>();
        // Mapped to the content and not to the viewport, so the result does not depend on how far
        // the page is already scrolled.
        const qreal y = target->mapToItem(content, QPointF(0, 0)).y();
        // Never below zero, even when the content is shorter than the view, because std::clamp
        // needs its lower bound not to exceed the upper one.
        const qreal most = std::max(0.0, flick->property("contentHeight").toReal() - flick->height());
        // Aims to leave 100 pixels above the item. With content 1200 high in a view of 700, the
        // limit is 500: an item at 900 asks for 800 and gets 500, and one at 60 asks for -40 and
        // gets 0.
        flick->setProperty("contentY", std::clamp(y - 100, 0.0, most));
        screen().grab();
    }
    void scrollToEnd() {
        auto* flick = screen().item("settingsFlick");
        flick->setProperty("contentY",
                           std::max(0.0, flick->property("contentHeight").toReal() - flick->height()));
        screen().grab();
    }
    // The rename dialog is open (a popup, found through its field).
    bool renameOpen() {
        // The walk below follows QObject parents, not parent items, because a popup is not an item
        // and would be missed by parentItem(). `opened` is true only when the opening transition
        // has finished, so waiting for it also waits out the animation.
        if (!shown("setting-field")) return false;
        for (QObject* at = screen().find("setting-field"); at; at = at->parent())
            if (at->objectName() == "renameDialog") return at->property("opened").toBool();
        return false;
    }
    // Null when the field does not exist, so callers wait for renameOpen() first.
    QObject* renameDialog() {
        for (QObject* at = screen().find("setting-field"); at; at = at->parent())
            if (at->objectName() == "renameDialog") return at;
        return nullptr;
    }
    // Opens the rename dialog, types `name` and saves it.
    void renameTo(const QString& name) {
        bring("settings-name");
        screen().click("settings-name");
        ASSERT_TRUE(waitUntil([&] { return renameOpen(); }));
        // Replaces the whole text at once, including the current name the dialog was filled with.
        screen().item("setting-field")->setProperty("text", name);
        screen().click("setting-save");
        // Only the closing is awaited. The new name may arrive later, so callers wait for it
        // themselves.
        ASSERT_TRUE(waitUntil([&] { return !renameOpen(); }));
    }
};

TEST(PhoneSettingsTest, WithoutAGroupTheSectionsAndRenaming) {
    PhoneSettingsFixture f(Options{});
    f.openSettings();
    EXPECT_EQ(f.headers(), QStringList({"This phone", "App", "Transfers", "Receiving"}));
    EXPECT_FALSE(f.shown("install-on-tv"));
    EXPECT_FALSE(f.shown("reset-phone"));
    EXPECT_FALSE(f.shown("settings-link-name"));
    EXPECT_TRUE(f.shown("pair-this-way"));
    // The phone build has no release checker: the version row alone.
    EXPECT_TRUE(f.shown("settings-version-row"));
    EXPECT_FALSE(f.shown("update-check"));
    EXPECT_EQ(f.text("settings-version"), "1.4.2 (42)");
    EXPECT_EQ(f.property("settings-name", "title"), "den pc phone");
    EXPECT_EQ(f.property("settings-name", "subtitle"), "Name other devices see");
    screentest::checkScreen(f.screen(), "phone-settings-unpaired",
                            {"settings-name", "pair-this-way", "settings-version", "save-to-gallery"});

    // The dialog: titled, filled with the name, at most 40 characters.
    f.screen().click("settings-name");
    ASSERT_TRUE(waitUntil([&] { return f.renameOpen(); }));
    EXPECT_EQ(f.renameDialog()->property("title").toString(), "Rename this phone");
    EXPECT_EQ(f.text("setting-field"), "den pc phone");
    EXPECT_EQ(f.screen().item("setting-field")->property("maximumLength").toInt(), 40);
    // The limit also holds for text set from code: of 45 letters, 40 remain.
    f.screen().item("setting-field")->setProperty("text", QString(45, 'n'));
    EXPECT_EQ(f.text("setting-field"), QString(40, 'n'));
    // A name that would be accepted is left in the field, so the cancel below has a real change to
    // discard.
    f.screen().item("setting-field")->setProperty("text", " Ann ");
    screentest::checkScreen(f.screen(), "phone-rename", {"setting-field", "setting-save", "setting-cancel"});
    f.screen().click("setting-cancel");
    ASSERT_TRUE(waitUntil([&] { return !f.renameOpen(); }));
    // Gives a rename sent by mistake time to arrive before the name is compared.
    test::spinFor(50ms);
    EXPECT_EQ(f.phone.self().name, "den pc phone");

    // "Also pair this way" shows a code for another phone, and comes back here.
    f.screen().click("pair-this-way");
    ASSERT_TRUE(waitUntil([&] { return f.shown("showCodeScreen") && f.navigator().depth() == 3; }));
    f.settled();
    f.navigator().pop();
    // Waits for the code page to be gone from the tree, not merely hidden.
    ASSERT_TRUE(waitUntil([&] { return !f.screen().find("showCodeScreen") && f.navigator().depth() == 2; }));
    f.settled();

    // Only spaces, or the name it has: nothing changes. Blanks around a name are dropped.
    const struct {
        QString typed;
        QString name;
    } cases[] = {{"   ", "den pc phone"}, {"den pc phone", "den pc phone"}, {" Ann ", "Ann"}, {"Ann", "Ann"}};
    // The rows share one phone and build on each other: the third changes the name to "Ann", and
    // the fourth then saves the name it already has.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        f.renameTo(c.typed);
        ASSERT_TRUE(waitUntil([&] { return f.phone.self().name == c.name; }));
        ASSERT_TRUE(waitUntil([&] { return f.property("settings-name", "title") == c.name; }));
        // When the name should stay the same, the waits above succeed immediately, so a late
        // change could only be seen after this pause.
        test::spinFor(50ms);
        EXPECT_EQ(f.phone.self().name, c.name);
        EXPECT_EQ(f.notice(), "");
    }
}

TEST(PhoneSettingsTest, PairedTheLinksAndPairingFollowAndResetEndsOnTheFirstPage) {
    PhoneSettingsFixture f(Options{.paired = true});
    f.openSettings();
    EXPECT_EQ(f.headers(), QStringList({"This phone", "App", "Transfers", "Receiving", "Links", "Pairing"}));
    EXPECT_TRUE(f.shown("install-on-tv"));
    EXPECT_EQ(f.property("install-on-tv", "subtitle"), "Get a short address to type on the TV.");
    screentest::checkScreen(f.screen(), "phone-settings",
                            {"settings-name", "pair-this-way", "install-on-tv", "settings-version"});
    f.scrollToEnd();
    screentest::checkScreen(f.screen(), "phone-settings-end",
                            {"settings-link-name", "settings-link-reply", "reset-phone", "delete-group"});
    EXPECT_EQ(f.screen().item("reset-phone")->property("titleColor").value<QColor>(), QColor("#FF5C7A"));

    // "Cancel" keeps the group.
    f.screen().click("reset-phone");
    ASSERT_TRUE(waitUntil([&] { return f.shown("confirmAccept"); }));
    EXPECT_EQ(f.text("dialogTitle"), "Reset this phone?");
    EXPECT_EQ(f.text("dialogBody"), "This phone forgets its pairing, and your other devices keep working.");
    EXPECT_EQ(f.text("confirmAccept"), "Reset");
    f.screen().click("confirmCancel");
    ASSERT_TRUE(waitUntil([&] { return !f.shown("confirmAccept"); }));
    test::spinFor(50ms);
    EXPECT_TRUE(f.phone.paired());
    EXPECT_EQ(f.navigator().depth(), 2);

    f.screen().click("reset-phone");
    ASSERT_TRUE(waitUntil([&] { return f.shown("confirmAccept"); }));
    f.screen().click("confirmAccept");
    // Depth 1 shows that the settings page was removed too, and not just that the face beneath it
    // changed.
    ASSERT_TRUE(waitUntil([&] { return f.showsFace("unpaired") && f.navigator().depth() == 1; }, 20s));
    EXPECT_FALSE(f.phone.paired());
    ASSERT_TRUE(waitUntil([&] { return f.notice() == "This phone is no longer paired."; }));
    EXPECT_FALSE(PhoneMessenger::current()->error());
}

// Each round builds its own fixture, because the deletion leaves the phone unpaired and the next
// round needs a stored group again.
TEST(PhoneSettingsTest, DeletingTheGroupSaysWhetherTheRelayConfirmed) {
    for (const bool reachable : {true, false}) {
        SCOPED_TRACE(reachable ? "confirmed" : "unconfirmed");
        PhoneSettingsFixture f(Options{.paired = true});
        // The relay never hears the request: the phone stops waiting and leaves by itself.
        if (!reachable)
            f.shell.relay().setTextFilter([](const QString&, const QString&, const Json& message) {
                // Returning false drops the message. A message without "t" reads as an empty
                // string and passes, so everything but the deletion still gets through.
                return message.value("t", std::string()) != "group.delete";
            });
        f.openSettings();
        f.bring("delete-group");
        f.screen().click("delete-group");
        ASSERT_TRUE(waitUntil([&] { return f.shown("confirmAccept"); }));
        EXPECT_EQ(f.text("dialogTitle"), "Delete group on all devices?");
        EXPECT_EQ(f.text("dialogBody"),
                  "Every device, including this phone, is unpaired and has to be paired again.");
        EXPECT_EQ(f.text("confirmAccept"), "Delete");
        f.screen().click("confirmAccept");
        // Longer than the reset test allows, since in the unconfirmed round the phone first has to
        // give up waiting for the relay.
        ASSERT_TRUE(waitUntil([&] { return f.showsFace("unpaired") && f.navigator().depth() == 1; }, 30s));
        // Any notice ends the wait, so a wrong text shows up as a readable mismatch below and not
        // as a timeout.
        ASSERT_TRUE(waitUntil([&] { return !f.notice().isEmpty(); }, 30s));
        EXPECT_EQ(f.notice(), reachable
                                  ? "All devices are unpaired."
                                  : "This phone is unpaired. Others unpair the next time they connect.");
        // Even the unconfirmed outcome is an ordinary notice, because this phone did leave the
        // group.
        EXPECT_FALSE(PhoneMessenger::current()->error());
    }
}

TEST(PhoneSettingsTest, TheSwitchesChangeAtOnceAndAreStored) {
    PhoneSettingsFixture f(Options{.paired = true});
    f.openSettings();
    auto& storage = *f.phone.environment().storage;
    // The tile is the row that holds the switch.
    QQuickItem* tile = f.screen().item("save-to-gallery");
    // A missing property gives an invalid QVariant, so the climb stops at the first ancestor that
    // has a subtitle, or at null.
    while (tile && !tile->property("subtitle").isValid())
        tile = tile->parentItem();
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->property("subtitle").toString(),
              "Photos go to Pictures/zuvo and videos to Movies/zuvo. Other files go to Downloads/zuvo.");
    // The first page stays alive beneath the settings page, so its text can be read without going
    // back.
    EXPECT_EQ(f.text("homeNoHistory"), "Files sent to this phone show up here. Photos and videos go to your "
                                       "gallery, and other files go to Downloads.");
    auto* gallery = f.screen().item("save-to-gallery");
    EXPECT_TRUE(gallery->property("checked").toBool());
    f.bring("save-to-gallery");
    f.screen().click("save-to-gallery");
    ASSERT_TRUE(waitUntil([&] { return !PhoneSettings::instance().gallery(); }));
    EXPECT_FALSE(gallery->property("checked").toBool());
    EXPECT_EQ(tile->property("subtitle").toString(), "Everything goes to Downloads/zuvo.");
    // The home under the page follows at once.
    EXPECT_EQ(f.text("homeNoHistory"), "Files sent to this phone show up here and in Downloads.");
    // The value in memory changes first and the stored one may follow later, so storage is polled
    // separately.
    ASSERT_TRUE(waitUntil([&] { return run(storage.readApp(GallerySetting::kKey)) == Json(false); }));
    EXPECT_FALSE(run(GallerySetting::read(storage)));

    EXPECT_TRUE(f.phone.directTransfer());
    f.bring("direct-transfer");
    f.screen().click("direct-transfer");
    ASSERT_TRUE(waitUntil([&] { return !f.phone.directTransfer(); }));
    ASSERT_TRUE(
        waitUntil([&] { return run(storage.readApp(ZuvoController::kDirectTransferKey)) == Json(false); }));
    EXPECT_FALSE(f.screen().item("direct-transfer")->property("checked").toBool());
}

TEST(PhoneSettingsTest, TheUpdateRowInEveryPhase) {
    PhoneSettingsFixture f(Options{.checker = true});
    f.openSettings();
    auto& checker = f.checker();
    EXPECT_TRUE(f.shown("update-check"));

    // What a tap on the row itself should start; `none` marks the phases in which the row must not
    // react.
    enum Tap { none, check, install };
    const struct {
        UpdatePhase phase;
        double progress;
        // When set, this text replaces the phase's usual subtitle: `available` reads "Version
        // 1.5.0 is ready" without it and "The download failed." with it, and the install button
        // stays in both.
        std::optional<QString> err;
        QString version;
        QString subtitle;
        bool spinner;
        bool button;
        Tap tap;
    } cases[] = {
        {UpdatePhase::idle, 0, {}, {}, "Tap to check now", false, false, check},
        {UpdatePhase::checking, 0, {}, {}, "Checking", true, false, none},
        {UpdatePhase::upToDate, 0, {}, {}, "zuvo is up to date", false, false, check},
        {UpdatePhase::available, 0, {}, "1.5.0", "Version 1.5.0 is ready", false, true, install},
        {UpdatePhase::available, 0, QString("The download failed."), "1.5.0", "The download failed.", false,
         true, install},
        {UpdatePhase::downloading, 0.42, {}, {}, "Downloading, 42%", false, false, none},
        {UpdatePhase::installing, 1, {}, {}, "Opening the installer", false, false, none},
        {UpdatePhase::needsPairing,
         0,
         {},
         {},
         "Pair this device to get updates in the app.",
         false,
         false,
         check},
        {UpdatePhase::needsPairing, 0, QString("Ask the owner."), {}, "Ask the owner.", false, false, check},
        {UpdatePhase::failed, 0, {}, {}, "Could not check for updates.", false, false, check},
        {UpdatePhase::failed,
         0,
         QString("The relay is busy."),
         {},
         "The relay is busy.",
         false,
         false,
         check},
    };
    // One page and one checker go through all the rows, so each also tests the change from the
    // phase before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subtitle.toStdString());
        checker.show(c.phase, c.progress, c.err, c.version);
        f.screen().grab();
        EXPECT_EQ(f.property("update-check", "subtitle"), c.subtitle);
        EXPECT_EQ(f.shown("update-spinner"), c.spinner);
        EXPECT_EQ(f.shown("update-install"), c.button);
        EXPECT_EQ(f.shown("update-progress"), c.phase == UpdatePhase::downloading);
        if (c.phase == UpdatePhase::downloading) {
            // The bar takes the raw fraction 0.42, while the subtitle shows the same value as 42%.
            EXPECT_DOUBLE_EQ(f.screen().item("update-progress")->property("value").toDouble(), 0.42);
            screentest::checkScreen(f.screen(), "phone-settings-downloading",
                                    {"update-check", "update-progress"});
        }
        // Taken before the taps, because the counts carry over from earlier rows.
        const int checks = checker.checks;
        const int installs = checker.installs;
        f.bring("update-check");
        f.screen().click("update-check");
        test::drainEvents();
        EXPECT_EQ(checker.checks - checks, c.tap == check ? 1 : 0);
        EXPECT_EQ(checker.installs - installs, c.tap == install ? 1 : 0);
        if (c.button) {
            f.screen().click("update-install");
            test::drainEvents();
            // Two, because `installs` was read before both taps: the row started one installation
            // and the button another.
            EXPECT_EQ(checker.installs - installs, 2);
        }
    }
}

} // namespace
} // namespace zuvo
