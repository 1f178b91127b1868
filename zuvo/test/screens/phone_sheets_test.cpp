// The phone's device sheet and picking, its received sheet, device picker and confirmation, and the
// phone's host of the received-item actions, over started controllers in the phone's window.

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <gtest/gtest.h>

#include "zuvo/app/file_native.h"
#include "zuvo/app/messages.h"
#include "zuvo/shells/phone/file_picker.h"
#include "zuvo/test/files.h"
#include "zuvo/testsupport/shell.h"
#include "zuvo/ui/phone/messenger.h"
#include "zuvo/ui/phone/navigator.h"
#include "zuvo/ui/phone/phone_settings.h"
#include "zuvo/ui/phone/picking.h"
#include "zuvo/ui/phone/received_sheet.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::Screen;
using screentest::ShellFixture;
using test::run;
using test::waitUntil;

using screentest::kPhoneApp;

// A file picker that answers what the test scripts and counts its openings.
class FakePicker : public FilePicker {
public:
    // Called anew at each opening, so a test can swap it between two openings. The default is an
    // empty list, which stands for a cancelled picker. An answer that throws makes the returned
    // task fail, which is how a picker that cannot open is played.
    std::function<std::vector<FilePick>()> answer = [] { return std::vector<FilePick>(); };
    std::vector<PickerType> opened;

    QCoro::Task<std::vector<FilePick>> pickFiles(PickerType type) override {
        // Recorded before the answer is asked for, so an opening counts even when the answer
        // throws.
        opened.push_back(type);
        co_return answer();
    }
};

// Sets the process's file picker while it lives.
struct PickerScope {
    std::shared_ptr<FakePicker> picker = std::make_shared<FakePicker>();
    // Read by its initializer, before the constructor body installs the fake. Moving this read
    // into the body after `setInstance` would save the fake as its own predecessor.
    std::shared_ptr<FilePicker> previous = FilePicker::instance();
    PickerScope() { FilePicker::setInstance(picker); }
    ~PickerScope() { FilePicker::setInstance(previous); }
};

// Sets another bridge while it lives (the fixture's fake comes back after).
struct BridgeScope {
    // Taken before the constructor body replaces the bridge. The scopes are locals of a test body,
    // so the earlier bridge is back before the fixture's own members are destroyed.
    std::shared_ptr<ZuvoNative> previous = ZuvoNative::instance();
    explicit BridgeScope(std::shared_ptr<ZuvoNative> bridge) { ZuvoNative::setInstance(std::move(bridge)); }
    ~BridgeScope() { ZuvoNative::setInstance(previous); }
};

// Writes a file, making its folders.
void put(const QString& path, const QByteArray& bytes) {
    // A plain file write does not make missing parents, and tests put files several folders deep,
    // as in "/pick/Trip/a/x".
    QDir().mkpath(QFileInfo(path).path());
    test::writeBytes(path, bytes);
}

// The uri goes through `QUrl::fromLocalFile`, which escapes characters such as a space or '#'.
// Without a name the last part of the path serves: "/h/a.txt" gives "a.txt".
FilePick filePick(const QString& path, const QString& name = {}) {
    return {name.isEmpty() ? QFileInfo(path).fileName() : name, QUrl::fromLocalFile(path).toString()};
}

// Member order matters here. `phone` refers into `shell` and `picker` into `pickers`, so each
// owner is declared before its reference. Destruction runs the other way, so the earlier file
// picker is put back before the shell goes.
struct PhoneSheetsTest : ::testing::Test {
    ShellFixture shell{Shell::phone};
    ZuvoController& phone = shell.controller();
    PickerScope pickers;
    FakePicker& picker = *pickers.picker;

    // These settings are reached through static calls, not through the fixture, so they are reset
    // on both sides of a test and nothing set in one carries over to the next.
    void SetUp() override { PhoneSettings::reset(); }
    void TearDown() override { PhoneSettings::reset(); }

    Screen& screen() { return shell.screen(); }
    // A property that does not exist also reads as "", so comparing the result with "" does not
    // prove that the item has a text.
    QString text(const QString& key) { return screen().item(key)->property("text").toString(); }
    // Visible means that the item and its whole chain of parents are visible. A key that is not
    // found skips the loop and gives false. Opacity plays no part: an option dimmed to 0.4 still
    // counts as shown.
    bool shown(const QString& key) {
        auto* found = screen().find(key);
        for (QQuickItem* at = found; at; at = at->parentItem())
            if (!at->isVisible()) return false;
        return found != nullptr;
    }
    // The sheet or dialog holding `key` has come all the way up.
    bool up(const QString& key) {
        // The item's bottom edge must lie at least 16 above the window's bottom. In a window 800
        // high a bottom of 784 passes and 785 does not. Clicks on a sheet wait for this, because a
        // row that is still sliding has moved on by the time a press lands where it was.
        return shown(key) && Screen::boxOf(screen().find(key)).bottom() <= screen().window()->height() - 16;
    }
    // Null while there is no messenger, which `notice` allows for. Tests that call through it
    // directly must have loaded the phone's window first.
    PhoneMessenger* messenger() { return PhoneMessenger::current(); }
    // The notice on screen, or "" with none.
    QString notice() { return messenger() && messenger()->shown() ? messenger()->text() : QString(); }

    // The phone's window with its home, paired with the given devices, each ready.
    void homeWith(const std::vector<ZuvoController*>& others) {
        // A fatal assertion returns from this helper, not from the test that called it, so after a
        // failure here the test body still runs on.
        ASSERT_TRUE(shell.load(kPhoneApp));
        ASSERT_TRUE(waitUntil(
            [&] {
                // The count must match exactly, so a test passes in every device it has paired.
                // Checking it first also keeps an empty list from passing the loop below as "all
                // ready".
                if (phone.devices().size() != others.size()) return false;
                for (const auto& entry : phone.devices())
                    if (entry.state != DeviceState::ready) return false;
                // Full opacity means that the home has finished fading in. Screens compared or
                // clicked earlier could be caught halfway.
                return screen().find("home") && screen().find("home")->opacity() >= 1.0;
            },
            20s));
    }
    // Returns a copy, so the entry keeps the state it had at this moment; call again to see a
    // later one. `ADD_FAILURE` is used because a fatal assertion cannot stand in a function that
    // returns a value.
    DeviceEntry entryOf(const ZuvoController& other) {
        for (const auto& entry : phone.devices())
            if (entry.device.id == other.self().id) return entry;
        ADD_FAILURE() << "no such device";
        return {};
    }

    // History items written behind the controller's back, then read as the application does when it
    // comes to the foreground.
    void giveHistory(std::vector<ReceivedItem> items) {
        // Worked out before `items` is moved away on the next line, and before the controller
        // reads anything. With two items in the history and one given, the wait below is for
        // three.
        const auto count = phone.history().size() + items.size();
        // A second history object over the same store file does the writing, so the controller's
        // own list does not change yet. The lifecycle call below makes it read the file again.
        run(ReceivedHistory(phone.environment().history->store().file()).addAll(std::move(items)));
        shell.lifecycle(LifecycleState::resumed);
        ASSERT_TRUE(waitUntil([&] { return phone.history().size() == count; }));
    }

    // A long press on a home row, held until the sheet shows.
    void longPress(const QString& key) {
        // A drawn frame first: rows just added are placed when the window is polished.
        screen().grab();
        // Looked up after the frame is drawn, so that the centre taken from its box is where the
        // row really is.
        auto* row = screen().item(key);
        ASSERT_TRUE(row);
        const QPoint at = Screen::boxOf(row).center();
        // Only the press is sent. The button stays down during the wait below, and that wait is
        // what turns it into a long press.
        QTest::mousePress(screen().window(), Qt::LeftButton, Qt::NoModifier, at);
        // Not a fatal assertion on purpose: if the sheet never comes, the release below must still
        // be sent, or the button would stay down for the steps that follow.
        EXPECT_TRUE(waitUntil([&] { return up("received-sheet"); }));
        QTest::mouseRelease(screen().window(), Qt::LeftButton, Qt::NoModifier, at);
    }
    // A press above every sheet and dialog.
    void tapOutside() {
        screen().show();
        // The point is 20 from the window's top, over the dimmed area and not over the sheet or
        // dialog, so the press counts as a dismissal.
        QTest::mouseClick(screen().window(), Qt::LeftButton, Qt::NoModifier, QPoint(200, 20));
    }
    // The keys "sheet-..." of the sheet on screen, in order from the top.
    QStringList sheetRows() {
        // Pairs sort by their top edge first, so the result follows the layout on screen and not
        // the order of the names in the loop below. That is what lets a test check the order of
        // the rows as well as their presence.
        std::vector<std::pair<int, QString>> rows;
        for (const QString name :
             {"open", "openWith", "share", "sendTo", "installAgain", "delete", "removeFromList"}) {
            // A row may exist and still be hidden for this item, so being found is not enough.
            if (auto* row = screen().find("sheet-" + name); row && shown("sheet-" + name))
                rows.push_back({Screen::boxOf(row).top(), "sheet-" + name});
        }
        std::sort(rows.begin(), rows.end());
        QStringList keys;
        for (const auto& row : rows)
            keys << row.second;
        return keys;
    }
};

// Makes an item whose index gives both its id and its age: 0 is the newest, and each step up is
// one minute older. `files` is given for folders; an item without it is a single file.
ReceivedItem itemOf(int index, QString name, QString mime, QString target,
                    std::optional<std::int64_t> files = {}) {
    // Milliseconds times 1000 gives microseconds, so the 60'000'000 taken off per index below is
    // one minute.
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch() * 1000;
    // The id is index + 1 in hexadecimal, padded with zeros to 32 digits, then "/0". Index 0 ends
    // in "1/0" and index 1 in "2/0", so items with different indexes never share a row key.
    return ReceivedItem{QString("%1/0").arg(index + 1, 32, 16, QChar('0')),
                        name,
                        120'000,
                        mime,
                        "Desk",
                        now - std::int64_t(index) * 60'000'000,
                        files ? "Downloads/zuvo/" + name : QString("Downloads/zuvo"),
                        target,
                        files,
                        std::nullopt};
}

// ---- Device sheet and picking ----

TEST_F(PhoneSheetsTest, AReadyDevicesSheetSendsPickedFiles) {
    // Walks one sheet through three ways out: a pick that is sent, a cancelled picker and a press
    // outside. The notice and the number of picker openings tell them apart.
    auto& desk = shell.addPairedDevice("desk-mac");
    homeWith({&desk});
    screen().click("device-" + desk.self().id);
    ASSERT_TRUE(waitUntil([&] { return up("deviceSheet"); }));
    EXPECT_EQ(text("deviceSheetName"), desk.self().name);
    EXPECT_EQ(text("deviceSheetIcon"), "laptop");
    EXPECT_EQ(text("deviceSheetState"), "Ready to receive.");
    for (const QString key : {"option-media", "option-files", "option-folder"})
        EXPECT_DOUBLE_EQ(screen().item(key)->opacity(), 1.0) << key.toStdString();
    // The subtitle belongs to the switched-off state, so it must be absent for a device whose
    // files are accepted automatically.
    EXPECT_FALSE(shown("acceptAutomaticallySubtitle"));
    screentest::checkScreen(
        screen(), "phone-device-sheet",
        {"deviceSheetName", "deviceSheetState", "optionLabel", "acceptAutomaticallyTitle"});

    // "Files" closes the sheet, opens the picker for any file and sends what was picked.
    const QString a = shell.home() + "/picked/a.txt";
    put(a, "alpha");
    // Set before the click, because the picker asks for its answer as soon as it is opened.
    picker.answer = [&] { return std::vector<FilePick>{filePick(a)}; };
    screen().click("option-files");
    ASSERT_TRUE(waitUntil([&] { return !picker.opened.empty(); }));
    EXPECT_EQ(picker.opened, std::vector<PickerType>{PickerType::anyFile});
    ASSERT_TRUE(waitUntil([&] { return !shown("deviceSheet"); }));
    // Checked on the receiving side: the desk's own history and the file it stored, not what the
    // phone believes it sent.
    ASSERT_TRUE(waitUntil([&] { return desk.history().size() == 1; }, 20s));
    EXPECT_EQ(desk.history()[0].name, "a.txt");
    EXPECT_EQ(test::readBytes(desk.history()[0].target), "alpha");
    ASSERT_TRUE(waitUntil([&] { return notice() == sentSentence(desk.self().name, false); }, 20s));

    // "Photos and videos" opens the media picker; a cancel shows nothing. Dismissing the sheet too.
    screen().click("device-" + desk.self().id);
    ASSERT_TRUE(waitUntil([&] { return up("deviceSheet"); }));
    // Clears the notice of the finished send. Otherwise the check at the end for no notice would
    // find that one.
    messenger()->hide();
    picker.answer = [] { return std::vector<FilePick>(); };
    screen().click("option-media");
    ASSERT_TRUE(waitUntil([&] { return picker.opened.size() == 2; }));
    EXPECT_EQ(picker.opened[1], PickerType::media);
    screen().click("device-" + desk.self().id);
    ASSERT_TRUE(waitUntil([&] { return up("deviceSheet"); }));
    tapOutside();
    ASSERT_TRUE(waitUntil([&] { return !shown("deviceSheet"); }));
    // An absence cannot be waited for, so the event loop is given 100 ms in which a late notice or
    // a late picker opening could still turn up before the checks.
    test::spinFor(100ms);
    EXPECT_EQ(notice(), "");
    // Still the two openings from "Files" and "Photos and videos": dismissing the sheet opened
    // none.
    EXPECT_EQ(picker.opened.size(), 2u);
}

// Being offline blocks sending but not the settings of the device. The same sheet therefore has to
// ignore presses on its options and still obey its switch.
TEST_F(PhoneSheetsTest, AnOfflineDevicesSheetDimsItsOptionsAndKeepsItsSwitch) {
    auto& desk = shell.addPairedDevice("desk-mac");
    homeWith({&desk});
    const QString deskId = desk.self().id;
    // The desk drops the connection itself, and the phone learns of it a little later, hence the
    // wait on the phone's entry before the sheet is opened.
    run(desk.node().disconnect());
    ASSERT_TRUE(waitUntil([&] { return entryOf(desk).state == DeviceState::offline; }, 20s));
    screen().click("device-" + deskId);
    ASSERT_TRUE(waitUntil([&] { return up("deviceSheet"); }));
    EXPECT_EQ(text("deviceSheetState"), "Offline. Open zuvo on it, then send.");
    for (const QString key : {"option-media", "option-files", "option-folder"}) {
        EXPECT_DOUBLE_EQ(screen().item(key)->opacity(), 0.4) << key.toStdString();
        // The press really is sent to the dimmed option. The checks after the loop show that it
        // led nowhere.
        screen().click(key);
    }
    test::spinFor(100ms);
    EXPECT_TRUE(picker.opened.empty());
    // Folders are picked through the bridge and not through the file picker, so an empty
    // `picker.opened` says nothing about the folder option.
    EXPECT_FALSE(shell.native().calls.contains("pickFolder"));
    EXPECT_TRUE(shown("deviceSheet"));

    // The switch still works: off shows the subtitle and puts the device in the ask-first set.
    EXPECT_TRUE(screen().item("acceptAutomatically")->property("checked").toBool());
    screen().click("acceptAutomatically");
    ASSERT_TRUE(waitUntil([&] { return shown("acceptAutomaticallySubtitle"); }));
    EXPECT_EQ(text("acceptAutomaticallySubtitle"), "zuvo asks before it accepts files from this device.");
    // The switch and the set are opposites: switched on means that the id is not in the set. Both
    // are checked in both directions, so a switch that only changed its looks would be noticed.
    EXPECT_TRUE(phone.node().askFirst().contains(deskId));
    EXPECT_FALSE(screen().item("acceptAutomatically")->property("checked").toBool());
    screentest::checkScreen(
        screen(), "phone-device-sheet-offline",
        {"deviceSheetName", "deviceSheetState", "optionLabel", "acceptAutomaticallySubtitle"});
    screen().click("acceptAutomatically");
    ASSERT_TRUE(waitUntil([&] { return !shown("acceptAutomaticallySubtitle"); }));
    EXPECT_FALSE(phone.node().askFirst().contains(deskId));
}

// Local and content picks are mixed on purpose. Content picks are described together in one call,
// so their results have to be put back between the local files. Of the seven picks, four come out.
TEST_F(PhoneSheetsTest, PicksBecomeSourceFilesInPickOrder) {
    const QString a = shell.home() + "/a.txt";
    const QString c = shell.home() + "/c.jpg";
    put(a, "aaa");
    put(c, "ccccc");
    auto& native = shell.native();
    // The described names differ from the picked ones, which shows whose name wins: "content
    // one.png" replaces "described-1.png", while the pick with an empty name falls back to
    // "described-2.mp4".
    native.descriptions["content://media/1"] =
        SourceFile{"content://media/1", "described-1.png", 11, "image/png", std::nullopt, nullptr};
    native.descriptions["content://media/2"] =
        SourceFile{"content://media/2", "described-2.mp4", 22, "video/mp4", std::nullopt, nullptr};

    const std::vector<FilePick> picks = {
        filePick(a),                                    // readable: sent
        {"content one.png", "content://media/1"},       // described: sent under its own name
        filePick(shell.home() + "/missing.txt"),        // unreadable: left out
        {"", "content://media/2"},                      // no name: the described one
        {"web.txt", "https://example.invalid/web.txt"}, // another scheme: left out
        {"gone.png", "content://media/3"},              // not described: left out
        filePick(c, "holiday.jpg"),                     // readable, under the picked name
    };
    const auto sources = run(sourceFilesOfPicks(picks));
    std::vector<std::tuple<QString, QString, std::int64_t, QString>> got;
    for (const auto& source : sources)
        got.emplace_back(source.path, source.name, source.size, source.mime);
    // The sizes show where each entry came from: 3 and 5 are the bytes written to the two local
    // files, 11 and 22 come from the descriptions. The order is that of the picks, with the three
    // unusable ones closed up.
    const std::vector<std::tuple<QString, QString, std::int64_t, QString>> expected = {
        {a, "a.txt", 3, "text/plain"},
        {"content://media/1", "content one.png", 11, "image/png"},
        {"content://media/2", "described-2.mp4", 22, "video/mp4"},
        {c, "holiday.jpg", 5, "image/jpeg"},
    };
    EXPECT_EQ(got, expected);
    // One description for every content pick, in pick order.
    EXPECT_EQ(native.calls.filter("describe"),
              QStringList{"describe content://media/1 content://media/2 content://media/3"});

    // Without content picks the bridge is not asked.
    native.calls.clear();
    EXPECT_EQ(run(sourceFilesOfPicks({filePick(a)})).size(), 1u);
    EXPECT_TRUE(native.calls.filter("describe").isEmpty());
}

// Runs each way in which picking can end without a send, and checks that it gives one notice or,
// for a cancel, none. No window is loaded; the functions are called directly.
TEST_F(PhoneSheetsTest, PickerAndFolderOutcomesEndInOneNotice) {
    auto& desk = shell.addPairedDevice("desk-mac");
    ASSERT_TRUE(waitUntil([&] { return phone.devices().size() == 1; }, 20s));
    const DeviceEntry entry = entryOf(desk);
    // The functions under test are not handed a messenger, yet their notices are read from this
    // one, so it has to exist before the first case runs.
    PhoneMessenger messenger;

    struct Case {
        const char* what;
        std::function<QCoro::Task<void>()> act;
        QString notice;
    };
    auto& native = shell.native();
    // These make the task when called, not here, so each case starts its pick after its own
    // preparation has set the answer.
    const auto files = [&] { return pickAndSend(phone, entry, PickerType::anyFile); };
    const auto folder = [&] { return pickFolderAndSend(phone, entry); };
    // Each entry pairs a preparation, which sets what the picker or the bridge answers, with the
    // act and the notice expected. An empty notice means that the user cancelled and must be told
    // nothing.
    const std::vector<std::pair<std::function<void()>, Case>> cases = {
        {[&] { picker.answer = []() -> std::vector<FilePick> { throw StateError("no picker"); }; },
         {"picker fails to open", files, "Could not open the file picker."}},
        {[&] { picker.answer = [] { return std::vector<FilePick>(); }; }, {"picker cancelled", files, ""}},
        {[&] {
             // Two kinds of unreadable pick at once: a local path with no file and a content uri
             // that the fake bridge has no description for. Both drop out, which leaves nothing to
             // send, and that is told apart from a cancel.
             picker.answer = [&] {
                 return std::vector<FilePick>{filePick(shell.home() + "/nothing-here.txt"),
                                              {"x.png", "content://media/unknown"}};
             };
         },
         {"only unreadable picks", files, "Those files could not be read."}},
        {[&] { native.picked = [] { return std::nullopt; }; }, {"folder cancelled", folder, ""}},
        {[&] { native.picked = []() -> std::optional<PickedFolder> { throw TooManyFilesError(); }; },
         {"folder too large", folder,
          "That folder has more than 500 files. zuvo sends up to 500 at a time."}},
        {[&] { native.picked = [] { return std::optional<PickedFolder>(PickedFolder{}); }; },
         {"folder without files", folder, "That folder has no files zuvo can send."}},
        {[&] {
             // A general read failure gets the general sentence, while the error for too many
             // files above has its own sentence with the limit in it.
             native.picked = []() -> std::optional<PickedFolder> {
                 throw FileSystemError("cannot read the folder", "/x");
             };
         },
         {"folder fails", folder, "Could not open that folder."}},
    };
    for (const auto& [prepare, c] : cases) {
        messenger.hide();
        // The serial goes up with each notice. Comparing it shows that exactly one was given,
        // which the text alone could not: two equal notices in a row would read the same.
        const int before = messenger.serial();
        prepare();
        run(c.act());
        if (c.notice.isEmpty()) {
            EXPECT_EQ(messenger.serial(), before) << c.what;
        } else {
            EXPECT_EQ(messenger.serial(), before + 1) << c.what;
            EXPECT_EQ(messenger.text(), c.notice) << c.what;
            EXPECT_TRUE(messenger.error()) << c.what;
        }
    }
    // None of the cases above may have started a transfer.
    EXPECT_TRUE(phone.transfers().empty());
}

// A picked folder travels as one item. The desk must end up with a single history entry, with the
// nested folder kept below its target.
TEST_F(PhoneSheetsTest, APickedFolderArrivesWithItsFolders) {
    auto& desk = shell.addPairedDevice("desk-mac");
    ASSERT_TRUE(waitUntil(
        [&] { return phone.devices().size() == 1 && phone.devices()[0].state == DeviceState::ready; }, 20s));
    const QString trip = shell.home() + "/pick/Trip";
    put(trip + "/a/x", "xx");
    put(trip + "/y", "yyy");
    // The fake bridge answers with a real walk over the folder written above, so the paths that
    // are sent are those a real pick would give.
    shell.native().picked = [&] {
        return std::optional<PickedFolder>(PickedFolder{FileNative::walkFolder(trip)});
    };
    run(pickFolderAndSend(phone, entryOf(desk)));
    ASSERT_TRUE(waitUntil([&] { return desk.history().size() == 1; }, 20s));
    const auto& item = desk.history()[0];
    EXPECT_EQ(item.name, "Trip");
    // Counts the files at all depths, "a/x" and "y", and not the folder "a".
    EXPECT_EQ(item.files, 2);
    EXPECT_EQ(test::readBytes(item.target + "/a/x"), "xx");
    EXPECT_EQ(test::readBytes(item.target + "/y"), "yyy");
    EXPECT_EQ(QFileInfo(item.target).fileName(), "Trip");
}

TEST(DialogFilePickerTest, TheMediaFilterAndTheDialogsAnswer) {
    const QString filter = DialogFilePicker::filterFor(PickerType::media);
    EXPECT_TRUE(filter.startsWith("Photos and videos (*.jpg *.jpeg ")) << filter.toStdString();
    // A pattern must be followed by a space or by the closing bracket, so a longer pattern that
    // merely starts the same way does not count as a match. Upper-case forms are checked because a
    // filter may be matched by case.
    for (const QString pattern : {"*.png", "*.heic", "*.mp4", "*.mov", "*.JPG", "*.MP4"})
        EXPECT_TRUE(filter.contains(pattern + " ") || filter.contains(pattern + ")"))
            << pattern.toStdString();
    EXPECT_FALSE(filter.contains("*.pdf"));
    EXPECT_TRUE(DialogFilePicker::filterFor(PickerType::anyFile).isEmpty());

    // Three urls give two picks, since the web address is not a local file. The '#' and the space
    // in the first name show that it survives as part of the path: read carelessly, '#' would
    // start a fragment and cut the name to "a b".
    const auto picks =
        DialogFilePicker::picksOf({QUrl::fromLocalFile("/tmp/a b#1.txt"), QUrl("https://example.invalid/x"),
                                   QUrl::fromLocalFile("/tmp/c")});
    ASSERT_EQ(picks.size(), 2u);
    EXPECT_EQ(picks[0].name, "a b#1.txt");
    EXPECT_EQ(QUrl(picks[0].uri).toLocalFile(), "/tmp/a b#1.txt");
    EXPECT_EQ(picks[1].name, "c");
    EXPECT_TRUE(DialogFilePicker::picksOf({}).empty());
}

// ---- Received sheet and the phone's host ----

TEST_F(PhoneSheetsTest, ALongPressOffersTheActionsThatSuitTheItem) {
    // A folder has no "open with" and no "share", a plain file has both, and an Android package
    // has "install again" as well. One item of each kind goes through the same steps.
    auto& desk = shell.addPairedDevice("desk-mac");
    homeWith({&desk});
    const auto folder = itemOf(0, "Trip", "inode/directory", "/x/Trip", 3);
    const auto apk = itemOf(1, "tool.apk", "application/vnd.android.package-archive", "/x/tool.apk");
    const auto pdf = itemOf(2, "report.pdf", "application/pdf", "/x/report.pdf");
    giveHistory({folder, apk, pdf});
    ASSERT_TRUE(waitUntil([&] { return shown("row-" + pdf.id); }));

    const std::vector<std::pair<ReceivedItem, QStringList>> table = {
        {folder, {"sheet-open", "sheet-sendTo", "sheet-delete", "sheet-removeFromList"}},
        {apk,
         {"sheet-open", "sheet-openWith", "sheet-share", "sheet-sendTo", "sheet-installAgain", "sheet-delete",
          "sheet-removeFromList"}},
        {pdf,
         {"sheet-open", "sheet-openWith", "sheet-share", "sheet-sendTo", "sheet-delete",
          "sheet-removeFromList"}},
    };
    for (const auto& [item, keys] : table) {
        // Each round starts from the home with no sheet open, which is why the loop ends by
        // dismissing the sheet and waiting until it has gone.
        longPress("row-" + item.id);
        ASSERT_TRUE(shown("received-sheet")) << item.name.toStdString();
        EXPECT_EQ(sheetRows(), keys) << item.name.toStdString();
        EXPECT_EQ(text("receivedSheetLabel"), receivedLabel(item));
        if (item.id == pdf.id) {
            EXPECT_EQ(text("receivedSheetIcon"), "picture_as_pdf");
            EXPECT_TRUE(text("receivedSheetLine").startsWith("From Desk, "))
                << text("receivedSheetLine").toStdString();
            // Several rows hold a part with the same key, so each match is followed up through its
            // parents until the wanted row is met. If none belongs to that row, the result is an
            // invalid colour, which equals none of the colours below.
            const auto colourOf = [&](const QString& row, const QString& part) {
                for (auto* at : screen().findAll(part))
                    for (auto* up = at; up; up = up->parentItem())
                        if (up == screen().find(row)) return at->property("color").value<QColor>();
                return QColor();
            };
            EXPECT_EQ(colourOf("sheet-delete", "sheetRowLabel"), QColor("#FF5C7A"));
            EXPECT_EQ(colourOf("sheet-delete", "sheetRowIcon"), QColor("#FF5C7A"));
            EXPECT_EQ(colourOf("sheet-open", "sheetRowLabel"), QColor("#F5F7FC"));
            EXPECT_EQ(colourOf("sheet-open", "sheetRowIcon"), QColor("#00D8FF"));
            screentest::checkScreen(screen(), "phone-received-sheet",
                                    {"receivedSheetLabel", "receivedSheetLine", "sheetRowLabel"});
        }
        // Dismissed: nothing is carried out.
        tapOutside();
        ASSERT_TRUE(waitUntil([&] { return !shown("received-sheet"); }));
    }
    // Opening and dismissing the sheets must not have made the bridge look for any file.
    EXPECT_TRUE(shell.native().calls.filter("mediaExists").isEmpty());
    EXPECT_EQ(phone.history().size(), 3u);
}

// Follows a delete through all its answers with a real file on disk: refusing twice, in two ways,
// and then accepting. The refusals come first because the item has to survive them for the last
// step.
TEST_F(PhoneSheetsTest, DeleteAsksAndRemovesTheFileAndItsRow) {
    // Replaces the fixture's fake bridge with one that works on real files, since the test checks
    // that the file itself goes.
    BridgeScope files(std::make_shared<FileNative>(FileNative::Options{}));
    auto& desk = shell.addPairedDevice("desk-mac");
    homeWith({&desk});
    const QString path = shell.rootOf(phone) + "/downloads/report.pdf";
    put(path, "%PDF-1.4");
    const auto item = itemOf(0, "report.pdf", "application/pdf", path);
    giveHistory({item});
    ASSERT_TRUE(waitUntil([&] { return shown("row-" + item.id); }));

    // "Cancel", then a press outside: the file and its row stay.
    for (int way = 0; way < 2; ++way) {
        // Each round opens the sheet again: round 0 leaves through "Cancel" and round 1 through a
        // press outside.
        longPress("row-" + item.id);
        screen().click("sheet-delete");
        ASSERT_TRUE(waitUntil([&] { return shown("confirmAccept"); }));
        EXPECT_EQ(text("dialogTitle"), "Delete report.pdf?");
        EXPECT_EQ(text("dialogBody"), "It is removed from this phone.");
        EXPECT_EQ(text("confirmAccept"), "Delete");
        EXPECT_EQ(screen().item("confirmAccept")->property("labelColor").value<QColor>(), QColor("#FF5C7A"));
        EXPECT_EQ(screen().item("confirmCancel")->property("labelColor").value<QColor>(), QColor("#B9C0E6"));
        if (way == 0) {
            screentest::checkScreen(screen(), "phone-confirm-delete",
                                    {"dialogTitle", "dialogBody", "confirmAccept"});
            screen().click("confirmCancel");
        } else {
            tapOutside();
        }
        ASSERT_TRUE(waitUntil([&] { return !shown("confirmAccept"); }));
        // Gives a delete that was wrongly begun time to show itself before the file and the row
        // are checked.
        test::spinFor(100ms);
        EXPECT_TRUE(QFileInfo::exists(path));
        EXPECT_TRUE(shown("row-" + item.id));
    }

    longPress("row-" + item.id);
    screen().click("sheet-delete");
    ASSERT_TRUE(waitUntil([&] { return shown("confirmAccept"); }));
    screen().click("confirmAccept");
    // Waits until the row no longer exists, which is stronger than hidden. The file and the
    // history are checked after that.
    ASSERT_TRUE(waitUntil([&] { return !screen().find("row-" + item.id); }));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(phone.history().empty());
    ASSERT_TRUE(waitUntil([&] { return notice() == "Deleted report.pdf."; }));
    EXPECT_FALSE(messenger()->error());
}

// A long press holds the item it began on: an item that arrives while the finger is down moves the
// rows, and the sheet and the delete dialog are still about the pressed item.
TEST_F(PhoneSheetsTest, AReceiveDuringALongPressLeavesTheSheetOnThePressedItem) {
    BridgeScope files(std::make_shared<FileNative>(FileNative::Options{}));
    auto& desk = shell.addPairedDevice("desk-mac");
    homeWith({&desk});
    const QString folder = shell.rootOf(phone) + "/downloads/files";
    for (int i = 0; i < 5; ++i)
        put(folder + QString("/%1.txt").arg(i), "x");
    const QString path = shell.rootOf(phone) + "/downloads/beach.jpg";
    put(path, "jpeg");
    // The indexes put this item below the pressed one, which leaves index 0 free for the newer
    // item that arrives later.
    const auto older = itemOf(2, "files", "inode/directory", folder, 5);
    const auto pressed = itemOf(1, "beach.jpg", "image/jpeg", path);
    giveHistory({older, pressed});
    ASSERT_TRUE(waitUntil([&] { return shown("row-" + pressed.id); }));
    screen().grab();
    // The steps of `longPress` are written out here because the new item has to arrive between the
    // press and the sheet.
    const QPoint at = Screen::boxOf(screen().item("row-" + pressed.id)).center();
    QTest::mousePress(screen().window(), Qt::LeftButton, Qt::NoModifier, at);
    // A newer item lands while the finger is down: every row moves one down.
    giveHistory({itemOf(0, "new.txt", "text/plain", shell.rootOf(phone) + "/downloads/new.txt")});
    ASSERT_TRUE(waitUntil([&] { return up("received-sheet"); }));
    QTest::mouseRelease(screen().window(), Qt::LeftButton, Qt::NoModifier, at);
    // The new item has taken the place under the finger. A sheet that looked its item up again by
    // position would name "new.txt" here.
    EXPECT_EQ(text("receivedSheetLabel"), "beach.jpg");
    screen().click("sheet-delete");
    ASSERT_TRUE(waitUntil([&] { return shown("confirmAccept"); }));
    EXPECT_EQ(text("dialogTitle"), "Delete beach.jpg?");
    screen().click("confirmCancel");
    ASSERT_TRUE(waitUntil([&] { return !shown("confirmAccept"); }));
    // The file is still there because the dialog was cancelled; the test is about which item is
    // named, not about deleting.
    EXPECT_TRUE(QFileInfo::exists(path));
}

TEST_F(PhoneSheetsTest, InstallAgainAndOpeningTellWhatCameOfThem) {
    ASSERT_TRUE(shell.load(kPhoneApp));
    auto& native = shell.native();
    const auto apk = itemOf(0, "tool.apk", "application/vnd.android.package-archive", "/x/tool.apk");
    native.present << apk.target;
    auto* pages = PhoneNavigator::current()->stack();

    // Install outcomes: the permission request is not an error, a failure is.
    struct Case {
        std::optional<InstallState> answer; // none: the bridge throws
        QString notice;
        bool error;
    };
    const std::vector<Case> cases = {
        {InstallState::started, "", false},
        {InstallState::needsPermission, "Allow zuvo to install apps, then tap Install again.", false},
        {InstallState::failed, "The installer did not start. Try again.", true},
        {std::nullopt, "The installer did not start. Try again.", true},
    };
    for (const auto& c : cases) {
        messenger()->hide();
        const int before = messenger()->serial();
        // For the case without an answer this value is a mere filler: `installFails` on the next
        // line makes the bridge throw instead.
        native.install = c.answer.value_or(InstallState::started);
        native.installFails = !c.answer;
        auto files = std::make_shared<NativeReceivedFiles>(ZuvoNative::instance());
        ReceivedActions actions(phone, files);
        PhoneMenuHost host(pages, phone, files);
        run(actions.run(ReceivedAction::installAgain, apk, host));
        EXPECT_TRUE(native.calls.contains("installApk /x/tool.apk"));
        if (c.notice.isEmpty()) {
            // The installer has come up by itself, so a notice would be superfluous. The serial
            // proves that none was given, not even a brief one.
            EXPECT_EQ(messenger()->serial(), before);
            continue;
        }
        EXPECT_EQ(notice(), c.notice);
        EXPECT_EQ(messenger()->error(), c.error) << c.notice.toStdString();
        EXPECT_EQ(text("phoneSnackBarIcon"), c.error ? "error_outline" : "check_circle_outline");
    }

    // A folder nothing can open names where it is; a file names itself.
    const auto folder = itemOf(1, "Trip", "inode/directory", shell.home() + "/no/Trip", 2);
    // Called without a teller, so the outcome goes to the phone's messenger. The call further down
    // passes its own teller and collects the sentence in `told`.
    run(openReceived(phone, folder));
    EXPECT_EQ(notice(), "This phone cannot show Trip. It is in Downloads/zuvo.");
    EXPECT_TRUE(messenger()->error());
    QStringList told;
    run(openReceived(phone, itemOf(2, "notes.txt", "text/plain", shell.home() + "/no/notes.txt"),
                     [&](const QString& text, bool error) { told << text + (error ? " (error)" : ""); }));
    EXPECT_EQ(told, QStringList{noAppOpensItemSentence("notes.txt", DeviceKind::phone) + " (error)"});
}

// The short press, as against the long one that brings the sheet. The folder does not exist, so
// the notice that it cannot be shown proves that opening was tried.
TEST_F(PhoneSheetsTest, ATapOnARowOpensIt) {
    auto& desk = shell.addPairedDevice("desk-mac");
    homeWith({&desk});
    const auto folder = itemOf(0, "Trip", "inode/directory", shell.home() + "/no/Trip", 2);
    giveHistory({folder});
    ASSERT_TRUE(waitUntil([&] { return shown("row-" + folder.id); }));
    screen().click("row-" + folder.id);
    ASSERT_TRUE(
        waitUntil([&] { return notice() == "This phone cannot show Trip. It is in Downloads/zuvo."; }));
    EXPECT_TRUE(messenger()->error());
}

TEST_F(PhoneSheetsTest, SendToChoosesAReadyDeviceAndTheItemArrives) {
    BridgeScope files(std::make_shared<FileNative>(FileNative::Options{}));
    auto& desk = shell.addPairedDevice("desk-mac");
    auto& tv = shell.addPairedDevice("living-room", Shell::tv);
    homeWith({&desk, &tv});
    // Done after `homeWith`, which waits until both devices are ready and would otherwise never be
    // satisfied.
    run(tv.node().disconnect());
    ASSERT_TRUE(waitUntil([&] { return entryOf(tv).state == DeviceState::offline; }, 20s));

    const QString path = shell.rootOf(phone) + "/downloads/song.mp3";
    put(path, "la la la");
    const auto item = itemOf(0, "song.mp3", "audio/mpeg", path);
    giveHistory({item});
    ASSERT_TRUE(waitUntil([&] { return shown("row-" + item.id); }));
    longPress("row-" + item.id);
    screen().click("sheet-sendTo");
    ASSERT_TRUE(waitUntil([&] { return up("device-picker"); }));
    EXPECT_EQ(text("devicePickerTitle"), "Send song.mp3 to");
    EXPECT_FALSE(shown("devicePickerEmpty"));
    EXPECT_TRUE(shown("pick-" + desk.self().id));
    // An offline device stays in the list, so the user sees that it is known; it just cannot be
    // chosen.
    EXPECT_TRUE(shown("pick-" + tv.self().id));
    screentest::checkScreen(screen(), "phone-device-picker", {"devicePickerTitle", "deviceTileName"});

    // The offline TV cannot be chosen.
    screen().click("pick-" + tv.self().id);
    // Time for a wrong choice to close the picker, which must still be open for the press on the
    // desk that follows.
    test::spinFor(100ms);
    EXPECT_TRUE(shown("device-picker"));
    screen().click("pick-" + desk.self().id);
    ASSERT_TRUE(waitUntil([&] { return !shown("device-picker"); }));
    ASSERT_TRUE(waitUntil([&] { return desk.history().size() == 1; }, 20s));
    EXPECT_EQ(desk.history()[0].name, "song.mp3");
    EXPECT_EQ(test::readBytes(desk.history()[0].target), "la la la");
    EXPECT_TRUE(tv.history().empty());
}

// Two edge cases of asking the user: a picker with no device to offer, and a host whose pages have
// been taken down.
TEST_F(PhoneSheetsTest, ThePickerWithoutOtherDevicesAndAHostWithoutPages) {
    ASSERT_TRUE(shell.load(kPhoneApp));
    auto* pages = PhoneNavigator::current()->stack();
    const auto item = itemOf(0, "notes.txt", "text/plain", "/x/notes.txt");
    // The task is kept and not awaited yet, since it finishes only when the picker is answered or
    // dismissed. The steps in between act on the open picker.
    auto picked = showPhoneDevicePicker(pages, item);
    ASSERT_TRUE(waitUntil([&] { return up("device-picker"); }));
    EXPECT_EQ(text("devicePickerTitle"), "Send notes.txt to");
    EXPECT_EQ(text("devicePickerEmpty"), "No other devices yet.");
    EXPECT_TRUE(screen().findAll("deviceTileName").isEmpty());
    tapOutside();
    // A dismissed picker ends the task with no device, so the caller can tell this from a choice.
    EXPECT_FALSE(run(std::move(picked)).has_value());

    // Once the page stack has gone, nothing is shown and every question answers no.
    auto files = std::make_shared<NativeReceivedFiles>(ZuvoNative::instance());
    // Made while the page stack still lives. The next line loads a bare item in place of the
    // phone's window, which takes the stack away under the host.
    PhoneMenuHost host(pages, phone, files);
    ASSERT_TRUE(screen().load("import QtQuick\nItem {}"));
    // The navigator going away is the sign that the old pages are really gone; questions asked
    // earlier could still find them.
    ASSERT_TRUE(waitUntil([&] { return PhoneNavigator::current() == nullptr; }));
    EXPECT_FALSE(run(host.confirmDelete(item)));
    EXPECT_FALSE(run(host.pickDevice(item)).has_value());
    EXPECT_FALSE(
        run(host.offerRemove("Remove it from the list?", "That file is no longer in Downloads/zuvo.")));
    EXPECT_FALSE(screen().find("confirmAccept"));
    EXPECT_FALSE(screen().find("device-picker"));
}

TEST_F(PhoneSheetsTest, ShareHandsThePdfToTheChooser) {
    QStringList ran;
    FileNative::Options options;
    // The first entry is the program and the rest are its leading arguments; the path of the
    // shared file is added at the end. That gives "/usr/bin/chooser --ask" followed by the path.
    options.shareChooser = QStringList{"/usr/bin/chooser", "--ask"};
    // Stands in for starting a process: it notes the command and reports exit code 0, so no
    // program runs during the test.
    options.runner = [&](QString program, QStringList arguments) -> QCoro::Task<int> {
        ran << program + " " + arguments.join(' ');
        co_return 0;
    };
    auto recording = std::make_shared<FileNative>(options);
    BridgeScope files(recording);
    ASSERT_TRUE(shell.load(kPhoneApp));
    const QString path = shell.rootOf(phone) + "/downloads/report.pdf";
    put(path, "%PDF-1.4");
    const auto item = itemOf(0, "report.pdf", "application/pdf", path);
    auto* pages = PhoneNavigator::current()->stack();

    {
        // The received files are built around the bridge that is current at this moment. After the
        // bridge is changed below, new ones are needed, since these would go on using the one with
        // a chooser.
        auto received = std::make_shared<NativeReceivedFiles>(ZuvoNative::instance());
        ReceivedActions actions(phone, received);
        PhoneMenuHost host(pages, phone, received);
        run(actions.run(ReceivedAction::share, item, host));
    }
    EXPECT_EQ(ran, QStringList{"/usr/bin/chooser --ask " + path});
    // A successful share is silent, because the chooser itself is what the user sees.
    EXPECT_EQ(notice(), "");

    // Without a chooser the share sheet does not open.
    ZuvoNative::setInstance(std::make_shared<FileNative>(FileNative::Options{}));
    auto received = std::make_shared<NativeReceivedFiles>(ZuvoNative::instance());
    ReceivedActions actions(phone, received);
    PhoneMenuHost host(pages, phone, received);
    run(actions.run(ReceivedAction::share, item, host));
    EXPECT_EQ(notice(), "Could not open the share sheet.");
    EXPECT_TRUE(messenger()->error());
}

} // namespace
} // namespace zuvo
