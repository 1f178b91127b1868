// The TV's received menu over a page with recent tiles held by the remote: the actions an item offers,
// holding and going back, the device picker, deleting with the desktop's file bridge and the removal
// of an item that is gone.

#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include "zuvo/app/file_native.h"
#include "zuvo/app/format.h"
#include "zuvo/app/messages.h"
#include "zuvo/test/files.h"
#include "zuvo/testsupport/shell.h"
#include "zuvo/ui/tv/notices.h"
#include "zuvo/ui/tv/notices_scope.h"
#include "zuvo/ui/tv/pages.h"
#include "zuvo/ui/tv/received_menu.h"
#include "zuvo/ui/tv/toasts.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::Screen;
using screentest::ShellFixture;
using screentest::Timings;
using test::run;
using test::waitUntil;

// Sets another bridge while it lives (the fixture's fake comes back after).
struct BridgeScope {
    // This is read before the constructor's body runs, because a member's own initialiser comes
    // first. It therefore holds the bridge in use before the swap. A scope declared in a test body
    // ends before the fixture's members do, so the shell is torn down with its fake back in place.
    std::shared_ptr<ZuvoNative> previous = ZuvoNative::instance();
    explicit BridgeScope(std::shared_ptr<ZuvoNative> bridge) { ZuvoNative::setInstance(std::move(bridge)); }
    ~BridgeScope() { ZuvoNative::setInstance(previous); }
};

// A page of recent tiles, one per history item given: a hold opens the item's menu with this page as the
// page that asked; the root's open and install callbacks are recorded. Its notices are toasts.
const QByteArray kTiles = R"(
import QtQuick
import Zuvo.Tv
TvNoticesScope {
    id: home
    notices: TvNotices {}
    property var opened: []
    property var installed: []
    property var ids: []
    TvBackground {
        id: page
        anchors.fill: parent
        TvText { x: 48; y: 40; textStyle: Tv.title; text: "Living room" }
        Row {
            x: 48
            y: 220
            spacing: 20
            Repeater {
                model: home.ids
                TvFocusable {
                    objectName: "recent-" + modelData
                    width: 200
                    height: 150
                    radius: 24
                    autofocus: index === 0
                    tapAction: function() {}
                    holdAction: function() {
                        TvReceivedMenus.run(page, modelData,
                                            function(id) { home.installed = home.installed.concat([id]) },
                                            function(id) { home.opened = home.opened.concat([id]) })
                    }
                    TvText { anchors.centerIn: parent; text: "Item " + (index + 1) }
                }
            }
        }
    }
    TvToasts { anchors.fill: parent; tvNotices: home.notices }
}
)";

// The index gives both the id and the age. Index 0 becomes 31 zeros and a 1, then "/0", and each
// next index is one minute older, since times are in microseconds (60'000'000). Items made with
// rising indexes are thus newest first, each in a transfer of its own. A file count marks a
// folder, whose location then includes its own name: "Downloads/zuvo/Trip" against plain
// "Downloads/zuvo" for a file.
ReceivedItem itemOf(int index, QString name, QString mime, QString target,
                    std::optional<std::int64_t> files = {}) {
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch() * 1000;
    return ReceivedItem{QString("%1/0").arg(index + 1, 32, 16, QChar('0')),
                        name,
                        1'250'000,
                        mime,
                        "Desk",
                        now - std::int64_t(index) * 60'000'000,
                        files ? "Downloads/zuvo/" + name : QString("Downloads/zuvo"),
                        target,
                        files,
                        std::nullopt};
}

// The parent folders are made first, since writing a file does not create them; mkpath also
// succeeds when they already exist.
void put(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    test::writeBytes(path, bytes);
}

// Members are built in the order written and destroyed in reverse. The timings must exist before
// the shell and outlive it, and tv and screen refer into the shell, so they have to stay below it.
struct TvMenuTest : ::testing::Test {
    Timings timings;
    ShellFixture shell{Shell::tv};
    ZuvoController& tv = shell.controller();
    Screen& screen = shell.screen();
    // A QPointer turns null when the page is destroyed, so a test may delete the page and toast()
    // can still be asked afterwards.
    QPointer<QQuickItem> home;

    QString text(const QString& key) { return screen.item(key)->property("text").toString(); }
    // One hidden ancestor is enough to make an item not shown. For a missing key the loop has
    // nothing to walk, and the last line then gives false.
    bool shown(const QString& key) {
        auto* found = screen.find(key);
        for (QQuickItem* at = found; at; at = at->parentItem())
            if (!at->isVisible()) return false;
        return found != nullptr;
    }
    bool focused(const QString& key) {
        auto* found = screen.find(key);
        return found && found->hasActiveFocus();
    }
    // The event goes straight to the window and is handled before sendEvent returns, so a check
    // that needs no animation can follow at once. The repeat flag is what tells a held key from a
    // second press.
    void send(QEvent::Type type, int key, bool autoRepeat = false) {
        QKeyEvent event(type, key, Qt::NoModifier, {}, autoRepeat);
        QGuiApplication::sendEvent(screen.window(), &event);
    }
    void press(int key) {
        send(QEvent::KeyPress, key);
        send(QEvent::KeyRelease, key);
    }
    // The value reaches 1.0 only at the end of the entrance, so a panel still on its way in does
    // not count yet.
    bool overlayIn(const QString& route) {
        auto* overlay = screen.find(route);
        return overlay && overlay->property("shown").toDouble() == 1.0;
    }
    // This asks for more than being hidden: a panel that is still leaving is found in the tree and
    // is not gone.
    bool gone(const QString& route) { return !screen.find(route); }
    QStringList opened() { return home->property("opened").toStringList(); }

    // History items written behind the controller's back, then read as the application does when it
    // comes to the foreground.
    void giveHistory(std::vector<ReceivedItem> items) {
        // The count is taken before the vector is moved from. The wait below expects one new row
        // for every item, so the ids given must not be in the history yet.
        const auto count = tv.history().size() + items.size();
        // A second history object writes to the same file the controller reads from. The
        // controller knows nothing of it until the resume on the next line makes it read again.
        run(ReceivedHistory(tv.environment().history->store().file()).addAll(std::move(items)));
        shell.lifecycle(LifecycleState::resumed);
        // A failed ASSERT leaves only the function it stands in. The test that called this helper
        // goes on, so its later failures may just follow from this one.
        ASSERT_TRUE(waitUntil([&] { return tv.history().size() == count; }));
    }
    void showTiles() {
        // The ids are copied once, so the tiles do not follow later changes of the history. Call
        // giveHistory first; with an empty history the page has its title and no tiles.
        QStringList ids;
        for (const auto& item : tv.history())
            ids << item.id;
        home = screen.load(kTiles, {{"ids", ids}}, screentest::Theme::tv, &tv);
        ASSERT_TRUE(home);
        // Items get active focus only in an active window, and both the key events and focused()
        // depend on it.
        screen.window()->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(screen.window()));
    }
    // Holds select on the item's tile until its menu is in, keeping the key down.
    void holdOn(const ReceivedItem& item) {
        const QString tile = "recent-" + item.id;
        ASSERT_TRUE(waitUntil([&] { return screen.find(tile) != nullptr; }));
        // The focus is set by hand, so a hold does not depend on which tile had it before.
        screen.item(tile)->forceActiveFocus();
        send(QEvent::KeyPress, Qt::Key_Return);
        // The keyboard's first repeat counts as a hold.
        send(QEvent::KeyPress, Qt::Key_Return, true);
        // The menu is awaited with the key still down. Every caller has to send the release
        // itself, after any repeats it wants to try on the open panel.
        ASSERT_TRUE(waitUntil([&] { return overlayIn("received-menu"); }));
    }
    void release() { send(QEvent::KeyRelease, Qt::Key_Return); }
    // Opens the item's menu and chooses the action by moving down to it.
    void choose(const ReceivedItem& item, const QString& action) {
        holdOn(item);
        release();
        // The longest menu here has six entries, so five steps reach its end and eight are a bound
        // against looping forever. For "sendTo" on a PDF two steps do: Open, Open with, Send to.
        // The check after the loop keeps Return from pressing a wrong entry when the action is not
        // offered.
        for (int i = 0; i < 8 && !focused("menu-" + action); ++i)
            press(Qt::Key_Down);
        ASSERT_TRUE(focused("menu-" + action));
        press(Qt::Key_Return);
        // Whatever the action opens is looked at only after the menu has left, so the two panels
        // are not mixed up.
        ASSERT_TRUE(waitUntil([&] { return gone("received-menu"); }));
    }
    // The keys "menu-..." of the panel on screen, top down.
    QStringList menuKeys() {
        // Rows are sorted by their top edge, so the result is the order on screen and not that of
        // the names below. A key that no test expects, such as "share", is looked for too, so its
        // appearance would fail the comparison.
        std::vector<std::pair<int, QString>> rows;
        for (const QString name :
             {"open", "openWith", "share", "sendTo", "installAgain", "delete", "removeFromList"}) {
            if (auto* row = screen.find("menu-" + name); row && shown("menu-" + name))
                rows.push_back({Screen::boxOf(row).top(), "menu-" + name});
        }
        std::sort(rows.begin(), rows.end());
        QStringList keys;
        for (const auto& row : rows)
            keys << row.second;
        return keys;
    }
    QString toast() {
        // An empty string stands for no page, no toast model or no toast on show, which lets
        // waitUntil call this at any moment.
        auto* model = home ? home->findChild<TvToastsModel*>() : nullptr;
        return model && model->shown() ? model->text() : QString();
    }
};

TEST_F(TvMenuTest, EachItemOffersItsActionsAndBackRunsNothing) {
    // With an hour to wait, the hold timer cannot fire during the test, so it is the key's repeat
    // alone that opens the menu.
    uiTiming().selectHold = 1h;
    const auto folder = itemOf(0, "Trip", "inode/directory", "/x/Trip", 3);
    const auto pdf = itemOf(1, "report.pdf", "application/pdf", "/x/report.pdf");
    const auto apk = itemOf(2, "tool.apk", "application/vnd.android.package-archive", "/x/tool.apk");
    giveHistory({folder, pdf, apk});
    showTiles();
    const std::vector<std::pair<ReceivedItem, QStringList>> table = {
        {folder, {"menu-open", "menu-sendTo", "menu-delete", "menu-removeFromList"}},
        {pdf, {"menu-open", "menu-openWith", "menu-sendTo", "menu-delete", "menu-removeFromList"}},
        {apk,
         {"menu-open", "menu-openWith", "menu-sendTo", "menu-installAgain", "menu-delete",
          "menu-removeFromList"}},
    };
    for (const auto& [item, keys] : table) {
        SCOPED_TRACE(item.name.toStdString());
        holdOn(item);
        // Still held: the repeats and the release reach the panel, and Open is not pressed.
        for (int i = 0; i < 3; ++i) {
            // Qt reports a held key as pairs of release and press, both flagged as repeats. The
            // panel must take neither half for a real press of the entry that has the focus.
            send(QEvent::KeyRelease, Qt::Key_Return, true);
            send(QEvent::KeyPress, Qt::Key_Return, true);
        }
        release();
        EXPECT_TRUE(focused("menu-open"));
        EXPECT_TRUE(shown("received-menu"));
        EXPECT_EQ(menuKeys(), keys);
        EXPECT_EQ(text("menuLabel"), receivedLabel(item));
        EXPECT_EQ(text("menuLine"), "From Desk · " + formatBytes(item.size));
        EXPECT_EQ(screen.item("menu-deleteLabel")->property("color").value<QColor>(), QColor("#FF5C7A"));
        EXPECT_EQ(screen.item("menu-openLabel")->property("color").value<QColor>(), QColor("#F5F7FC"));
        EXPECT_EQ(text("menuIcon"), item.id == folder.id ? "folder"
                                    : item.id == pdf.id  ? "insert_drive_file"
                                                         : "android");
        // Back closes it with nothing run, and the tile has the focus again.
        press(Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return gone("received-menu"); }));
        EXPECT_TRUE(focused("recent-" + item.id));
    }
    // Something that must not happen can only be checked after giving it time to happen.
    test::spinFor(100ms);
    EXPECT_TRUE(opened().isEmpty());
    // Backing out does not even ask the bridge whether the file is there; the paths under /x are
    // made up.
    EXPECT_TRUE(shell.native().calls.filter("mediaExists").isEmpty());
    EXPECT_EQ(tv.history().size(), 3u);
}

// A panel opens with its first entry, focus ring and all, inside the part of the panel its entries
// scroll in, under the header: the six actions of a package and a picker of four devices.
TEST_F(TvMenuTest, APanelOpensWithItsFirstEntryWhole) {
    for (const char* name : {"attic", "den", "kitchen", "porch"})
        shell.addPairedDevice(name);
    ASSERT_TRUE(waitUntil(
        [&] {
            // Both conditions read one copy of the list, so a change between two calls cannot mix
            // two states.
            const auto devices = tv.devices();
            return devices.size() == 4 &&
                   std::all_of(devices.begin(), devices.end(),
                               [](const DeviceEntry& e) { return e.state == DeviceState::ready; });
        },
        20s));
    BridgeScope files(std::make_shared<FileNative>(FileNative::Options{}));
    const QString path = shell.rootOf(tv) + "/downloads/tool.apk";
    put(path, "PK");
    const auto apk = itemOf(0, "tool.apk", "application/vnd.android.package-archive", path);
    giveHistory({apk});
    showTiles();
    // The entry's ring inside the clip of the list it scrolls in.
    const auto whole = [&](const QString& ring) {
        auto* item = screen.find(ring);
        // The focused entry grows to 1.04. Until it has that exact scale the answer is false and
        // waitUntil asks again, so the box is measured at its largest, when the ring is most
        // likely to be cut off.
        if (!item || item->scale() != 1.04) return false;
        QQuickItem* clip = item->parentItem();
        // The nearest ancestor that clips is the area the entries scroll in. Without one the
        // answer is false, since there would be nothing to measure against.
        while (clip && !clip->clip())
            clip = clip->parentItem();
        return clip && Screen::boxOf(clip).contains(Screen::boxOf(item));
    };
    // The menu has to stay open to be measured, so this opens it directly; choose() would press an
    // entry and wait for the panel to leave.
    holdOn(apk);
    release();
    ASSERT_EQ(menuKeys().size(), 6);
    ASSERT_TRUE(focused("menu-open"));
    EXPECT_TRUE(waitUntil([&] { return whole("menu-openFrame"); }));
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return gone("received-menu"); }));

    choose(apk, "sendTo");
    ASSERT_TRUE(waitUntil([&] { return overlayIn("device-picker"); }));
    // All four devices are ready, so the focus belongs on the first row.
    const QString first = "pick-" + tv.devices()[0].device.id;
    ASSERT_TRUE(focused(first));
    EXPECT_TRUE(waitUntil([&] { return whole(first); }));
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return gone("device-picker"); }));
}

TEST_F(TvMenuTest, AHoldByTimeAlsoLeavesTheMenuUnpressed) {
    // This is the other way to hold: the timer runs out after 20 ms with no repeat sent before the
    // menu is up.
    uiTiming().selectHold = 20ms;
    const auto pdf = itemOf(0, "report.pdf", "application/pdf", "/x/report.pdf");
    giveHistory({pdf});
    showTiles();
    ASSERT_TRUE(waitUntil([&] { return screen.find("recent-" + pdf.id) != nullptr; }));
    screen.item("recent-" + pdf.id)->forceActiveFocus();
    send(QEvent::KeyPress, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return overlayIn("received-menu"); }));
    // The repeat and the release still belong to the press that opened the menu, so they must not
    // choose Open.
    send(QEvent::KeyPress, Qt::Key_Space, true);
    send(QEvent::KeyRelease, Qt::Key_Space);
    test::spinFor(50ms);
    EXPECT_TRUE(shown("received-menu"));
    EXPECT_TRUE(opened().isEmpty());
    // A fresh press does press.
    shell.native().present << pdf.target;
    press(Qt::Key_Space);
    // The list holds exactly one id, which also shows that the hold itself had opened nothing.
    ASSERT_TRUE(waitUntil([&] { return opened() == QStringList{pdf.id}; }));
    EXPECT_TRUE(gone("received-menu"));
}

TEST_F(TvMenuTest, AnActionChosenAfterThePageWentAwayIsNotRun) {
    const auto pdf = itemOf(0, "report.pdf", "application/pdf", "/x/report.pdf");
    giveHistory({pdf});
    showTiles();
    holdOn(pdf);
    release();
    // A PDF has five entries, so four steps go from Open to the last one, Remove from list.
    for (int i = 0; i < 4; ++i)
        press(Qt::Key_Down);
    ASSERT_TRUE(focused("menu-removeFromList"));
    press(Qt::Key_Return);
    // The page goes while the panel is still on its way out.
    delete home.data();
    // The wait outlasts the panel's exit, after which a pending action would have run. The item
    // still being in the history shows that it did not.
    test::spinFor(400ms);
    EXPECT_EQ(tv.history().size(), 1u);
    EXPECT_FALSE(screen.find("received-menu"));
}

TEST_F(TvMenuTest, PickerWithOnlyOfflineDevicesOrNone) {
    const auto item = itemOf(0, "notes.txt", "text/plain", "/x/notes.txt");
    // No history was given, so the page has no tiles. The picker is opened directly over it, with
    // an item that exists only in this test.
    showTiles();

    // None: the sentence and a focused Close, which gives no device.
    auto picking = showTvDevicePicker(home, item);
    ASSERT_TRUE(waitUntil([&] { return overlayIn("device-picker"); }));
    EXPECT_EQ(text("pickerTitle"), "Send notes.txt to");
    EXPECT_TRUE(shown("pickerEmpty"));
    EXPECT_EQ(text("pickerEmpty"), "No other devices yet.");
    EXPECT_TRUE(focused("close"));
    // The key comes before the result is collected, because it is the press on Close that ends the
    // picker.
    press(Qt::Key_Return);
    EXPECT_FALSE(run(std::move(picking)).has_value());

    // Only offline devices: the first row has the focus, select does nothing, back gives none.
    auto& desk = shell.addPairedDevice("desk-mac");
    auto& pocket = shell.addPairedDevice("pocket", Shell::phone);
    run(desk.node().disconnect());
    run(pocket.node().disconnect());
    // The TV learns of the two disconnects only after a while, so both rows are awaited as offline
    // before the picker opens.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto devices = tv.devices();
            return devices.size() == 2 && devices[0].state == DeviceState::offline &&
                   devices[1].state == DeviceState::offline;
        },
        20s));
    const QString first = "pick-" + tv.devices()[0].device.id;
    auto offline = showTvDevicePicker(home, item);
    ASSERT_TRUE(waitUntil([&] { return overlayIn("device-picker"); }));
    EXPECT_FALSE(shown("pickerEmpty"));
    EXPECT_FALSE(shown("close"));
    EXPECT_TRUE(focused(first));
    press(Qt::Key_Return);
    // A wrong choice would close the picker in this time, so finding it still there shows that
    // select did nothing.
    test::spinFor(100ms);
    EXPECT_TRUE(shown("device-picker"));
    // The order of the two devices is not assumed, so the expected words are built from whichever
    // comes first. For the phone the label ends in ", phone, Offline".
    EXPECT_EQ(screen.item(first)->property("semanticLabel").toString(),
              tv.devices()[0].device.name + ", " +
                  (tv.devices()[0].device.kind == DeviceKind::mac ? "Mac" : "phone") + ", Offline");
    press(Qt::Key_Escape);
    EXPECT_FALSE(run(std::move(offline)).has_value());
}

TEST_F(TvMenuTest, SendToAReadyDeviceAndTheItemArrives) {
    BridgeScope files(std::make_shared<FileNative>(FileNative::Options{}));
    uiTiming().selectHold = 1h;
    auto& pocket = shell.addPairedDevice("pocket", Shell::phone);
    auto& desk = shell.addPairedDevice("desk-mac");
    run(pocket.node().disconnect());
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& entry : tv.devices())
                if (entry.state !=
                    (entry.device.id == desk.self().id ? DeviceState::ready : DeviceState::offline))
                    return false;
            // An empty list passes the loop above, so the size is what makes this wait for both
            // devices.
            return tv.devices().size() == 2;
        },
        20s));
    const QString path = shell.rootOf(tv) + "/downloads/song.mp3";
    put(path, "la la la");
    const auto item = itemOf(0, "song.mp3", "audio/mpeg", path);
    giveHistory({item});
    showTiles();
    choose(item, "sendTo");
    ASSERT_TRUE(waitUntil([&] { return overlayIn("device-picker"); }));
    EXPECT_EQ(text("pickerTitle"), "Send song.mp3 to");
    // The ready device has the focus, wherever it stands.
    EXPECT_TRUE(focused("pick-" + desk.self().id));
    EXPECT_TRUE(shown("pick-" + pocket.self().id));
    // The picture is checked only once the focused row has finished growing, so that it is the
    // same on each run.
    ASSERT_TRUE(waitUntil([&] { return screen.item("pick-" + desk.self().id)->scale() == 1.04; }));
    screentest::checkScreen(screen, "tv-picker", {"pickerTitle", "deviceRowName", "deviceRowState"});
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return gone("device-picker"); }));
    ASSERT_TRUE(waitUntil([&] { return desk.history().size() == 1; }, 20s));
    EXPECT_EQ(desk.history()[0].name, "song.mp3");
    // The bytes are read from the place the receiver recorded, so this covers the content as well
    // as the history entry.
    EXPECT_EQ(test::readBytes(desk.history()[0].target), "la la la");
    EXPECT_TRUE(pocket.history().empty());
}

TEST_F(TvMenuTest, DeleteAsksThenDeletesTheFileAndToasts) {
    BridgeScope files(std::make_shared<FileNative>(FileNative::Options{}));
    uiTiming().selectHold = 1h;
    const QString path = shell.rootOf(tv) + "/downloads/report.pdf";
    put(path, "%PDF-1.4");
    const auto item = itemOf(0, "report.pdf", "application/pdf", path);
    giveHistory({item});
    showTiles();

    // Cancel and back keep the file.
    for (const int key : {Qt::Key_Return, Qt::Key_Escape}) {
        // Each round starts from the tile again. Return presses Cancel, which has the focus, and
        // Escape goes back; both must leave the file and its entry alone.
        choose(item, "delete");
        ASSERT_TRUE(waitUntil([&] { return overlayIn("confirm"); }));
        EXPECT_EQ(text("tvDialogTitle"), "Delete report.pdf?");
        EXPECT_EQ(text("tvDialogBody"), "It is removed from this TV.");
        EXPECT_EQ(text("confirmLabel"), "Delete");
        EXPECT_TRUE(focused("cancel"));
        press(key);
        ASSERT_TRUE(waitUntil([&] { return gone("confirm"); }));
        test::spinFor(50ms);
        EXPECT_TRUE(QFileInfo::exists(path));
        EXPECT_EQ(tv.history().size(), 1u);
    }

    choose(item, "delete");
    ASSERT_TRUE(waitUntil([&] { return overlayIn("confirm"); }));
    // The dialog starts on Cancel, so deleting takes a deliberate step to the right first.
    press(Qt::Key_Right);
    ASSERT_TRUE(focused("confirm"));
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return tv.history().empty(); }));
    // There is no wait here: by the time the entry has left the list, the file must already be off
    // the disk.
    EXPECT_FALSE(QFileInfo::exists(path));
    ASSERT_TRUE(waitUntil([&] { return toast() == "Deleted report.pdf."; }));
}

TEST_F(TvMenuTest, AGoneFileOffersItsRemovalAndBackKeepsIt) {
    BridgeScope files(std::make_shared<FileNative>(FileNative::Options{}));
    uiTiming().selectHold = 1h;
    // The path is never written to, so for the file bridge this item's file is missing from the
    // start.
    const auto item = itemOf(0, "report.pdf", "application/pdf", shell.rootOf(tv) + "/downloads/report.pdf");
    giveHistory({item});
    showTiles();

    choose(item, "open");
    ASSERT_TRUE(waitUntil([&] { return overlayIn("offer-remove"); }));
    QString title = text("tvDialogTitle");
    // U+2060 is the word joiner, an invisible character that keeps a line from breaking after the
    // slash.
    EXPECT_EQ(title, QString("That file is no longer in Downloads/%1zuvo.").arg(QChar(0x2060)));
    // remove() changes the title in place, so this has to follow the comparison with the joiner
    // still in it.
    EXPECT_EQ(title.remove(QChar(0x2060)), missingItemSentence(item));
    EXPECT_EQ(text("tvDialogBody"), "Remove it from the list?");
    EXPECT_EQ(text("removeLabel"), "Remove from list");
    // Unlike the delete dialog, this one starts on the removing button, so a single Return is
    // enough below.
    EXPECT_TRUE(focused("remove"));
    ASSERT_TRUE(waitUntil([&] { return screen.item("removeFrame")->scale() == 1.04; }));
    screentest::checkScreen(screen, "tv-offer-remove",
                            {"tvDialogTitle", "tvDialogBody", "removeLabel", "cancelLabel"});
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return gone("offer-remove"); }));
    test::spinFor(50ms);
    EXPECT_EQ(tv.history().size(), 1u);
    EXPECT_TRUE(opened().isEmpty());

    // Chosen, it goes from the list.
    choose(item, "open");
    ASSERT_TRUE(waitUntil([&] { return overlayIn("offer-remove"); }));
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return tv.history().empty(); }));
    // A missing file must not reach the root's open callback, whichever answer was given.
    EXPECT_TRUE(opened().isEmpty());
}

// ---- Through the TV application's root

TEST_F(TvMenuTest, TheRootsHoldOpensTheMenuOverTheHome) {
    uiTiming().selectHold = 1h;
    // With a paired device the root shows the home; after the reset at the end it shows the
    // pairing page instead.
    shell.addPairedDevice("desk-mac");
    const auto pdf = itemOf(0, "report.pdf", "application/pdf", "/x/report.pdf");
    const auto notes = itemOf(1, "notes.txt", "text/plain", "/x/notes.txt");
    giveHistory({pdf, notes});
    // The fake bridge is told that both made-up paths exist. Without this, Open would meet a
    // missing file and not get as far as pushing a page.
    shell.native().present << pdf.target << notes.target;
    auto* app =
        shell.load("import QtQuick\nimport Zuvo.Tv\nTvApp {}", {{"controller", QVariant::fromValue(&tv)}});
    ASSERT_TRUE(app);
    screen.window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(screen.window()));
    auto* pages = app->property("pages").value<TvPages*>();
    ASSERT_TRUE(waitUntil([&] { return pages->names() == QStringList{"root"} && screen.find("home"); }));
    const auto hold = [&](const ReceivedItem& item) {
        // The home's callback is called directly with the id, with no key involved. No key is down
        // when the menu opens, so the next Return counts as a fresh press.
        auto callback = screen.item("home")->property("holdItem").value<QJSValue>();
        ASSERT_TRUE(callback.isCallable());
        callback.call({QJSValue(item.id)});
        ASSERT_TRUE(waitUntil([&] { return overlayIn("received-menu"); }));
    };

    // Back closes it over the home, with nothing pushed.
    hold(pdf);
    EXPECT_TRUE(focused("menu-open"));
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return gone("received-menu"); }));
    EXPECT_EQ(pages->names(), QStringList{"root"});

    // Open goes through the root, which pushes the item's page.
    hold(pdf);
    press(Qt::Key_Return);
    // The expected route comes from the same planner and naming functions as the rest of the TV
    // code, so the test need not repeat a page's name.
    const QString route = routeNameOf(planForItem(pdf, tv.history()));
    ASSERT_TRUE(waitUntil([&] { return pages->names() == QStringList({"root", route}); }));
    pages->popToFirst();

    // Its notices are the TV's toasts.
    hold(notes);
    for (int i = 0; i < 4; ++i)
        press(Qt::Key_Down);
    ASSERT_TRUE(focused("menu-removeFromList"));
    press(Qt::Key_Return);
    // The toasts are those of the application itself. The fixture's toast() looks under home,
    // which this test leaves unset.
    auto* toasts = screen.item("tvToasts")->property("model").value<TvToastsModel*>();
    ASSERT_TRUE(
        waitUntil([&] { return toasts->shown() && toasts->text() == removedFromListSentence(notes); }));
    EXPECT_EQ(tv.history().size(), 1u);

    // The home goes while the menu shows (the TV is reset): the menu goes with it and runs nothing.
    hold(pdf);
    // The reset runs with the menu still open, which takes away the page that asked for it.
    run(tv.resetThisDevice());
    ASSERT_TRUE(waitUntil([&] { return shown("pairing") && gone("received-menu"); }, 20s));
    test::spinFor(100ms);
    // A leftover action would have pushed a page on top of the root.
    EXPECT_EQ(pages->names(), QStringList{"root"});
}

TEST_F(TvMenuTest, HoldingAHomeTileOpensItsMenuAndDeletingTakesTheTileAway) {
    BridgeScope files(std::make_shared<FileNative>(FileNative::Options{}));
    uiTiming().selectHold = 1h;
    shell.addPairedDevice("desk-mac");
    const QString path = shell.rootOf(tv) + "/downloads/report.pdf";
    put(path, "%PDF-1.4");
    // The second file is the control: it has to be there after the first one is deleted.
    const QString notesPath = shell.rootOf(tv) + "/downloads/notes.txt";
    put(notesPath, "notes");
    const auto pdf = itemOf(0, "report.pdf", "application/pdf", path);
    const auto notes = itemOf(1, "notes.txt", "text/plain", notesPath);
    giveHistory({pdf, notes});
    auto* app =
        shell.load("import QtQuick\nimport Zuvo.Tv\nTvApp {}", {{"controller", QVariant::fromValue(&tv)}});
    ASSERT_TRUE(app);
    screen.window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(screen.window()));
    auto* pages = app->property("pages").value<TvPages*>();
    const QString tile = "recent-" + pdf.id;
    ASSERT_TRUE(waitUntil([&] { return pages->names() == QStringList{"root"} && shown(tile); }));
    home = screen.item("home");

    // Held until the menu opens and still held: Open is not pressed.
    holdOn(pdf);
    for (int i = 0; i < 3; ++i) {
        send(QEvent::KeyRelease, Qt::Key_Return, true);
        send(QEvent::KeyPress, Qt::Key_Return, true);
    }
    release();
    test::spinFor(50ms);
    EXPECT_TRUE(focused("menu-open"));
    EXPECT_EQ(pages->names(), QStringList{"root"});
    ASSERT_TRUE(waitUntil([&] { return screen.item("menu-openFrame")->scale() == 1.04; }));
    screentest::checkScreen(screen, "tv-menu",
                            {"menuLabel", "menuLine", "menu-openLabel", "menu-openWithLabel",
                             "menu-sendToLabel", "menu-deleteLabel", "menu-removeFromListLabel"});
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return gone("received-menu"); }));
    // Closing the menu must hand the focus back to the tile, or the remote would have nothing to
    // act on.
    EXPECT_TRUE(focused(tile));

    // Deleted: the file, its tile and a toast.
    choose(pdf, "delete");
    ASSERT_TRUE(waitUntil([&] { return overlayIn("confirm"); }));
    EXPECT_TRUE(focused("cancel"));
    press(Qt::Key_Right);
    press(Qt::Key_Return);
    // The tile going away shows that the home follows the history, unlike the fixed tiles of the
    // small page.
    ASSERT_TRUE(waitUntil([&] { return !screen.find(tile); }));
    EXPECT_FALSE(QFileInfo::exists(path));
    auto* toasts = screen.item("tvToasts")->property("model").value<TvToastsModel*>();
    ASSERT_TRUE(waitUntil([&] { return toasts->shown() && toasts->text() == "Deleted report.pdf."; }));
    EXPECT_TRUE(QFileInfo::exists(notesPath));
}

} // namespace
} // namespace zuvo
