// The TV's settings: the release caption and button by phase, the settings page with its
// confirmations, the rename page and the transfer settings, each loaded alone on the TV's canvas over
// a started TV controller.

#include <QKeyEvent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "tools/relay/relay_web.h"
#include "zuvo/app/environment.h"
#include "zuvo/testsupport/shell.h"
#include "zuvo/ui/tv/pages.h"
#include "zuvo/ui/tv/rename_screen.h"
#include "zuvo/ui/tv/settings_screen.h"
#include "zuvo/ui/tv/transfer_settings_screen.h"
#include "zuvo/ui/tv/update_model.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::Screen;
using screentest::ShellFixture;
using test::run;
using test::waitUntil;

// ---- Faces

TEST(TvUpdateFaces, CaptionByPhase) {
    // An error text, where there is one, takes the place of the phase's own sentence; without one
    // the phase alone decides.
    struct Case {
        UpdatePhase phase;
        std::optional<QString> err;
        UpdateLineFace face;
    };
    // Idle and checking give an empty face. The flag beside the text is true for a failed check
    // and for an available update that comes with an error, but stays false for needsPairing even
    // when that has an error text.
    const Case cases[] = {
        {UpdatePhase::idle, std::nullopt, {}},
        {UpdatePhase::checking, std::nullopt, {}},
        {UpdatePhase::upToDate, std::nullopt, {"zuvo is up to date.", false}},
        {UpdatePhase::available, std::nullopt, {"zuvo 1.5.0 is available.", false}},
        {UpdatePhase::available, "The download failed.", {"The download failed.", true}},
        {UpdatePhase::downloading, std::nullopt, {"Downloading the update.", false}},
        {UpdatePhase::installing, std::nullopt, {"Opening the installer.", false}},
        {UpdatePhase::needsPairing, std::nullopt, {"Pair this device to get updates in the app.", false}},
        {UpdatePhase::needsPairing, "Pair first.", {"Pair first.", false}},
        {UpdatePhase::failed, std::nullopt, {"Could not check for updates.", true}},
        {UpdatePhase::failed, "The relay is busy.", {"The relay is busy.", true}},
    };
    // Several rows share a phase, so the trace gives the phase as a number and the expected text,
    // streamed below, tells the rows apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.phase));
        // The version goes in for every phase, yet only the caption of an available update without
        // an error shows it.
        EXPECT_EQ(updateLineFace(c.phase, "1.5.0", c.err), c.face) << c.face.text.toStdString();
    }
}

TEST(TvUpdateFaces, ButtonByPhase) {
    using Press = UpdateButtonFace::Press;
    // The progress counts only while downloading; the other rows pass 0. In the expected faces the
    // second flag is true in just the rows whose press is none: a button that is at work does
    // nothing when pressed.
    struct Case {
        UpdatePhase phase;
        double progress;
        UpdateButtonFace face;
    };
    // The first text is the key the screen tests find the button by: "update" from available to
    // installing, "check" otherwise. 0.125 is exact in binary, so 12.5 is a true tie and tells
    // rounding up from rounding to even, which would give 12. 0.994 is 99.4 and goes down to 99.
    const Case cases[] = {
        {UpdatePhase::available, 0, {"update", "Update", "system_update", true, false, Press::install}},
        {UpdatePhase::installing, 0, {"update", "Update", "system_update", true, true, Press::none}},
        // Halves go up: 12.5 % reads 13 %.
        {UpdatePhase::downloading, 0.125, {"update", "Downloading 13%", "", true, true, Press::none}},
        {UpdatePhase::downloading, 0.994, {"update", "Downloading 99%", "", true, true, Press::none}},
        {UpdatePhase::checking, 0, {"check", "Checking for updates", "refresh", false, true, Press::none}},
        {UpdatePhase::idle, 0, {"check", "Check for updates", "refresh", false, false, Press::check}},
        {UpdatePhase::upToDate, 0, {"check", "Check for updates", "refresh", false, false, Press::check}},
        {UpdatePhase::failed, 0, {"check", "Check for updates", "refresh", false, false, Press::check}},
        {UpdatePhase::needsPairing, 0, {"check", "Check for updates", "refresh", false, false, Press::check}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.phase));
        EXPECT_EQ(updateButtonFace(c.phase, c.progress), c.face) << c.face.label.toStdString();
    }
}

TEST(TvNameChange, OnlyANewTrimmedNameRenames) {
    // No value means that nothing is renamed: the text is blank, or equals the present name once
    // trimmed. The comparison minds case, so "living room" does rename "Living room".
    const std::pair<QString, std::optional<QString>> cases[] = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"Living room", std::nullopt},
        {"  Living room ", std::nullopt},
        {" Den ", "Den"},
        {"living room", "living room"},
    };
    for (const auto& [text, name] : cases)
        EXPECT_EQ(tvNameChange(text, "Living room"), name) << text.toStdString();
}

// ---- On screen

Json release(std::int64_t build) {
    // The version is the same for every build, so only the build tells two releases apart. The
    // checksum has the 64 hex digits of a SHA-256.
    return Json{{"version", "1.5.0"},
                {"build", build},
                {"url", "https://dl.example/zuvo.apk"},
                {"sha256", std::string(64, 'b')}};
}

// Loads one TV page at a time into the shell's window, drives it with key events sent straight to
// that window and reads the result from the items' properties. The members are destroyed from the
// last to the first, so the second controller goes before the web service, and both go before the
// shell whose relay they use.
struct TvSettingsTest : ::testing::Test {
    ShellFixture shell{Shell::tv};
    // Both references point into the shell, which therefore has to be declared before them.
    ZuvoController& tv = shell.controller();
    Screen& screen = shell.screen();
    std::unique_ptr<relay::RelayWeb> web;
    // Set only by tvWithChecker(); in the other tests it stays null and TearDown() skips it.
    std::unique_ptr<ZuvoController> checked;
    // The root item of the page loaded last. The tests look for the page's model among its
    // children.
    QQuickItem* page = nullptr;

    // Runs after a failed ASSERT too, so the second controller is disposed of while the web
    // service, the relay and the window still exist.
    void TearDown() override {
        if (checked) run(checked->dispose());
    }

    // For items that must be there: the result of item() is used without a null check, whereas
    // find() is the one to ask when an item may be missing.
    QString text(const QString& key) { return screen.item(key)->property("text").toString(); }
    // False both for a missing item and for one hidden by itself or by a parent, so a test need
    // not know which way a page leaves something out. Opacity and position do not count.
    bool shown(const QString& key) {
        auto* found = screen.find(key);
        for (QQuickItem* at = found; at; at = at->parentItem())
            if (!at->isVisible()) return false;
        // A missing item never enters the loop, so this line is what makes it false.
        return found != nullptr;
    }
    // True also for a focus scope around the focused item. It needs an active window, which is why
    // the loading code waits for one.
    bool focused(const QString& key) {
        auto* found = screen.find(key);
        return found && found->hasActiveFocus();
    }
    // Sends the press and its release at once, so the handlers have run when this returns. The
    // events carry no text: keys that should type go through type() or are built by hand.
    void press(int key, bool autoRepeat = false) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, {}, autoRepeat);
        QGuiApplication::sendEvent(screen.window(), &event);
        QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, {}, autoRepeat);
        QGuiApplication::sendEvent(screen.window(), &up);
    }
    // Types text into the focused field, key by key.
    void type(const QString& text) {
        // The characters go through Latin-1, so the text has to stay within it.
        for (const QChar c : text)
            QTest::keyClick(screen.window(), c.toLatin1());
    }
    // Without a controller the page gets the shell's own TV. ASSERT_TRUE needs a function that
    // returns nothing, so the page is handed on through the member.
    void load(const QByteArray& qml, ZuvoController* controller = nullptr) {
        page = screen.load(qml, {}, screentest::Theme::tv, controller ? controller : &tv);
        ASSERT_TRUE(page);
        // Items get the active focus only in an active window; without this wait focused() could
        // stay false however the page sets its focus.
        screen.window()->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(screen.window()));
    }
    // A dialog or panel has come all the way in.
    bool overlayIn(const QString& route) {
        // An overlay that is missing or still on its way in gives false. Tests wait for this
        // before they look at the dialog or send it keys.
        auto* overlay = screen.find(route);
        return overlay && overlay->property("shown").toDouble() == 1.0;
    }

    // A TV controller, version 1.4.2 (build 42), with a release checker against the relay's web
    // service, which lists 1.5.0 (build 43).
    ZuvoController& tvWithChecker() {
        // The web service and its list come first, because the controller started below may ask
        // for them at once.
        web = std::make_unique<relay::RelayWeb>(shell.relay());
        web->setReleaseList(Json{{"macos", release(43)}});
        LaunchPlatform platform = LaunchPlatform::system(Shell::tv);
        // Folders of its own keep this controller's state and downloads apart from those of the
        // shell's TV.
        const QString root = shell.home() + "/checked";
        platform.environment = {{"ZUVO_STATE_DIR", root + "/state"},
                                {"ZUVO_DOWNLOAD_DIR", root + "/downloads"},
                                {"ZUVO_RELAY", shell.relay().url().toString()},
                                {"ZUVO_DIRECT", "off"}};
        platform.commands = nullptr;
        platform.hostName = [] { return QString("attic"); };
        // The environment stays changeable here, so that version, build and checker can be put in
        // before the controller is made from it.
        auto env = std::make_shared<ZuvoEnvironment>(run(ZuvoEnvironment::detect(platform)));
        env->version = "1.4.2";
        env->buildNumber = 42;
        WebTiming timing;
        // With a single retry delay of 5 ms a failing check comes to its end quickly, which the
        // failure part of the checker test waits for.
        timing.updateRetryDelays = {5ms};
        // The checker takes the same build, 42, that the page shows. A listed 43 is therefore an
        // update, and a listed 42 is not.
        env->updateChecker =
            std::make_shared<UpdateChecker>(42, env->relayUri, env->storage, systemClock(), timing);
        checked = std::make_unique<ZuvoController>(env);
        run(checked->start());
        // The unique_ptr owns the controller. An object without a parent could otherwise be taken
        // over by the QML engine and deleted as garbage.
        QQmlEngine::setObjectOwnership(checked.get(), QQmlEngine::CppOwnership);
        return *checked;
    }
};

const QByteArray kSettings = "import Zuvo.Tv\nTvSettingsScreen {}\n";

TEST_F(TvSettingsTest, WithoutACheckerRenameHasTheFocusAndNoUpdateShows) {
    // The expectations below that no update control shows hold only for a controller without a
    // checker, so this is made sure of first.
    ASSERT_TRUE(tv.environment().updateChecker == nullptr);
    load(kSettings);
    ASSERT_TRUE(waitUntil([&] { return focused("rename"); }));
    EXPECT_EQ(text("settingsName"), tv.self().name);
    EXPECT_EQ(text("settingsVersion"), "zuvo " + tv.environment().version + " (" +
                                           QString::number(tv.environment().buildNumber) + ")");
    EXPECT_FALSE(shown("updateLine"));
    EXPECT_FALSE(shown("check"));
    EXPECT_FALSE(shown("update"));
    for (const QString key : {"pair", "transfers", "reset", "delete-group", "settingsInstallHint"})
        EXPECT_TRUE(shown(key)) << key.toStdString();
    // Down walks the buttons in order; the red ones are red.
    for (const QString key : {"pair", "transfers", "reset", "delete-group"}) {
        // The focus starts on "rename", so the first Down lands on "pair", and each further one
        // must move exactly one button on.
        press(Qt::Key_Down);
        EXPECT_TRUE(focused(key)) << key.toStdString();
    }
    EXPECT_EQ(screen.item("resetLabel")->property("color").value<QColor>(), QColor("#FF5C7A"));
    EXPECT_EQ(screen.item("delete-groupLabel")->property("color").value<QColor>(), QColor("#FF5C7A"));
}

TEST_F(TvSettingsTest, ConfirmationsOpenOnCancelAndAnswerNoOnBack) {
    // The second device is there to show at the end that a cancelled group deletion did not reach
    // it.
    auto& desk = shell.addPairedDevice("desk-mac");
    load(kSettings);
    struct Case {
        const char* button;
        const char* title;
        const char* body;
        const char* confirm;
    };
    const Case cases[] = {
        {"reset", "Reset this TV?", "This TV forgets its pairing, and your other devices keep working.",
         "Reset this TV"},
        {"delete-group", "Delete group on all devices?",
         "Every device, including this TV, is unpaired and has to be paired again.", "Delete group"},
    };
    for (const auto& c : cases) {
        // Two dialogs, each closed in two ways, make four passes. Return can stand for cancelling
        // because the dialog opens with the focus on "cancel".
        for (const bool back : {true, false}) {
            SCOPED_TRACE(std::string(c.button) + (back ? " closed with back" : " cancelled"));
            // Sets the focus directly, so a pass does not depend on the button where the one
            // before it ended.
            screen.item(c.button)->forceActiveFocus();
            press(Qt::Key_Return);
            ASSERT_TRUE(waitUntil([&] { return overlayIn("confirm"); }));
            EXPECT_TRUE(focused("cancel"));
            EXPECT_EQ(text("tvDialogTitle"), c.title);
            EXPECT_EQ(text("tvDialogBody"), c.body);
            EXPECT_EQ(text("confirmLabel"), c.confirm);
            EXPECT_EQ(screen.item("confirmLabel")->property("color").value<QColor>(), QColor("#FF5C7A"));
            // One picture is enough: it is taken of the reset dialog on its first pass.
            if (std::string(c.button) == "reset" && back)
                screentest::checkScreen(screen, "tv-confirm",
                                        {"tvDialogTitle", "tvDialogBody", "cancelLabel", "confirmLabel"});
            press(back ? Qt::Key_Escape : Qt::Key_Return);
            // The dialog has to be gone altogether, or the next pass would find this one when it
            // waits for its own.
            ASSERT_TRUE(waitUntil([&] { return !screen.find("confirm"); }));
            // The focus is back where it was, and nothing happened.
            EXPECT_TRUE(focused(c.button));
            EXPECT_TRUE(tv.paired());
            EXPECT_FALSE(screen.item("resetSpinner")->isVisible());
        }
    }
    // Lets events run a little longer, so that a reset or deletion started by mistake has time to
    // show itself.
    test::spinFor(100ms);
    EXPECT_TRUE(tv.paired());
    EXPECT_TRUE(desk.paired());
}

TEST_F(TvSettingsTest, AConfirmedResetSpinsBothRedButtonsWhichIgnoreSelect) {
    shell.addPairedDevice("desk-mac");
    load(kSettings);
    auto* model = page->findChild<TvSettingsModel*>();
    ASSERT_TRUE(model);
    // Looked at the moment the page turns busy, before the reset can end.
    bool checkedBusy = false;
    // The handler runs inside the signal's emission, so it sees the page before control returns to
    // the reset.
    QObject::connect(model, &TvSettingsModel::busyChanged, [&] {
        // The signal also comes when the page stops being busy. The flag is set before any key is
        // sent, so a second emission cannot run the checks again.
        if (!model->busy() || checkedBusy) return;
        checkedBusy = true;
        EXPECT_TRUE(screen.item("resetSpinner")->isVisible());
        EXPECT_TRUE(screen.item("delete-groupSpinner")->isVisible());
        // Each red button is focused and pressed while the page is busy; neither press may open a
        // dialog.
        screen.item("delete-group")->forceActiveFocus();
        press(Qt::Key_Return);
        screen.item("reset")->forceActiveFocus();
        press(Qt::Key_Return);
        EXPECT_FALSE(screen.find("confirm"));
    });
    screen.item("reset")->forceActiveFocus();
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return overlayIn("confirm"); }));
    // The dialog opens on "cancel", so confirming takes a move to the right first.
    press(Qt::Key_Right);
    ASSERT_TRUE(focused("confirm"));
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return checkedBusy; }));
    ASSERT_TRUE(waitUntil([&] { return !tv.paired(); }, 20s));
    // The pairing can be gone before the model is done, so the spinner is looked at only once busy
    // has ended.
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    EXPECT_FALSE(screen.item("resetSpinner")->isVisible());
    // A dialog that the ignored presses had merely put off would open in this time.
    test::spinFor(100ms);
    EXPECT_FALSE(screen.find("confirm"));
}

TEST_F(TvSettingsTest, ASuppliedCheckerShowsItsCaptionAndButton) {
    auto& attic = tvWithChecker();
    auto* checker = attic.environment().updateChecker.get();
    // Nothing here asks for a check: with the release list in place before the start, the phase
    // comes to available by itself.
    ASSERT_TRUE(waitUntil([&] { return checker->phase() == UpdatePhase::available; }));
    load(kSettings, &attic);
    ASSERT_TRUE(waitUntil([&] { return focused("rename"); }));
    EXPECT_EQ(text("settingsVersion"), "zuvo 1.4.2 (42)");
    EXPECT_EQ(text("updateLine"), "zuvo 1.5.0 is available.");
    EXPECT_EQ(screen.item("updateLine")->property("color").value<QColor>(), QColor("#B9C0E6"));
    EXPECT_EQ(text("updateLabel"), "Update");
    EXPECT_TRUE(screen.item("update")->property("primary").toBool());
    // The focus ring has grown and the fills have settled.
    ASSERT_TRUE(waitUntil([&] { return screen.item("renameFrame")->scale() == 1.04; }));
    screentest::checkScreen(screen, "tv-settings",
                            {"settingsTitle", "settingsName", "settingsVersion", "updateLine", "renameLabel",
                             "pairLabel", "transfersLabel", "updateLabel", "resetLabel",
                             "delete-groupLabel"});

    // A check runs: the spinner and no caption; then up to date, muted.
    web->setReleaseList(Json{{"macos", release(42)}});
    // Holding the answer keeps the check in its running phase until releaseHeld(); otherwise it
    // could be over before the spinner is looked at.
    web->holdAnswers("/");
    screen.item("update")->forceActiveFocus();
    press(Qt::Key_Down);
    press(Qt::Key_Up);
    // Started without waiting for it: run() would wait for an answer that is let go only further
    // down.
    spawn(checker->check(), "check");
    // The button's key changes with its face, from "update" to "check", so the item is looked up
    // under the new key.
    ASSERT_TRUE(waitUntil([&] { return shown("check") && text("checkLabel") == "Checking for updates"; }));
    EXPECT_TRUE(screen.item("checkSpinner")->isVisible());
    EXPECT_FALSE(shown("updateLine"));
    web->releaseHeld();
    // The listed release still says 1.5.0 but has build 42, the program's own. That it counts as
    // up to date shows that builds are compared, not version texts.
    ASSERT_TRUE(
        waitUntil([&] { return shown("updateLine") && text("updateLine") == "zuvo is up to date."; }));
    EXPECT_EQ(screen.item("updateLine")->property("color").value<QColor>(), QColor("#B9C0E6"));
    EXPECT_EQ(text("checkLabel"), "Check for updates");

    // A failure is amber.
    web->setReleaseList(std::nullopt);
    web->forceResponse("/", relay::WebResponse::json(500, Json{{"code", "internal"}}), 5);
    screen.item("check")->forceActiveFocus();
    // This time the check starts from the button, which offers one again now that the phase is up
    // to date.
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return text("updateLine") == "Could not check for updates."; }));
    EXPECT_EQ(screen.item("updateLine")->property("color").value<QColor>(), QColor("#FFB454"));
}

// ---- Rename

const QByteArray kRename = "import Zuvo.Tv\nTvRenameScreen {}\n";

TEST_F(TvSettingsTest, RenameClosesAlwaysAndRenamesOnlyToANewName) {
    const QString current = tv.self().name;
    struct Case {
        QString typed;
        QString name;
    };
    // The order matters: the first three rows expect the name the TV began with, so the row that
    // really renames comes last.
    const Case cases[] = {{"", current}, {"   ", current}, {current, current}, {" Den ", "Den"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        load(kRename);
        auto* model = page->findChild<TvRenameModel*>();
        ASSERT_TRUE(model);
        // The page stands alone here, with no stack to take it away, so closing is seen as the
        // model's request. The spy has to listen before Save is pressed.
        QSignalSpy closed(model, &TvRenameModel::closeRequested);
        ASSERT_TRUE(waitUntil([&] { return focused("nameInput"); }));
        EXPECT_EQ(text("nameInput"), "");
        EXPECT_EQ(text("nameHint"), tv.self().name);
        EXPECT_TRUE(shown("nameHint"));
        type(c.typed);
        EXPECT_EQ(text("nameInput"), c.typed);
        // Down from the field reaches Save, which submits.
        press(Qt::Key_Down);
        ASSERT_TRUE(focused("save"));
        press(Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return closed.count() == 1; }));
        // The name may change after the request to close, so it is waited for.
        ASSERT_TRUE(waitUntil([&] { return tv.self().name == c.name; }));
        EXPECT_FALSE(model->saving());
    }
}

TEST_F(TvSettingsTest, TheNameFieldTakesFortyCharacters) {
    load(kRename);
    ASSERT_TRUE(waitUntil([&] { return focused("nameInput"); }));
    // The "bc" typed after it would be characters 41 and 42, and the field must drop both.
    const QString forty = QString(40, 'a');
    type(forty + "bc");
    EXPECT_EQ(text("nameInput"), forty);
    EXPECT_FALSE(shown("nameHint"));
    // A held arrow moves on too; Up comes back to the field.
    press(Qt::Key_Down, true);
    EXPECT_TRUE(focused("save"));
    press(Qt::Key_Up);
    EXPECT_TRUE(focused("nameInput"));
    // The field is full, so this adds nothing, and Backspace then takes one character away. Typing
    // and deleting leave the focus in the field: Down still goes to Save, and Right from there to
    // Cancel.
    type("Attic");
    QTest::keyClick(screen.window(), Qt::Key_Backspace);
    press(Qt::Key_Down);
    press(Qt::Key_Right);
    EXPECT_TRUE(focused("cancel"));
}

TEST_F(TvSettingsTest, RenamePicture) {
    load(kRename);
    ASSERT_TRUE(waitUntil([&] { return focused("nameInput"); }));
    // With a name typed the picture shows the field's own text in place of the hint.
    type("Den");
    ASSERT_TRUE(waitUntil([&] { return screen.item("nameRing")->scale() == 1.04; }));
    screentest::checkScreen(screen, "tv-rename", {"renameTitle", "nameInput", "saveLabel", "cancelLabel"});
}

// ---- Transfer settings

const QByteArray kTransfers = "import Zuvo.Tv\nTvTransferSettingsScreen {}\n";

TEST_F(TvSettingsTest, WithoutOtherDevicesOnlyDirectTransferWhichStoresItsValue) {
    load(kTransfers);
    ASSERT_TRUE(waitUntil([&] { return focused("direct"); }));
    EXPECT_TRUE(shown("transfersEmpty"));
    EXPECT_EQ(text("transfersEmpty"), "No other devices yet.");
    EXPECT_EQ(text("directState"), tv.directTransfer() ? "On" : "Off");
    // The press below flips the setting, so it turns it off only if it was on before.
    ASSERT_TRUE(tv.directTransfer());
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return text("directState") == "Off"; }));
    EXPECT_FALSE(tv.directTransfer());
    // The label can change before the value is written, so the storage is read again until it
    // holds a false, which a missing entry would not satisfy.
    ASSERT_TRUE(
        waitUntil([&] { return run(tv.environment().storage->readApp("directTransfer")) == Json(false); }));
    // Nothing else takes the focus.
    press(Qt::Key_Down);
    EXPECT_TRUE(focused("direct"));
}

TEST_F(TvSettingsTest, TurningADeviceOffShowsTheAsksBeforeCaption) {
    auto& desk = shell.addPairedDevice("desk-mac");
    auto& phone = shell.addPairedDevice("pocket", Shell::phone);
    load(kTransfers);
    // A device's row is named after its id, and its label, state and caption add their own endings
    // to that name.
    const QString deskRow = "accept-" + desk.self().id;
    // Both rows are waited for, so the later check that the phone is left alone is made with its
    // row on the page.
    ASSERT_TRUE(waitUntil([&] { return shown(deskRow) && shown("accept-" + phone.self().id); }));
    EXPECT_FALSE(shown("transfersEmpty"));
    EXPECT_EQ(text(deskRow + "Label"), desk.self().name);
    EXPECT_EQ(text(deskRow + "State"), "On");
    EXPECT_FALSE(shown(deskRow + "Caption"));
    // The rows below the Direct transfer row, in the controller's order.
    press(Qt::Key_Down);
    ASSERT_TRUE(focused(deskRow));
    press(Qt::Key_Return);
    // The controller's answer is waited for first, and then the page that follows it.
    ASSERT_TRUE(waitUntil([&] { return !tv.acceptsAutomatically(desk.self().id); }));
    ASSERT_TRUE(waitUntil([&] { return shown(deskRow + "Caption"); }));
    EXPECT_EQ(text(deskRow + "Caption"), "zuvo asks before it accepts files from this device.");
    EXPECT_EQ(text(deskRow + "State"), "Off");
    // The row kept its focus through the change.
    EXPECT_TRUE(focused(deskRow));
    // Turning one device off must not touch another.
    EXPECT_TRUE(tv.acceptsAutomatically(phone.self().id));
    ASSERT_TRUE(waitUntil([&] { return screen.item(deskRow)->scale() == 1.04; }));
    screentest::checkScreen(screen, "tv-transfers",
                            {"transfersTitle", "directLabel", "directCaption", "acceptTitle",
                             deskRow + "Label", deskRow + "Caption", deskRow + "State"});
}

// ---- In the TV application

TEST_F(TvSettingsTest, TheHomesSettingsLeadsToEveryPageAndAResetEndsOnPairing) {
    shell.addPairedDevice("desk-mac");
    // The whole application is loaded here with the controller as a property, not through load(),
    // so the window has to be made active by hand.
    auto* app =
        shell.load("import QtQuick\nimport Zuvo.Tv\nTvApp {}", {{"controller", QVariant::fromValue(&tv)}});
    ASSERT_TRUE(app);
    screen.window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(screen.window()));
    auto* pages = app->property("pages").value<TvPages*>();
    ASSERT_TRUE(pages);
    // The stack must hold exactly these pages, from the root up, and the top one must be fully
    // opaque. A page still fading in gives false, so keys are not sent in the middle of a change.
    const auto shows = [&](const QStringList& names) {
        auto* top = pages->top();
        return pages->names() == names && top && top->opacity() == 1.0;
    };
    ASSERT_TRUE(waitUntil([&] { return shows({"root"}) && screen.find("home"); }));
    // The home's function is called directly, so the test does not depend on the way the keys lead
    // to Settings.
    auto openSettings = screen.item("home")->property("openSettings").value<QJSValue>();
    ASSERT_TRUE(openSettings.isCallable());
    openSettings.call();
    ASSERT_TRUE(waitUntil([&] { return shows({"root", "settings"}) && focused("rename"); }));

    // Each button pushes its page; back comes back to the button.
    struct Case {
        const char* button;
        const char* route;
        // Null for the pairing page, which is known by its "another" property instead of a focused
        // control.
        const char* focus;
    };
    const Case cases[] = {
        {"rename", "rename", "nameInput"}, {"pair", "pair", nullptr}, {"transfers", "transfers", "direct"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        // The cases stand in the order of the buttons and the page starts on "rename", so Down
        // alone reaches each of them.
        while (!focused(c.button))
            press(Qt::Key_Down);
        press(Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return shows({"root", "settings", c.route}); }));
        if (c.focus) {
            EXPECT_TRUE(waitUntil([&] { return focused(c.focus); }));
        } else {
            EXPECT_TRUE(pages->top()->property("another").toBool());
        }
        press(Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return shows({"root", "settings"}); }));
        EXPECT_TRUE(waitUntil([&] { return focused(c.button); }));
    }

    // Saving a new name closes the rename page, and the settings show it.
    while (!focused("rename"))
        press(Qt::Key_Up);
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return shows({"root", "settings", "rename"}) && focused("nameInput"); }));
    // Return in the field itself submits, without a step to Save, and the blanks around the name
    // are trimmed.
    type(" Den ");
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return shows({"root", "settings"}); }));
    ASSERT_TRUE(waitUntil([&] { return text("settingsName") == "Den"; }));

    // Any select key held on "Rename this TV" opens the page once; its repeats submit nothing and
    // type nothing into the field, and the page stays until a fresh press. A blank pressed in the
    // field itself types, held or not.
    for (const auto& [key, typed] :
         {std::pair{Qt::Key_Return, QString()}, std::pair{Qt::Key_Enter, QString()},
          std::pair{Qt::Key_Space, QString(" ")}}) {
        SCOPED_TRACE(key);
        while (!focused("rename"))
            press(Qt::Key_Up);
        // Built by hand because press() would let the key go at once. Here the release has to come
        // after the page has opened and the repeats have been sent.
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, typed);
        QGuiApplication::sendEvent(screen.window(), &down);
        ASSERT_TRUE(waitUntil([&] { return shows({"root", "settings", "rename"}) && focused("nameInput"); }));
        // The focus is already in the name field, so these repeats arrive where a blank could be
        // typed or an empty name submitted.
        for (int i = 0; i < 10; ++i) {
            QKeyEvent repeat(QEvent::KeyPress, key, Qt::NoModifier, typed, true);
            QGuiApplication::sendEvent(screen.window(), &repeat);
        }
        QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, typed);
        QGuiApplication::sendEvent(screen.window(), &up);
        // Anything the repeats or the release had put in the queue has run before the page and its
        // field are looked at.
        test::drainEvents();
        EXPECT_TRUE(shows({"root", "settings", "rename"}));
        EXPECT_TRUE(focused("nameInput"));
        EXPECT_EQ(text("nameInput"), "");
        // The earlier key has been let go, so this is a fresh press: it types one blank and its
        // repeat another, which makes the two expected below.
        QKeyEvent blank(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
        QGuiApplication::sendEvent(screen.window(), &blank);
        QKeyEvent again(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ", true);
        QGuiApplication::sendEvent(screen.window(), &again);
        QKeyEvent blankUp(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ");
        QGuiApplication::sendEvent(screen.window(), &blankUp);
        EXPECT_EQ(text("nameInput"), "  ");
        // Two blanks trim to nothing, so submitting closes the page and leaves the name "Den".
        press(Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return shows({"root", "settings"}); }));
        EXPECT_EQ(tv.self().name, "Den");
    }

    // A confirmed reset ends on the root's pairing screen.
    while (!focused("reset"))
        press(Qt::Key_Down);
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return overlayIn("confirm"); }));
    press(Qt::Key_Right);
    press(Qt::Key_Return);
    // The stack is back to the root alone, so the settings page has gone too, and the root now
    // shows pairing in place of the home.
    ASSERT_TRUE(waitUntil([&] { return shows({"root"}) && shown("pairing"); }, 20s));
    EXPECT_FALSE(tv.paired());
    EXPECT_FALSE(screen.find("confirm"));
}

} // namespace
} // namespace zuvo
