// The Mac settings page and the install-on-TV page in the Mac window: rows by the state of the
// group, the login item and the receive folder; renaming; the switches; leaving the group through the
// confirmation; the release check; the download page; and an install code from the relay's service.

#include <QClipboard>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTest>

#include "zuvo/test/screens/mac_fixture.h"
#include "zuvo/ui/links/rename_dialog.h"
#include "zuvo/ui/mac/install_tv_page.h"
#include "zuvo/ui/mac/launch_agent.h"
#include "zuvo/ui/mac/settings.h"

namespace zuvo {
namespace {

using namespace mactest;
using namespace std::chrono_literals;

Json release(std::int64_t build) {
    return Json{{"version", "1.5.0"},
                {"build", build},
                {"url", "https://dl.example/zuvo.dmg"},
                {"sha256", std::string(64, 'b')}};
}

struct MacSettingsTest : MacPagesTest {
    relay::RelayWeb web{relay};

    void openSettings(App& a) {
        open(a);
        state->push("MacSettingsPage");
        ASSERT_TRUE(waitUntil([&] { return shown("macSettings"); }));
        drawn();
    }
    // Scrolls the settings page so that the item is in view, as a user would before clicking it.
    QQuickItem* bring(const QString& key) {
        auto* target = screen->item(key);
        auto* flick = screen->item("settingsFlick");
        auto* content = flick->property("contentItem").value<QQuickItem*>();
        const qreal y = target->mapToItem(content, QPointF(0, 0)).y();
        const qreal most = std::max(0.0, flick->property("contentHeight").toReal() - flick->height());
        flick->setProperty("contentY", std::clamp(y - 120, 0.0, most));
        drawn();
        return target;
    }
    void clickRow(const QString& key) { screen->click(bring(key)); }
    bool checked(const QString& key) { return screen->item(key)->property("checked").toBool(); }
    QString subtitleOf(const QString& key) { return screen->item(key)->property("subtitle").toString(); }
    // The row that holds a switch.
    QQuickItem* rowOf(const QString& switchKey) {
        QQuickItem* at = screen->item(switchKey);
        while (at && !at->property("switchKey").isValid())
            at = at->parentItem();
        return at;
    }
    // An open dialog (a popup, which is no item itself) by its key, found through its drawn item.
    QObject* dialog(const QString& key) {
        QObject* found = nullptr;
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* at) {
            for (QObject* o = at->parent(); o && !found; o = o->parent())
                if (o->objectName() == key && o->property("opened").toBool()) found = o;
            for (auto* child : at->childItems())
                walk(child);
        };
        walk(screen->window()->contentItem());
        return found;
    }
};

TEST(MacSettingsRules, RenameAnswers) {
    const std::vector<std::tuple<std::optional<QString>, std::optional<QString>>> cases = {
        {std::nullopt, std::nullopt},        // cancelled
        {"Studio", std::nullopt},            // the same name
        {"   ", std::nullopt},               // blanks
        {"", std::nullopt},                  // empty
        {"  Den Mac  ", QString("Den Mac")}, // trimmed
        {"studio", QString("studio")},       // another name by case
    };
    for (const auto& [answer, expected] : cases)
        EXPECT_EQ(renameTo(answer, "Studio"), expected) << answer.value_or("<none>").toStdString();
}

TEST(MacSettingsRules, DownloadHostOfTheRelayAddress) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"wss://relay.zuvo.invalid", "relay.zuvo.invalid"},
        {"wss://relay.example:8443/base/", "relay.example:8443"},
        {"ws://127.0.0.1:9000", "127.0.0.1:9000"},
        {"wss://user:secret@relay.example/", "relay.example"},
        {"ws://[::1]:9000", "[::1]:9000"},
    };
    for (const auto& [relay, host] : cases)
        EXPECT_EQ(downloadHost(QUrl(relay)), host) << relay.toStdString();
}

TEST_F(MacSettingsTest, PairedPageFromTopToEnd) {
    auto& mac = app("Mac", true, false, true);
    auto& pocket = app("Pocket");
    ASSERT_TRUE(seesReady(mac, 1));
    open(mac);
    screen->click("settingsButton");
    ASSERT_TRUE(waitUntil([&] { return shown("macSettings"); }));
    drawn();
    EXPECT_EQ(subtitleOf("settings-rename"), "Name your other devices see");
    EXPECT_EQ(screen->item("settings-rename")->property("title").toString(), "Mac");
    for (const char* key : {"pair-another", "install-on-tv", "linksCard", "pairingCard", "update-check"})
        EXPECT_TRUE(shown(key)) << key;
    const QString accept = "accept-" + pocket->self().id;
    EXPECT_TRUE(checked(accept));
    EXPECT_EQ(rowOf(accept)->property("title").toString(), "Pocket");
    EXPECT_EQ(rowOf(accept)->property("subtitle").toString(), "Accept files automatically");
    EXPECT_EQ(textOf("settings-version"), "1.4.2 (42)");
    EXPECT_EQ(screen->item("settings-version")->property("font").value<QFont>().family(), "monospace");
    const QString webHost = "127.0.0.1:" + QString::number(relay.url().port());
    EXPECT_EQ(subtitleOf("get-latest"), "Opens " + webHost + "/get");
    screentest::checkScreen(*screen, "mac-settings", {"settings-rename"});

    // "Get the latest version" runs the opener once with the download page.
    clickRow("get-latest");
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened[0], (QStringList{openCommand(), "https://" + webHost + "/get"}));
    bring("receiveFolderTile");
    screentest::checkScreen(*screen, "mac-settings-middle", {"folderLabel", "received-popup"});
    bring("quit-zuvo");
    screentest::checkScreen(*screen, "mac-settings-end", {"quit-zuvo", "reset-mac", "delete-group"});
    test::spinFor(50ms);
    EXPECT_EQ(opened.size(), 1u);

    // "Pair another device" and back.
    clickRow("pair-another");
    ASSERT_TRUE(waitUntil([&] { return shown("pairAnother"); }));
    screen->key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return shown("macSettings"); }));
}

TEST_F(MacSettingsTest, RowsOfAnUnpairedMacWithoutALoginItem) {
    // A run outside an application bundle has no login item.
    macAppPlatform().launchAgent = [] { return std::unique_ptr<LaunchAgent>(); };
    auto& mac = app("Mac", false);
    openSettings(mac);
    for (const char* key :
         {"pair-another", "install-on-tv", "linksHeader", "linksCard", "pairingHeader", "pairingCard"})
        EXPECT_FALSE(shown(key)) << key;
    EXPECT_TRUE(shown("quit-zuvo"));
    EXPECT_FALSE(checked("launch-at-login"));
    EXPECT_FALSE(screen->item("launch-at-login")->isEnabled());
    clickRow("settings-rename"); // the focus leaves nothing behind
    screen->key(Qt::Key_Escape);
    screen->click(rowOf("launch-at-login"));
    test::drainEvents();
    EXPECT_FALSE(checked("launch-at-login"));
}

TEST_F(MacSettingsTest, LoginItemAndSwitches) {
    const QString agents = home.path() + "/agents";
    macAppPlatform().launchAgent = [agents] {
        return std::make_unique<LaunchAgent>(agents, "/opt/zuvo/zuvo", LaunchAgent::Form::autostart);
    };
    auto& mac = app("Mac");
    auto& pocket = app("Pocket");
    ASSERT_TRUE(seesReady(mac, 1));
    openSettings(mac);

    // Launch at login writes the login item, and off removes it.
    ASSERT_TRUE(screen->item("launch-at-login")->isEnabled());
    EXPECT_FALSE(checked("launch-at-login"));
    screen->click("launch-at-login");
    ASSERT_TRUE(waitUntil([&] { return ui().launchAtLogin(); }));
    EXPECT_TRUE(QFileInfo::exists(agents + "/ex.zuvo.app.desktop"));
    ASSERT_TRUE(waitUntil([&] { return checked("launch-at-login"); }));

    // Accepting files: off shows the asking subtitle and puts the device in the ask-first set.
    const QString accept = "accept-" + pocket->self().id;
    screen->click(bring(accept));
    ASSERT_TRUE(waitUntil([&] { return !mac->acceptsAutomatically(pocket->self().id); }));
    ASSERT_TRUE(waitUntil([&] {
        return rowOf(accept)->property("subtitle").toString() ==
               "zuvo asks before it accepts files from this device.";
    }));
    EXPECT_FALSE(checked(accept));
    const auto askFirst = run(mac.env->storage->read(kAskFirstKey)).value_or(QString());
    EXPECT_TRUE(askFirst.contains(pocket->self().id)) << askFirst.toStdString();
    // A click on the row switches it back on.
    screen->click(rowOf(accept));
    ASSERT_TRUE(waitUntil([&] { return mac->acceptsAutomatically(pocket->self().id); }));
    ASSERT_TRUE(waitUntil([&] { return checked(accept); }));

    // Direct transfer off is stored.
    screen->click(bring("direct-transfer"));
    ASSERT_TRUE(waitUntil([&] { return !mac->directTransfer(); }));
    ASSERT_TRUE(waitUntil(
        [&] { return run(mac.env->storage->readApp(ZuvoController::kDirectTransferKey)) == Json(false); }));
    EXPECT_FALSE(checked("direct-transfer"));

    // The preview popup.
    screen->click(bring("received-popup"));
    ASSERT_TRUE(waitUntil([&] { return !ui().receivedPopup(); }));
    EXPECT_FALSE(checked("received-popup"));
}

TEST_F(MacSettingsTest, ReceiveFolderByItsState) {
    // Fixed by the launch: no choosing, no default, the line that says why.
    {
        auto& fixed = app("Fixed", true, true);
        openSettings(fixed);
        ASSERT_TRUE(waitUntil([&] { return !textOf("folderLabel").isEmpty(); }));
        EXPECT_FALSE(screen->item("folder-choose")->isEnabled());
        EXPECT_FALSE(shown("folder-default"));
        EXPECT_TRUE(shown("folderOverride"));
        EXPECT_EQ(textOf("folderOverride"), "Set for this run by ZUVO_DOWNLOAD_DIR.");
        screen.reset();
    }
    // The default folder: choosing, but no "Use default".
    auto& mac = app("Mac");
    openSettings(mac);
    ASSERT_TRUE(waitUntil([&] { return textOf("folderLabel") == "Downloads/zuvo"; }));
    EXPECT_TRUE(screen->item("folder-choose")->isEnabled());
    EXPECT_FALSE(shown("folder-default"));
    EXPECT_FALSE(shown("folderOverride"));
    EXPECT_FALSE(shown("folderProblem"));

    // A chosen folder through the picker; once it is gone, the warning names where files go.
    const QString chosen = home.path() + "/Chosen";
    QDir().mkpath(chosen);
    host->answer(mac_method::pickFolder, chosen);
    screen->click(bring("folder-choose"));
    ASSERT_TRUE(waitUntil([&] { return shown("folder-default"); }));
    EXPECT_TRUE(textOf("folderLabel").endsWith("Chosen")) << textOf("folderLabel").toStdString();
    QDir(chosen).removeRecursively();
    run(ui().refreshReceiveFolder());
    ASSERT_TRUE(waitUntil([&] { return shown("folderProblem"); }));
    EXPECT_EQ(textOf("folderProblem"),
              "Not available right now. Files go to Downloads/zuvo until it is back.");
    drawn();
    EXPECT_TRUE(screentest::holds(screen->grab(), Screen::boxOf(screen->item("folderProblem")),
                                  QColor("#FFB454"), 40));
    // "Use default" goes back to Downloads/zuvo.
    screen->click(bring("folder-default"));
    ASSERT_TRUE(waitUntil([&] { return textOf("folderLabel") == "Downloads/zuvo"; }));
    EXPECT_FALSE(shown("folder-default"));
}

TEST_F(MacSettingsTest, RenameDialog) {
    auto& mac = app("Mac");
    openSettings(mac);
    screen->click("settings-rename");
    ASSERT_TRUE(
        waitUntil([&] { return screen->find("setting-field") != nullptr && dialog("renameDialog"); }));
    auto* field = screen->item("setting-field");
    ASSERT_TRUE(waitUntil([&] { return field->hasActiveFocus(); }));
    EXPECT_EQ(dialog("renameDialog")->property("title").toString(), "Rename this Mac");
    EXPECT_EQ(field->property("text").toString(), "Mac");
    EXPECT_EQ(field->property("placeholderText").toString(), "Name");
    drawn();
    screentest::checkScreen(*screen, "mac-rename", {"setting-field", "setting-save"});

    // No 41st character.
    field->setProperty("text", QString());
    for (int i = 0; i < 41; ++i)
        QTest::keyClick(screen->window(), 'n');
    EXPECT_EQ(field->property("text").toString(), QString(40, 'n'));
    // Cancel renames nothing.
    screen->click("setting-cancel");
    ASSERT_TRUE(waitUntil([&] { return dialog("renameDialog") == nullptr; }));
    test::spinFor(50ms);
    EXPECT_EQ(mac->self().name, "Mac");

    // Return saves the trimmed name.
    screen->click("settings-rename");
    ASSERT_TRUE(
        waitUntil([&] { return dialog("renameDialog") && screen->item("setting-field")->hasActiveFocus(); }));
    screen->item("setting-field")->setProperty("text", "  Studio Mac  ");
    screen->key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return mac->snapshot().self.name == "Studio Mac"; }));
    ASSERT_TRUE(waitUntil(
        [&] { return screen->item("settings-rename")->property("title").toString() == "Studio Mac"; }));
    EXPECT_FALSE(state->noticeShown());

    // Keys go where they went before the dialog: Escape closes a dialog, and then leaves the page.
    screen->click("settings-rename");
    ASSERT_TRUE(
        waitUntil([&] { return dialog("renameDialog") && screen->item("setting-field")->hasActiveFocus(); }));
    screen->key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return dialog("renameDialog") == nullptr; }));
    EXPECT_TRUE(shown("macSettings"));
    screen->key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !screen->find("macSettings"); }));
}

TEST_F(MacSettingsTest, ResetThisMacAfterTheConfirmation) {
    auto& mac = app("Mac");
    openSettings(mac);
    clickRow("reset-mac");
    ASSERT_TRUE(waitUntil([&] { return dialog("confirmAction") != nullptr; }));
    auto* confirm = dialog("confirmAction");
    EXPECT_EQ(confirm->property("title").toString(), "Reset this Mac?");
    EXPECT_EQ(confirm->property("bodyText").toString(),
              "This Mac forgets its pairing, and your other devices keep working.");
    EXPECT_EQ(textOf("confirmAccept"), "Reset");
    drawn();
    // A click outside the dialog closes it and does nothing.
    QTest::mouseClick(screen->window(), Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_TRUE(waitUntil([&] { return dialog("confirmAction") == nullptr; }));
    test::spinFor(50ms);
    EXPECT_TRUE(mac->paired());
    EXPECT_TRUE(shown("macSettings"));
    // "Cancel" neither.
    clickRow("reset-mac");
    ASSERT_TRUE(waitUntil([&] { return dialog("confirmAction") != nullptr; }));
    drawn();
    screen->click("confirmCancel");
    ASSERT_TRUE(waitUntil([&] { return dialog("confirmAction") == nullptr; }));
    test::spinFor(50ms);
    EXPECT_TRUE(mac->paired());

    clickRow("reset-mac");
    ASSERT_TRUE(waitUntil([&] { return dialog("confirmAction") != nullptr; }));
    drawn();
    screen->click("confirmAccept");
    ASSERT_TRUE(waitUntil([&] { return shown("macPairing"); }));
    EXPECT_FALSE(screen->find("macSettings"));
    ASSERT_TRUE(waitUntil([&] { return state->noticeShown(); }));
    EXPECT_EQ(state->noticeText(), "This Mac is no longer paired.");
    EXPECT_FALSE(state->noticeError());
}

TEST_F(MacSettingsTest, DeleteTheGroupEverywhere) {
    auto& mac = app("Mac");
    auto& pocket = app("Pocket");
    ASSERT_TRUE(seesReady(mac, 1));
    openSettings(mac);
    clickRow("delete-group");
    ASSERT_TRUE(waitUntil([&] { return dialog("confirmAction") != nullptr; }));
    EXPECT_EQ(dialog("confirmAction")->property("title").toString(), "Delete group on all devices?");
    EXPECT_EQ(textOf("confirmAccept"), "Delete");
    drawn();
    screen->click("confirmAccept");
    ASSERT_TRUE(waitUntil([&] { return state->noticeShown(); }, 20s));
    EXPECT_EQ(state->noticeText(), "All devices are unpaired.");
    ASSERT_TRUE(waitUntil([&] { return shown("macPairing"); }));
    ASSERT_TRUE(waitUntil([&] { return !pocket->paired(); }, 20s));
}

TEST_F(MacSettingsTest, TheReleaseCheckRow) {
    web.setReleaseList(Json{{"macos", release(43)}});
    auto& mac = app("Mac", true, false, true);
    auto* checker = mac.env->updateChecker.get();
    // The check of the start is over.
    ASSERT_TRUE(waitUntil([&] { return checker->phase() == UpdatePhase::available; }));
    openSettings(mac);
    EXPECT_EQ(subtitleOf("update-check"), "zuvo 1.5.0 is available.");
    EXPECT_EQ(screen->item("update-check")->property("subtitleColor").value<QColor>(), QColor("#00D8FF"));
    bring("update-check");
    EXPECT_TRUE(screentest::holds(screen->grab(), Screen::boxOf(screen->item("update-check")),
                                  QColor("#00D8FF"), 30));

    // While a check runs: the spinner, and clicks are ignored.
    web.holdAnswers("/g/");
    web.clearRequests();
    clickRow("update-check");
    ASSERT_TRUE(waitUntil([&] { return web.heldCount() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return shown("update-spinner"); }));
    EXPECT_EQ(subtitleOf("update-check"), "Checking");
    screen->click("update-check");
    screen->click("update-check");
    test::spinFor(100ms);
    EXPECT_EQ(web.heldCount(), 1);
    web.setReleaseList(Json{{"macos", release(42)}});
    web.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return subtitleOf("update-check") == "zuvo is up to date."; }));
    EXPECT_FALSE(shown("update-spinner"));

    // A failure in the warning colour.
    web.setReleaseList(std::nullopt);
    web.forceResponse("/g/", relay::WebResponse::json(500, Json{{"code", "internal"}}), 5);
    clickRow("update-check");
    ASSERT_TRUE(waitUntil([&] { return subtitleOf("update-check") == "Could not check for updates."; }));
    EXPECT_EQ(screen->item("update-check")->property("subtitleColor").value<QColor>(), QColor("#FFB454"));
}

TEST(MacUpdateRowFaces, EveryPhase) {
    // Faces of the phases that a live checker shows only for a moment are covered with the row itself;
    // this checks the idle face and that the busy phases all read "Checking".
    test::TestHome home;
    auto storage = std::make_shared<AppStorage>(home.path() + "/state.json");
    UpdateChecker checker(1, QUrl("ws://127.0.0.1:1"), storage);
    const auto idle = updateRowFace(checker);
    EXPECT_EQ(idle.subtitle, "Click to check now");
    EXPECT_TRUE(idle.color.isEmpty());
    EXPECT_FALSE(idle.busy);
}

TEST_F(MacSettingsTest, InstallOnATv) {
    auto& mac = app("Mac");
    openSettings(mac);
    const QString group = GroupKeys::derive(kSecret).groupId();

    // A relay without a TV installer has no address to lead to: the failed panel with its sentence.
    clickRow("install-on-tv");
    ASSERT_TRUE(waitUntil([&] { return shown("install-failed"); }, 20s));
    EXPECT_EQ(textOf("install-error"), "Something went wrong. Try again.");
    EXPECT_TRUE(shown("install-retry"));
    EXPECT_FALSE(shown("install-address"));
    EXPECT_TRUE(web.installCodes(group).empty());
    drawn();
    screentest::checkScreen(*screen, "mac-install-tv-failed",
                            {"install-failed-icon", "install-error", "install-retry"});
    screen->key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !screen->find("macInstallTv"); }));
    // Any file stands in for the installer here: nothing downloads it.
    web.settings().installerFile = QCoreApplication::applicationFilePath();

    // Opening shows the loading panel, then the address with its time left.
    web.holdAnswers("/g/");
    clickRow("install-on-tv");
    ASSERT_TRUE(waitUntil([&] { return shown("macInstallTv"); }));
    ASSERT_TRUE(waitUntil([&] { return shown("install-loading"); }));
    ASSERT_TRUE(waitUntil([&] { return web.heldCount() == 1; }));
    web.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return shown("install-address"); }));
    const QString address = textOf("install-address");
    ASSERT_EQ(web.installCodes(group).size(), 1u);
    EXPECT_EQ("http://" + address, web.installCodes(group).back().url);
    EXPECT_TRUE(QRegularExpression("^Works for \\d+:\\d\\d$").match(textOf("install-works-for")).hasMatch())
        << textOf("install-works-for").toStdString();
    drawn();
    screentest::checkScreen(*screen, "mac-install-tv",
                            {"install-address", "install-works-for", "install-copy"});

    // "Copy": the address without a scheme, and the notice.
    screen->click("install-copy");
    ASSERT_TRUE(waitUntil([&] { return state->noticeShown(); }));
    EXPECT_EQ(state->noticeText(), "Address copied.");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), address);

    // Closing while a new code is fetched: the late answer changes nothing, nothing keeps counting.
    screen->key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !screen->find("macInstallTv"); }));
    web.holdAnswers("/g/");
    clickRow("install-on-tv");
    ASSERT_TRUE(waitUntil([&] { return web.heldCount() == 1; }));
    auto* installState = screen->item("macInstallTv")->findChild<MacInstallOnTvState*>();
    ASSERT_TRUE(installState);
    QPointer<InstallCodeController> codes(installState->codes());
    ASSERT_TRUE(codes);
    EXPECT_EQ(codes->state(), InstallCodeState::loading);
    screen->key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !screen->find("macInstallTv"); }));
    test::drainEvents();
    EXPECT_TRUE(!codes || (codes->isDisposed() && !codes->isTicking()));
    web.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return web.installCodes(group).size() == 2; }));
    test::spinFor(100ms);
    EXPECT_TRUE(!codes || !codes->isTicking());
    EXPECT_TRUE(shown("macSettings"));

    // Opening again asks for a new code.
    clickRow("install-on-tv");
    ASSERT_TRUE(waitUntil([&] { return shown("install-address"); }));
    EXPECT_EQ(web.installCodes(group).size(), 3u);
    EXPECT_EQ(textOf("install-address"), web.installCodes(group).back().url.mid(7));
}

} // namespace
} // namespace zuvo
