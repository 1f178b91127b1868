// The TV's home: the status line per connection status, the row models that change row by row, the
// focus rules over a scripted page, and the home on the TV's canvas over a started controller with
// paired devices and a received history.

#include <QAbstractItemModelTester>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickWindow>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "zuvo/test/screens/tv_pictures.h"
#include "zuvo/testsupport/shell.h"
#include "zuvo/ui/tv/focus_keeper.h"
#include "zuvo/ui/tv/home_screen.h"
#include "zuvo/ui/tv/media.h"
#include "zuvo/ui/tv/pages.h"
#include "zuvo/ui/tv/photo_viewer.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::ShellFixture;
using screentest::Timings;
using test::run;
using test::waitUntil;

// --- The status line

TEST(HomeStatusTest, EveryStatus) {
    // The sentence is passed in and expected back unchanged for eight of the ten statuses.
    // Connecting and online drop it for short texts of their own, so a sentence that leaks through
    // there fails the comparison.
    const QColor grey("#747B9E"), indigo("#6A7BFF"), cyan("#00D8FF"), amber("#FFB454");
    const QString sentence = "the controller's sentence";
    struct Case {
        ConnectionStatus status;
        QColor color;
        bool retry;
        QString text;
    };
    // The colour alone does not tell whether a retry is offered: offline and noGroup are both
    // grey, yet only offline has the button, and groupDeleted is the one amber status without it.
    // A new status needs its own row here, as nothing in the loop checks that the table is
    // complete.
    const Case cases[] = {
        {ConnectionStatus::offline, grey, true, sentence},
        {ConnectionStatus::noGroup, grey, false, sentence},
        {ConnectionStatus::connecting, indigo, false, "Connecting"},
        {ConnectionStatus::online, cyan, false, "Ready to receive"},
        {ConnectionStatus::waitingToRetry, indigo, false, sentence},
        {ConnectionStatus::replaced, amber, true, sentence},
        {ConnectionStatus::unauthorized, amber, true, sentence},
        {ConnectionStatus::enrollmentClosed, amber, true, sentence},
        {ConnectionStatus::tooManyDevices, amber, true, sentence},
        {ConnectionStatus::groupDeleted, amber, false, sentence},
    };
    for (const auto& c : cases)
        EXPECT_EQ(homeStatus(c.status, sentence), (HomeStatus{c.color, c.retry, c.text}))
            << toString(c.status).toStdString();
}

// --- Rows that change row by row

QList<QVariantMap> rowsOf(const QStringList& ids, const QString& label = "x") {
    // Labels are made from the ids, so the same id gives the same row in every list built with the
    // same label. Two lists that share "a" therefore differ in place only, not in content.
    QList<QVariantMap> rows;
    for (const auto& id : ids)
        rows << QVariantMap{{"id", id}, {"label", label + id}};
    return rows;
}

TEST(TvRowsModelTest, ANewListIsReachedRowByRowKeepingRowsThatStay) {
    struct Case {
        QStringList before;
        QStringList after;
    };
    // The mixed case needs all three kinds of step: from a,b,c,d to d,a,c,e the row b goes, d
    // moves to the front and e is inserted. The last case shares no id, so no old row may survive
    // it.
    const Case cases[] = {
        {{}, {"a", "b"}},
        {{"a", "b", "c", "d", "e"}, {"a", "b", "d", "e"}},
        {{"a", "b", "c"}, {"n", "a", "b", "c"}},
        {{"a", "b", "c", "d"}, {"d", "a", "c", "e"}},
        {{"a", "b", "c", "d"}, {"d", "c", "b", "a"}},
        {{"a"}, {}},
        {{"a", "b", "c"}, {"x", "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.before.join(",") + " -> " + c.after.join(",")).toStdString());
        TvRowsModel model({"label"});
        // The tester listens to the model from before the first rows, and checks that each insert,
        // move and remove is announced consistently with the row counts. What it finds is logged
        // as a warning.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
        model.setRows(rowsOf(c.before));
        // A persistent index follows its row through announced moves and turns invalid when the
        // row is removed. That lets the test tell a row that moved from one that was removed and
        // inserted again under the same id.
        std::map<QString, QPersistentModelIndex> kept;
        for (int row = 0; row < model.rowCount(); ++row)
            kept[model.ids()[row]] = QPersistentModelIndex(model.index(row));
        // Counting starts after the first list is in, so only the change from before to after is
        // held to zero resets. A reset would invalidate the persistent indexes and make a view
        // build its tiles anew, losing the focus.
        int resets = 0;
        QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
        model.setRows(rowsOf(c.after));
        EXPECT_EQ(model.ids(), c.after);
        EXPECT_EQ(resets, 0);
        // A row that stays is the same row, now at its new place; one that went is gone.
        for (const auto& [id, index] : kept) {
            // The position in the new list is the expected row, and -1 means that the id went. In
            // a,b,c,d to d,a,c,e the index of d must read 0, that of a 1, that of c 2, and that of
            // b must be invalid.
            const auto at = c.after.indexOf(id);
            if (at < 0)
                EXPECT_FALSE(index.isValid()) << id.toStdString();
            else
                EXPECT_EQ(index.row(), at) << id.toStdString();
        }
    }

    // A changed row is updated in place.
    TvRowsModel model({"label"});
    model.setRows(rowsOf({"a", "b"}));
    QPersistentModelIndex b(model.index(1));
    int changes = 0;
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { ++changes; });
    // Row a is given again with the same label "xa", so only b differs. A model that announced
    // every row it was given would count two changes here instead of one.
    model.setRows({rowsOf({"a"})[0], QVariantMap{{"id", "b"}, {"label", "renamed"}}});
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(b.row(), 1);
    // The role's number is looked up by its name, so the test does not depend on how the model
    // numbers its roles.
    EXPECT_EQ(model.data(b, model.roleNames().key("label")).toString(), "renamed");
}

// --- The focus rules over a scripted page

struct ScriptedPage : TvHomeFocusHost {
    // The id of the tile that has the focus. It is empty when the focus is anywhere else, whether
    // on another control, on another page or nowhere.
    std::optional<QString> focused;
    bool top = true;
    // Tiles that exist on the page.
    QStringList tiles;
    // Work the rules asked to have done after the next frame. It stays here until a test calls
    // draw(), which lets a test change the page between the request and the frame.
    std::vector<std::function<void()>> frame;

    std::optional<QString> focusedTile() const override { return focused; }
    bool onTop() const override { return top; }
    bool focusTile(const QString& id) override {
        // A tile that is not on the page cannot be focused: the call reports false and leaves the
        // focus where it was, so rules that act before the row has its new tiles are caught.
        if (!tiles.contains(id)) return false;
        focused = id;
        return true;
    }
    void afterFrame(std::function<void()> work) override { frame.push_back(std::move(work)); }
    // The next frame is drawn.
    void draw() {
        // The queue is emptied before its work runs. Work that asks for another frame then lands
        // in the next draw() and does not change the list being walked.
        auto work = std::exchange(frame, {});
        for (auto& w : work)
            w();
    }
};

struct HomeFocusTest : ::testing::Test {
    // The page comes before the rules because they are built on it: members are made in this order
    // and destroyed in the reverse one.
    ScriptedPage page;
    TvHomeFocus focus{page};

    // The home shows `ids`, its tiles made, the focus rules told first.
    void show(const QStringList& ids, bool first = false) {
        // start() takes the row the home opens with, update() every later one. Only update() can
        // find a transfer to be new, as there is nothing to compare the first row with.
        if (first)
            focus.start(ids);
        else
            focus.update(ids);
        // The page gets its new tiles between the rules hearing of the list and tileMade() being
        // called for each, so a focus asked for during update() would still meet the old tiles.
        page.tiles = ids;
        for (const auto& id : ids)
            focus.tileMade(id);
    }
};

// The newest tile is known from the start, but the home's own choice of a first control places the
// focus. Hence nothing is pending, no frame is asked for, and the tile is merely the preferred
// one.
TEST_F(HomeFocusTest, TheFirstRowMovesNothingAndPrefersItsFirstTile) {
    show({"t2/0", "t1/0"}, true);
    EXPECT_EQ(focus.newest(), "t2/0");
    EXPECT_FALSE(focus.focusNewestPending());
    EXPECT_TRUE(page.frame.empty());
    EXPECT_EQ(focus.preferred(true), (TvHomeTarget{TvHomeTarget::Kind::tile, "t2/0"}));
}

TEST_F(HomeFocusTest, ANewTransferTakesTheFocusWhenTheHomeIsOnTop) {
    show({"t1/0", "t1/1"}, true);
    page.focused = "t1/1";
    // t2/0 was not in the first row and now leads the list, so it becomes the tile to focus. The
    // focused t1/1 is still in the row, which shows that the new transfer takes the focus from a
    // living tile.
    show({"t2/0", "t2/1", "t1/0", "t1/1"});
    // After the frame that drew the new tiles.
    EXPECT_EQ(page.focused, "t1/1");
    page.draw();
    EXPECT_EQ(page.focused, "t2/0");
    EXPECT_FALSE(focus.focusNewestPending());
}

TEST_F(HomeFocusTest, APagePushedBeforeTheFrameKeepsTheFocusAndTheNewestWaits) {
    // The transfer's own screen is pushed between the new row and the frame that draws it.
    show({"t1/0"}, true);
    page.focused = "t1/0";
    show({"t2/0", "t1/0"});
    // Whether the home is on top is judged again when the frame's work runs. The home was on top
    // when the row changed, so a check made only at that moment would pull the focus out of the
    // page pushed since.
    page.top = false;
    page.focused = std::nullopt;
    page.draw();
    EXPECT_EQ(page.focused, std::nullopt);
    EXPECT_TRUE(focus.focusNewestPending());
    // That screen closes: the newest tile takes the focus then.
    page.top = true;
    // A request dropped by the frame does not repeat itself; it has to be asked for again once the
    // home is back. Even then the focus moves with the next frame, not inside this call.
    focus.maybeFocusNewest();
    page.draw();
    EXPECT_EQ(page.focused, "t2/0");
}

TEST_F(HomeFocusTest, ANewTransferUnderAnotherPageWaitsForTheHomeToComeBack) {
    show({"t1/0"}, true);
    page.focused = std::nullopt;
    // Unlike the case of a page pushed before the frame, the home is already covered when the new
    // row arrives, so the request has to be kept from the very start.
    page.top = false;
    show({"t2/0", "t1/0"});
    page.draw();
    EXPECT_EQ(page.focused, std::nullopt);
    EXPECT_TRUE(focus.focusNewestPending());
    // Still under it: asking again changes nothing.
    focus.maybeFocusNewest();
    page.draw();
    EXPECT_TRUE(focus.focusNewestPending());

    // The page above closes and the focus comes back to the tile it left.
    page.top = true;
    // The focus returns to its old tile first and the newest takes it afterwards. A tile of the
    // home having the focus must not be read as the pending move being done.
    page.focused = "t1/0";
    focus.maybeFocusNewest();
    page.draw();
    EXPECT_EQ(page.focused, "t2/0");
    EXPECT_FALSE(focus.focusNewestPending());
}

TEST_F(HomeFocusTest, AReloadThatOnlyReordersMovesNothing) {
    show({"t2/0", "t1/0", "t1/1"}, true);
    page.focused = "t1/1";
    // All three ids were in the row before, so the new leader t1/0 is recorded as the newest
    // without becoming pending. Comparing only the first id of the two lists would wrongly see a
    // new transfer.
    show({"t1/0", "t1/1", "t2/0"});
    page.draw();
    EXPECT_EQ(page.focused, "t1/1");
    EXPECT_FALSE(focus.focusNewestPending());
    EXPECT_EQ(focus.newest(), "t1/0");
}

TEST_F(HomeFocusTest, ARemovedFocusedTileHandsTheFocusToTheTileAtItsPlace) {
    struct Case {
        const char* name;
        QStringList before;
        QString focused;
        QStringList after;
        std::optional<QString> target;
    };
    // The target is the tile now at the removed one's index, or the last one if the row became
    // shorter. c at 2 of five gives d at 2; c at 2 of three gives b at 1; b at 1 of a,b,c,d gives
    // d at 1 once b and c are gone. A focused tile that stays, or an empty row, gives no target.
    const Case cases[] = {
        {"the third of five", {"a", "b", "c", "d", "e"}, "c", {"a", "b", "d", "e"}, "d"},
        {"the last", {"a", "b", "c"}, "c", {"a", "b"}, "b"},
        {"two at once, the focused among them", {"a", "b", "c", "d"}, "b", {"a", "d"}, "d"},
        {"another tile than the focused", {"a", "b", "c"}, "a", {"a", "c"}, std::nullopt},
        {"the only one", {"a"}, "a", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a page and rules of its own, so no tile, pending focus or target carries
        // over from the case before.
        ScriptedPage scripted;
        TvHomeFocus rules(scripted);
        rules.start(c.before);
        scripted.tiles = c.before;
        for (const auto& id : c.before)
            rules.tileMade(id);
        // The focus has to be set before update(), which picks the target by the focused tile's
        // place in the old list. Once the row has dropped the tile there would be nothing to
        // measure from.
        scripted.focused = c.focused;
        rules.update(c.after);
        EXPECT_EQ(rules.restoreTarget(), c.target);
        // The row drops the tile; the focus is nowhere until the frame is drawn.
        scripted.tiles = c.after;
        if (!c.after.contains(c.focused)) scripted.focused = std::nullopt;
        // Between the update and the frame the target is also what the home prefers, so a focus
        // that looks for a place in that gap goes to the same tile.
        if (c.target) {
            EXPECT_EQ(rules.preferred(true), (TvHomeTarget{TvHomeTarget::Kind::tile, *c.target}));
        }
        scripted.draw();
        // Three results are possible: the target if there is one, the old tile if it stayed, and
        // no tile at all when the only one went.
        EXPECT_EQ(scripted.focused,
                  c.target ? c.target
                           : (c.after.contains(c.focused) ? std::optional(c.focused) : std::nullopt));
        // The target is used up by the frame. Left in place, it would remain the preferred tile
        // long after the focus had moved on.
        EXPECT_EQ(rules.restoreTarget(), std::nullopt);
        // Tiles that went are forgotten.
        for (const auto& id : c.before)
            EXPECT_EQ(rules.tiles().contains(id), c.after.contains(id)) << id.toStdString();
    }
}

TEST_F(HomeFocusTest, UnderAnotherPageTheRestoreTargetWaitsAsThePreferredTile) {
    show({"a", "b", "c"}, true);
    page.focused = "b";
    // The page is covered while b still counts as focused, so the update can work out the target:
    // b was at 1, where c is now. The focus is cleared only afterwards.
    page.top = false;
    show({"a", "c"});
    page.focused = std::nullopt;
    page.draw();
    // The frame has been drawn, but with the home covered the target is neither focused nor
    // forgotten. It stays the preferred tile for the moment the home is shown again.
    EXPECT_EQ(focus.restoreTarget(), "c");
    EXPECT_EQ(focus.preferred(true), (TvHomeTarget{TvHomeTarget::Kind::tile, "c"}));
}

TEST_F(HomeFocusTest, WithoutTilesTheFirstDeviceOrSettingsIsPreferred) {
    show({}, true);
    // The argument tells whether there are devices: with them the first device is preferred,
    // without them Settings. It matters only when the row has no tile to offer.
    EXPECT_EQ(focus.preferred(true), (TvHomeTarget{TvHomeTarget::Kind::firstDevice, {}}));
    EXPECT_EQ(focus.preferred(false), (TvHomeTarget{TvHomeTarget::Kind::settings, {}}));
    // An empty row never moves the focus, however often it reloads.
    show({});
    page.draw();
    EXPECT_FALSE(focus.focusNewestPending());
}

// --- The home on the TV's canvas

ReceivedItem itemOf(const QString& transfer, int index, const QString& name, const QString& mime,
                    std::int64_t minutesAgo, std::optional<std::int64_t> files = {}) {
    // Times are in microseconds, hence the factor of 1000 here and 60'000'000 for a minute. The
    // file's index is added on top, so file 2 of a transfer five minutes old gets now -
    // 300'000'000 + 2, and files of one transfer keep distinct, rising times.
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch() * 1000;
    return ReceivedItem{transfer + "/" + QString::number(index),
                        name,
                        1'500'000,
                        mime,
                        "Pocket",
                        now - minutesAgo * 60'000'000 + index,
                        "Downloads/zuvo",
                        "/media/zuvo/" + name,
                        files,
                        std::nullopt};
}

QString transferId(int n) {
    // The number in hexadecimal, padded with zeros to 32 characters: 14 becomes thirty-one zeros
    // and an "e". Ids of equal length built this way differ only in their last digits.
    return QString("%1").arg(n, 32, 16, QChar('0'));
}

// The callbacks only record what the home asks for, so a test can count the requests without a
// viewer or a settings page opening. concat() assigns a new array, which signals the property's
// change, as adding to the old array would not.
const QByteArray kHome = R"(
import QtQuick
import Zuvo.Tv
TvHomeScreen {
    property var opened: []
    property var held: []
    property int settingsPressed: 0
    openItem: function(item) { opened = opened.concat([item]) }
    holdItem: function(item) { held = held.concat([item]) }
    openSettings: function() { settingsPressed++ }
}
)";

struct TvHomeTest : ::testing::Test {
    // Declared before the shell, so it is made first and outlives the shell on the way out.
    Timings timings;
    ShellFixture shell{Shell::tv};
    ZuvoController& tv = shell.controller();
    // Both are null until load() has run, and tileIds() goes through view. History that should be
    // there when the home opens is therefore given before load().
    QQuickItem* home = nullptr;
    TvHomeView* view = nullptr;

    screentest::Screen& screen() { return shell.screen(); }

    // History items written behind the controller's back, then read as the application does when it
    // comes to the foreground.
    void giveHistory(std::vector<ReceivedItem> items) {
        // The items go into the same file through a second history object, so the controller
        // learns of them only by reading again. The write is finished before the resume that
        // triggers that reading.
        run(ReceivedHistory(tv.environment().history->store().file()).addAll(items));
        shell.lifecycle(LifecycleState::resumed);
        // Every item is there, as given (an item given again has its new time).
        ASSERT_TRUE(waitUntil([&] {
            // The id alone would match at once for an item that is given again, since its old
            // entry is still held. Comparing the time as well makes the wait last until the new
            // entry has been read.
            return std::all_of(items.begin(), items.end(), [&](const ReceivedItem& item) {
                const auto& history = tv.history();
                return std::any_of(history.begin(), history.end(), [&](const ReceivedItem& held) {
                    return held.id == item.id && held.timeMs() == item.timeMs();
                });
            });
        }));
    }
    void load() {
        home = shell.load(kHome);
        ASSERT_TRUE(home);
        view = home->property("view").value<TvHomeView*>();
        ASSERT_TRUE(view);
        // Items have the active focus only while their window is the active one. Activation takes
        // its time, which is why the tests wait for the first focus instead of checking it right
        // after load().
        screen().window()->requestActivate();
    }
    QQuickItem* focused() { return screen().window()->activeFocusItem(); }
    bool focusedIs(const QString& key) {
        // A row makes tiles only near what it shows, so a tile may well be missing. That counts as
        // not focused.
        auto* item = screen().find(key);
        return item && item->hasActiveFocus();
    }
    QString text(const QString& key) { return screen().item(key)->property("text").toString(); }
    bool shown(const QString& key) {
        auto* item = screen().find(key);
        // One hidden ancestor is enough to hide the item. Being scrolled out of the row does not
        // count: this tells about visibility, not about position.
        for (auto* at = item; at; at = at->parentItem())
            if (!at->isVisible()) return false;
        // Without an item the loop does not run, and the null pointer gives false here.
        return item;
    }
    void press(int key, bool autoRepeat = false) {
        // The event is delivered before the call returns, so a focus moved by an arrow can be
        // checked on the next line. Only the press is sent; a test that needs the key to come up
        // calls release() itself.
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, {}, autoRepeat);
        QGuiApplication::sendEvent(screen().window(), &event);
    }
    void release(int key) {
        QKeyEvent event(QEvent::KeyRelease, key, Qt::NoModifier);
        QGuiApplication::sendEvent(screen().window(), &event);
    }
    // The tiles the recent row holds, in its order.
    QStringList tileIds() { return view->recent()->ids(); }
};

TEST_F(TvHomeTest, FortyOfFortyFiveItemsInRecentOrderAndTheFirstFocused) {
    // Transfer 0 is 100 minutes old and transfer 14 is 86, so the newest is written last and the
    // row's order cannot come from the order of writing.
    std::vector<ReceivedItem> items;
    // Fifteen transfers of three files each, the newest last.
    for (int t = 0; t < 15; ++t)
        for (int i = 0; i < 3; ++i)
            items.push_back(
                itemOf(transferId(t), i, QString("file-%1-%2.txt").arg(t).arg(i), "text/plain", 100 - t));
    giveHistory(items);
    load();
    const auto expected = recentOrder(tv.history());
    // Forty tiles are the thirteen newest transfers whole, which makes 39, and the first file of
    // the next one. The limit counts files and may cut a transfer in two.
    ASSERT_EQ(tileIds().size(), 40);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(tileIds()[i], expected[std::size_t(i)].id);
    // Within a transfer file 0 has the earliest time, yet it leads the row: transfers go newest
    // first, their files in file order. Sorting by time alone would put file 2 here.
    EXPECT_EQ(tileIds().first(), transferId(14) + "/0");
    EXPECT_TRUE(shown("holdHint"));
    EXPECT_FALSE(shown("noRecent"));
    ASSERT_TRUE(waitUntil([&] { return focusedIs("recent-" + transferId(14) + "/0"); }));

    // Arrows move along the row, and up leaves it for Settings (there are no devices).
    press(Qt::Key_Right);
    EXPECT_TRUE(focusedIs("recent-" + transferId(14) + "/1"));
    press(Qt::Key_Up);
    EXPECT_TRUE(focusedIs("settingsFrame"));
    // The way back down leads to the tile that was left, not to the first one.
    press(Qt::Key_Down);
    EXPECT_TRUE(focusedIs("recent-" + transferId(14) + "/1"));
}

// Arrows come faster than a row scrolling at a reading pace could follow them (a burst of presses, a
// held key's repeats): the focused tile is inside the row once the next frames are drawn.
TEST_F(TvHomeTest, TheRowKeepsTheFocusedTileInViewAsArrowsComeQuickly) {
    std::vector<ReceivedItem> items;
    for (int t = 0; t < 40; ++t)
        items.push_back(itemOf(transferId(t), 0, QString("file-%1.txt").arg(t), "text/plain", 100 - t));
    giveHistory(items);
    load();
    ASSERT_EQ(tileIds().size(), 40);
    ASSERT_TRUE(waitUntil([&] { return focusedIs("recent-" + tileIds().first()); }));
    auto* window = screen().window();
    // Waits for three frames, so that the scrolling an arrow started has been laid out and drawn.
    // A window in which nothing changes draws no frame, so each check asks for another one until
    // the count is reached.
    const auto drawn = [&] {
        QSignalSpy frames(window, &QQuickWindow::frameSwapped);
        window->update();
        return waitUntil([&] {
            if (frames.count() < 3) window->update();
            return frames.count() >= 3;
        });
    };
    // Taken once, as only the row's content scrolls while the row itself stays in place.
    const QRectF row = screentest::Screen::boxOf(screen().item("recentRow"));
    struct Burst {
        const char* what;
        int key;
        int presses;
        bool held;
    };
    // The bursts follow on from each other: from tile 0 to 8, then to 33, then back to 3. Both
    // directions end well inside the forty tiles.
    const Burst bursts[] = {{"eight quick presses", Qt::Key_Right, 8, false},
                            {"a held arrow", Qt::Key_Right, 25, true},
                            {"back along the row", Qt::Key_Left, 30, true}};
    int at = 0;
    for (const auto& b : bursts) {
        SCOPED_TRACE(b.what);
        // A held key sends one plain press and then repeats, so only the presses after the first
        // are marked as repeats, and the release comes once at the end.
        for (int i = 0; i < b.presses; ++i)
            press(b.key, b.held && i > 0);
        if (b.held) release(b.key);
        // The place is worked out from the presses alone, so an arrow lost in the burst shows as
        // the wrong tile having the focus. The clamp stands for the row's two ends.
        at = std::clamp(at + (b.key == Qt::Key_Right ? b.presses : -b.presses), 0, 39);
        auto* tile = screen().item("recent-" + tileIds()[at]);
        ASSERT_TRUE(tile->hasActiveFocus());
        ASSERT_TRUE(drawn());
        // The tile itself, without the growth of its focus ring.
        const QRectF box(tile->parentItem()->mapToScene(tile->position()), tile->size());
        EXPECT_GE(box.left(), row.left()) << box.left() << " in " << row.left() << ".." << row.right();
        EXPECT_LE(box.right(), row.right()) << box.right() << " in " << row.left() << ".." << row.right();
    }
}

// Far along the recent row, the row no longer makes its first tile; the control the home starts on
// (where the focus goes when it is lost) is still that tile, which the row is brought back to.
TEST_F(TvHomeTest, TheFirstTileIsMadeAgainWhenTheFocusNeedsIt) {
    std::vector<ReceivedItem> items;
    for (int t = 0; t < 40; ++t)
        items.push_back(itemOf(transferId(t), 0, QString("file-%1.txt").arg(t), "text/plain", 100 - t));
    giveHistory(items);
    load();
    const QString first = "recent-" + tileIds().first();
    ASSERT_TRUE(waitUntil([&] { return focusedIs(first); }));
    // There are forty tiles and the focus starts on the first, so 39 presses reach the last.
    for (int i = 0; i < 39; ++i)
        press(Qt::Key_Right);
    ASSERT_TRUE(focusedIs("recent-" + tileIds().last()));
    ASSERT_FALSE(screen().find(first));
    QVariant chosen;
    // The function is called as the home's QML would call it. The tile did not exist a line
    // earlier, so getting an item back proves that the row was moved and the tile made within the
    // call.
    ASSERT_TRUE(QMetaObject::invokeMethod(home, "preferred", Q_RETURN_ARG(QVariant, chosen)));
    auto* tile = qobject_cast<QQuickItem*>(chosen.value<QObject*>());
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->objectName(), first);
}

// A row the focus leaves scrolls back until its first card shows whole; the focus comes back to the
// card it left, and the row follows it there.
TEST_F(TvHomeTest, ARowTheFocusLeftShowsItsFirstCardAgain) {
    // Three cards are more than the devices row shows at once: with the third focused, the first
    // no longer shows whole. With fewer, that row would not need to scroll.
    for (const char* name : {"attic", "den", "kitchen"})
        shell.addPairedDevice(name);
    std::vector<ReceivedItem> items;
    for (int t = 0; t < 12; ++t)
        items.push_back(itemOf(transferId(t), 0, QString("file-%1.txt").arg(t), "text/plain", 100 - t));
    giveHistory(items);
    load();
    ASSERT_TRUE(
        waitUntil([&] { return tv.devices().size() == 3 && focusedIs("recent-" + tileIds().first()); }));
    // The cards are expected in the order in which the controller lists the devices, which need
    // not be the order of pairing above.
    QStringList devices;
    for (const auto& entry : tv.devices())
        devices << "device-" + entry.device.id;
    // A card that is not made counts as not whole, as does one cut off at either side. The box is
    // mapped through the parent, so the growth of a focused card does not make it look cut off.
    const auto whole = [&](const QString& row, const QString& card) {
        auto* item = screen().find(card);
        if (!item) return false;
        const QRectF inside = screentest::Screen::boxOf(screen().item(row));
        const QRectF box(item->parentItem()->mapToScene(item->position()), item->size());
        return box.left() >= inside.left() && box.right() <= inside.right();
    };
    // The devices row comes first in the pair, the recent row second.
    const auto firstCardsShown = [&] {
        return std::pair{whole("devicesRow", devices[0]), whole("recentRow", "recent-" + tileIds().first())};
    };
    for (int i = 0; i < 8; ++i)
        press(Qt::Key_Right);
    ASSERT_TRUE(focusedIs("recent-" + tileIds()[8]));
    EXPECT_EQ(firstCardsShown(), std::pair(true, false));
    // From the ninth tile up goes to the first device, and the recent row is already back at its
    // start when the key has been handled: the check below does not wait.
    press(Qt::Key_Up);
    ASSERT_TRUE(focusedIs(devices[0]));
    EXPECT_EQ(firstCardsShown(), std::pair(true, true));
    press(Qt::Key_Right);
    press(Qt::Key_Right);
    ASSERT_TRUE(focusedIs(devices[2]));
    EXPECT_EQ(firstCardsShown(), std::pair(false, true));
    // Down returns to the ninth tile, which the row had scrolled away from. The row has to bring
    // it into view again, while the devices row in turn goes back to its start.
    press(Qt::Key_Down);
    ASSERT_TRUE(focusedIs("recent-" + tileIds()[8]));
    EXPECT_TRUE(whole("recentRow", "recent-" + tileIds()[8]));
    EXPECT_EQ(firstCardsShown(), std::pair(true, false));
    // The first press goes to the devices row, the second from there to Settings. With the focus
    // in neither row, both show their first card.
    press(Qt::Key_Up);
    press(Qt::Key_Up);
    ASSERT_TRUE(focusedIs("settingsFrame"));
    EXPECT_EQ(firstCardsShown(), std::pair(true, true));
}

TEST_F(TvHomeTest, EmptyWithoutDevicesFocusesSettings) {
    load();
    EXPECT_TRUE(shown("noRecent"));
    EXPECT_EQ(text("noRecent"), "Files you send to this TV show up here.");
    EXPECT_FALSE(shown("holdHint"));
    EXPECT_TRUE(shown("noDevices"));
    EXPECT_EQ(text("noDevices"), "No other devices yet.");
    ASSERT_TRUE(waitUntil([&] { return focusedIs("settingsFrame"); }));
    // Settings reacts to the press itself; no release is sent.
    press(Qt::Key_Return);
    EXPECT_EQ(home->property("settingsPressed").toInt(), 1);
    screentest::checkScreen(
        screen(), "tv-home-empty",
        {"homeName", "statusText", "noDevices", "recentTitle", "noRecent", "settingsLabel"});
}

TEST_F(TvHomeTest, OfflineOffersTryAgainWhichConnects) {
    auto& pocket = shell.addPairedDevice("pocket", Shell::phone);
    (void)pocket;
    const QString tile = "recent-" + transferId(1) + "/0";
    giveHistory({itemOf(transferId(1), 0, "notes.txt", "text/plain", 5)});
    load();
    // The view takes its text from the controller and may follow a little later, so both are
    // waited for before the checks below.
    ASSERT_TRUE(waitUntil(
        [&] { return tv.status() == ConnectionStatus::online && view->statusText() == "Ready to receive"; }));
    EXPECT_FALSE(shown("retry"));
    EXPECT_EQ(screen().item("statusDot")->property("color").value<QColor>(), QColor("#00D8FF"));
    EXPECT_FALSE(screen().findAll("dotGlow").isEmpty());

    // A disconnect that was asked for ends in offline and not in waitingToRetry, so the button is
    // the way back that this test follows.
    run(tv.node().disconnect());
    ASSERT_TRUE(waitUntil([&] { return tv.status() == ConnectionStatus::offline; }));
    ASSERT_TRUE(waitUntil([&] { return shown("retry"); }));
    EXPECT_EQ(text("statusText"), tv.statusText());
    EXPECT_EQ(screen().item("statusDot")->property("color").value<QColor>(), QColor("#747B9E"));
    EXPECT_TRUE(screen().findAll("dotGlow").isEmpty());

    // The button gets the focus directly, so that it holds the focus when the new connection makes
    // it disappear.
    screen().item("retry")->forceActiveFocus();
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return tv.status() == ConnectionStatus::online; }, 20s));
    ASSERT_TRUE(waitUntil([&] { return !shown("retry"); }));
    EXPECT_EQ(text("statusText"), "Ready to receive");
    // The button that had the focus went: the first tile takes it, and shows it, without a key.
    ASSERT_TRUE(waitUntil([&] { return focusedIs(tile); }));
    EXPECT_TRUE(screen().item(tile)->property("focused").toBool());
}

TEST_F(TvHomeTest, TilesOpenOnSelectAndAskForMoreWhenHeld) {
    // With the hold set to an hour its time cannot run out during the test. A slow run then cannot
    // turn the short press into a hold, and the hold further down comes from the key's repeat
    // alone.
    uiTiming().selectHold = 1h;
    const QString pic = transferId(2);
    giveHistory({itemOf(transferId(1), 0, "old.jpg", "image/jpeg", 60),
                 itemOf(pic, 0, "notes.txt", "text/plain", 5), itemOf(pic, 1, "beach.jpg", "image/jpeg", 5),
                 itemOf(pic, 2, "hill.jpg", "image/jpeg", 5)});
    load();
    auto* tile = screen().item("recent-" + pic + "/1");
    ASSERT_TRUE(tile);
    tile->forceActiveFocus();
    // One press with its release opens the tile exactly once, as the size of the list shows.
    press(Qt::Key_Return);
    release(Qt::Key_Return);
    const auto opened = home->property("opened").toList();
    ASSERT_EQ(opened.size(), 1);
    const auto item = receivedItemOf(opened[0]);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->name, "beach.jpg");
    // The root opens it among the photos of the whole history: newest transfer first, in file order.
    const auto plan = planForItem(*item, tv.history());
    // The three photos are beach, hill and old. beach.jpg is file 1 of its transfer but photo 0 of
    // the plan, because notes.txt does not count, so the file's index must not be used as the
    // photo's.
    ASSERT_TRUE(std::holds_alternative<OpenPhotos>(plan));
    const auto& photos = std::get<OpenPhotos>(plan);
    ASSERT_EQ(photos.photos.size(), 3u);
    EXPECT_EQ(photos.index, 0);
    EXPECT_EQ(photos.photos[2].name, "old.jpg");

    // Held (the keyboard's repeat counts), it asks for more, without opening.
    press(Qt::Key_Return);
    press(Qt::Key_Return, true);
    release(Qt::Key_Return);
    const auto held = home->property("held").toList();
    ASSERT_EQ(held.size(), 1);
    EXPECT_EQ(receivedItemOf(held[0])->id, pic + "/1");
    // Letting go after a hold must not open the tile as well, so the count is still the one from
    // the short press.
    EXPECT_EQ(home->property("opened").toList().size(), 1);
}

TEST_F(TvHomeTest, PhotosShowTheirThumbnailOrThePlaceholder) {
    const QString t = transferId(3);
    auto readable = itemOf(t, 0, "beach.jpg", "image/jpeg", 5);
    auto unreadable = itemOf(t, 1, "broken.jpg", "image/jpeg", 5);
    auto document = itemOf(t, 2, "notes.pdf", "application/pdf", 5);
    // The readable photo and the document are given bytes; broken.jpg gets none, so reading it
    // yields no picture.
    shell.native().contents[readable.target] = screentest::scenePicture({1280, 720}, QColor("#2E5E9E"));
    // A document's bytes are never read for a picture.
    shell.native().contents[document.target] = "%PDF";
    giveHistory({readable, unreadable, document});
    load();
    const auto tile = [&](const ReceivedItem& item) { return screen().item("recent-" + item.id); };
    ASSERT_TRUE(waitUntil([&] { return tile(readable)->property("pictureShown").toBool(); }));
    ASSERT_TRUE(waitUntil(
        [&] { return shell.native().calls.count("readBytes " + unreadable.target + " 384") == 1; }));
    // There is no event to wait for when a picture does not appear. The read has been asked for by
    // now, and this gives its result the time to reach the tile.
    test::spinFor(100ms);
    EXPECT_FALSE(tile(unreadable)->property("pictureShown").toBool());
    EXPECT_FALSE(shell.native().calls.contains("readBytes " + document.target + " 384"));
    // The row offers no image address for the document, so its tile has nothing to load. Index 2
    // is the document, the third file of the transfer.
    EXPECT_EQ(view->recent()->rows()[2].value("image").toString(), "");
    // The placeholders: the image mark for the unreadable photo, the file mark for the document.
    const auto mark = [&](const ReceivedItem& item) {
        // Every tile has an icon of this name, so the right one is found by which tile it lies in.
        for (auto* icon : screen().findAll("recentPlaceholderIcon"))
            if (tile(item)->isAncestorOf(icon)) return icon;
        // The cast gives both returns the same type, which the lambda needs to deduce its own.
        return static_cast<QQuickItem*>(nullptr);
    };
    EXPECT_TRUE(mark(unreadable)->isVisible());
    EXPECT_EQ(mark(unreadable)->property("name").toString(), "image");
    EXPECT_EQ(mark(document)->property("name").toString(), "insert_drive_file");
}

TEST_F(TvHomeTest, AHugePhotosThumbnailIsDecodedSmall) {
    auto camera = itemOf(transferId(4), 0, "camera.jpg", "image/jpeg", 5);
    shell.native().contents[camera.target] = screentest::hugePhoto();
    giveHistory({camera});
    load();
    // A minute instead of the usual wait, since reading and decoding a picture this large can take
    // long on a slow machine.
    ASSERT_TRUE(waitUntil(
        [&] { return screen().item("recent-" + camera.id)->property("pictureShown").toBool(); }, 60s));
    // The tile drew the picture of the cache entry that an image of the same address finds.
    auto* probe = screen().loadUnder(screen().container(), "import QtQuick\nImage { asynchronous: true }");
    ASSERT_TRUE(probe);
    // The probe asks for the same address as the tile. Status 1 is Image.Ready.
    probe->setProperty("source", thumbImageFor(camera));
    ASSERT_TRUE(waitUntil([&] { return probe->property("status").toInt() == 1; }));
    EXPECT_EQ(probe->property("sourceSize").toSize(), QSize(384, 256));
    // One read served both the tile and the probe, which shows that the size checked above is that
    // of the picture the tile uses.
    EXPECT_EQ(shell.native().calls.count("readBytes " + camera.target + " 384"), 1);
}

TEST_F(TvHomeTest, ANewTransferTakesTheFocusAndAReorderDoesNot) {
    giveHistory({itemOf(transferId(1), 0, "a.txt", "text/plain", 30),
                 itemOf(transferId(1), 1, "b.txt", "text/plain", 30),
                 itemOf(transferId(1), 2, "c.txt", "text/plain", 30),
                 itemOf(transferId(0), 0, "old.txt", "text/plain", 60)});
    load();
    ASSERT_TRUE(waitUntil([&] { return focusedIs("recent-" + transferId(1) + "/0"); }));
    press(Qt::Key_Right);
    press(Qt::Key_Right);
    ASSERT_TRUE(focusedIs("recent-" + transferId(1) + "/2"));

    // A reload that brings an older transfer to the front: nothing new, so the focus stays.
    giveHistory({itemOf(transferId(0), 0, "old.txt", "text/plain", 1)});
    // The item has the id it had before and a newer time, so it moves from the end of the row to
    // the front without adding a tile.
    ASSERT_EQ(tileIds().first(), transferId(0) + "/0");
    // Leaves time for a wrong move to happen, as such a move would come only with a later frame.
    test::spinFor(100ms);
    EXPECT_TRUE(focusedIs("recent-" + transferId(1) + "/2"));

    // A new transfer: its first tile takes the focus.
    giveHistory({itemOf(transferId(2), 0, "new.txt", "text/plain", 0),
                 itemOf(transferId(2), 1, "new2.txt", "text/plain", 0)});
    // Both files are new, and it is the first of them that gets the focus.
    ASSERT_TRUE(waitUntil([&] { return focusedIs("recent-" + transferId(2) + "/0"); }));
    // The row moves on from there.
    press(Qt::Key_Right);
    EXPECT_TRUE(focusedIs("recent-" + transferId(2) + "/1"));
}

// A page over the home, as the photo viewer would be.
struct CoverStack : TvPageStack {
    // Null until the test sets it, and null again once the home is destroyed. In both cases no
    // item belongs to a page.
    QPointer<QQuickItem> home;
    bool homeOnTop = true;
    QQuickItem* pageOf(const QQuickItem* item) const override {
        // Only the home and what lies in it belong to a page here; the cover belongs to none.
        return home && (home == item || home->isAncestorOf(item)) ? home.data() : nullptr;
    }
    // Only the home can be covered; any other page counts as on top.
    bool isTop(const QQuickItem* page) const override { return page != home || homeOnTop; }
};

TEST_F(TvHomeTest, ATransferArrivingUnderAnotherPageTakesTheFocusWhenTheHomeReturns) {
    giveHistory({itemOf(transferId(1), 0, "a.txt", "text/plain", 30),
                 itemOf(transferId(1), 1, "b.txt", "text/plain", 30)});
    load();
    CoverStack stack;
    stack.home = home;
    auto* cover = screen().loadUnder(screen().container(), R"(
import QtQuick
import Zuvo.Tv
TvFocusable { objectName: "cover"; width: 100; height: 100 })");
    ASSERT_TRUE(cover);
    const QString second = "recent-" + transferId(1) + "/1";
    // The home places its first focus by itself some time after loading. Waiting for that keeps it
    // from undoing the move to the second tile.
    ASSERT_TRUE(waitUntil([&] { return focused() != nullptr; }));
    screen().item(second)->forceActiveFocus();
    // The viewer opens over the home and takes the focus.
    stack.homeOnTop = false;
    // The home is marked as covered before the focus leaves it, the order in which a page opens
    // over it.
    cover->forceActiveFocus();

    giveHistory({itemOf(transferId(2), 0, "new.txt", "text/plain", 0)});
    ASSERT_TRUE(waitUntil([&] { return tileIds().first() == transferId(2) + "/0"; }));
    test::spinFor(100ms);
    EXPECT_TRUE(cover->hasActiveFocus());

    // It closes: the focus comes back to the tile it left, and the new tile takes it.
    stack.homeOnTop = true;
    delete cover;
    // The test hands the focus back itself, as closing a page would. The home counts as on top by
    // then, so this return is what lets the waiting tile take over.
    screen().item(second)->forceActiveFocus();
    ASSERT_TRUE(waitUntil([&] { return focusedIs("recent-" + transferId(2) + "/0"); }));
}

TEST_F(TvHomeTest, RemovingTilesHandsTheFocusOn) {
    std::vector<ReceivedItem> items;
    for (int i = 0; i < 5; ++i)
        items.push_back(itemOf(transferId(1), i, QString("f%1.txt").arg(i), "text/plain", 10));
    giveHistory(items);
    load();
    ASSERT_TRUE(waitUntil([&] { return focusedIs("recent-" + transferId(1) + "/0"); }));
    press(Qt::Key_Right);
    press(Qt::Key_Right);
    ASSERT_TRUE(focusedIs("recent-" + transferId(1) + "/2"));

    // The tile at place 2 of five goes, and file 3 moves up into that place and gets the focus.
    run(tv.removeFromList(items[2]));
    ASSERT_TRUE(waitUntil([&] { return !tileIds().contains(items[2].id); }));
    ASSERT_TRUE(waitUntil([&] { return focusedIs("recent-" + transferId(1) + "/3"); }));
    // The next arrow moves from there.
    press(Qt::Key_Right);
    EXPECT_TRUE(focusedIs("recent-" + transferId(1) + "/4"));
}

TEST_F(TvHomeTest, OnTheRootSelectOpensThePhotoAmongAllAndANewTileWaitsForTheViewerToClose) {
    shell.addPairedDevice("desk", Shell::mac);
    // The photos here have no bytes behind them, so the tiles and the viewer cannot load them. The
    // warnings about it are announced before anything is shown.
    screen().expectWarnings("QML Image: ");
    const QString older = transferId(1), newer = transferId(2);
    giveHistory(
        {itemOf(older, 0, "old.jpg", "image/jpeg", 60), itemOf(newer, 0, "notes.txt", "text/plain", 5),
         itemOf(newer, 1, "beach.jpg", "image/jpeg", 5), itemOf(newer, 2, "hill.jpg", "image/jpeg", 5)});
    // The whole root is loaded in place of the recording home, so Select goes through the
    // application's own pages.
    auto* app =
        shell.load("import QtQuick\nimport Zuvo.Tv\nTvApp {}", {{"controller", QVariant::fromValue(&tv)}});
    ASSERT_TRUE(app);
    auto* pages = app->property("pages").value<TvPages*>();
    ASSERT_TRUE(pages);
    ASSERT_TRUE(waitUntil([&] { return screen().find("home") && focusedIs("recent-" + newer + "/0"); }));
    // load() is not used here, so the view is taken from the root's home by hand; tileIds() below
    // needs it.
    view = screen().item("home")->property("view").value<TvHomeView*>();
    ASSERT_TRUE(view);

    // Select on the second photo of the newest transfer: the viewer, at it, among every photo.
    press(Qt::Key_Right);
    press(Qt::Key_Right);
    ASSERT_TRUE(focusedIs("recent-" + newer + "/2"));
    press(Qt::Key_Return);
    release(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return pages->names() == QStringList({"root", "photo"}); }));
    auto* viewer = pages->top();
    const auto photos = receivedItemsOf(viewer->property("photos"));
    // The photos are beach, hill and old, without notes.txt. hill.jpg is file 2 of its transfer
    // but photo 1 in the viewer.
    ASSERT_EQ(photos.size(), 3u);
    EXPECT_EQ(photos[std::size_t(viewer->property("index").toInt())].name, "hill.jpg");
    EXPECT_EQ(photos[2].name, "old.jpg");
    ASSERT_TRUE(waitUntil([&] { return viewer->hasActiveFocus(); }));

    // A new transfer comes into the history while the viewer shows: the focus stays with the viewer.
    giveHistory({itemOf(transferId(3), 0, "new.txt", "text/plain", 0)});
    // Four tiles and the new one: the home under the viewer goes on following the history, so the
    // new transfer is known before the viewer closes.
    ASSERT_TRUE(waitUntil([&] { return tileIds().size() == 5; }));
    test::spinFor(100ms);
    EXPECT_TRUE(viewer->hasActiveFocus());
    // Back closes the viewer; its tile takes the focus.
    press(Qt::Key_Escape);
    // The viewer was opened from hill.jpg, but the focus ends on the transfer that came in
    // meanwhile: the waiting tile wins over the one that was left.
    ASSERT_TRUE(waitUntil([&] { return focusedIs("recent-" + transferId(3) + "/0"); }));
    EXPECT_EQ(pages->names(), QStringList({"root"}));
}

// Removes the only tile, which has the focus; the keeper gives it to `key`.
void removeTheOnlyTile(TvHomeTest& test, const QString& key) {
    const auto only = itemOf(transferId(1), 0, "only.txt", "text/plain", 10);
    // The history comes before load(), so the home opens with this tile and gives it the focus.
    // Devices have to be paired before this helper is called.
    test.giveHistory({only});
    test.load();
    ASSERT_TRUE(waitUntil([&] { return test.focusedIs("recent-" + only.id); }));
    run(test.tv.removeFromList(only));
    // The row is empty now and offers no tile at its place, so the focus has to leave the row for
    // the control that the caller names.
    ASSERT_TRUE(waitUntil([&] { return test.focusedIs(key); }));
}

TEST_F(TvHomeTest, RemovingTheOnlyTileLeavesTheFocusToTheFirstDevice) {
    const QString pocket = shell.addPairedDevice("pocket", Shell::phone).self().id;
    const QString studio = shell.addPairedDevice("studio", Shell::mac).self().id;
    ASSERT_TRUE(waitUntil([&] { return tv.devices().size() == 2; }));
    // The controller's first device is taken rather than the first one paired, as the cards follow
    // the controller's order. Both devices have to be listed before the front one is read.
    removeTheOnlyTile(*this, "device-" + tv.devices().front().device.id);
    (void)pocket;
    (void)studio;
}

TEST_F(TvHomeTest, RemovingTheOnlyTileWithoutDevicesLeavesTheFocusToSettings) {
    removeTheOnlyTile(*this, "settingsFrame");
}

TEST_F(TvHomeTest, Picture) {
    // An hour's hold cannot run out while the picture is being prepared.
    uiTiming().selectHold = 1h;
    auto& pocket = shell.addPairedDevice("pocket", Shell::phone);
    auto& studio = shell.addPairedDevice("studio", Shell::mac);
    // One device is disconnected so that the picture shows a ready card beside an offline one.
    run(studio.node().disconnect());
    (void)pocket;
    const auto entryOf = [&](const ZuvoController& device) {
        for (const auto& entry : tv.devices())
            if (entry.device.id == device.self().id) return entry;
        // A device that is not listed yet gives an empty entry, so the wait below can ask before
        // the list is complete.
        return DeviceEntry{};
    };
    ASSERT_TRUE(waitUntil([&] { return entryOf(studio).state == DeviceState::offline; }, 20s));

    const QString trip = transferId(7);
    // One tile of each kind: two photos, a video, a folder with its count of files and a package.
    // They are listed newest first, so an item's index here is also its place in the row.
    std::vector<ReceivedItem> items = {
        itemOf(trip, 0, "Harbour.jpg", "image/jpeg", 2),
        itemOf(trip, 1, "Sunset.jpg", "image/jpeg", 2),
        itemOf(transferId(6), 0, "Birthday.mp4", "video/mp4", 30),
        itemOf(transferId(5), 0, "Recipes", "inode/directory", 90, 12),
        itemOf(transferId(4), 0, "zuvo-tv.apk", "application/vnd.android.package-archive", 200),
    };
    const QColor tints[] = {QColor("#2E5E9E"), QColor("#B0582E")};
    for (int i = 0; i < 2; ++i)
        shell.native().contents[items[std::size_t(i)].target] =
            screentest::scenePicture({1600, 900}, tints[i]);
    giveHistory(items);
    load();
    ASSERT_TRUE(
        waitUntil([&] { return tv.status() == ConnectionStatus::online && view->devices()->count() == 2; }));
    // Both photos have to be drawn first, or the picture would show placeholders in their place.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(waitUntil([&] {
            return screen().item("recent-" + items[std::size_t(i)].id)->property("pictureShown").toBool();
        }));
    EXPECT_EQ(screen().item("recent-" + items[4].id)->property("label").toString(), "zuvo-tv.apk");
    // The count given for the folder becomes part of its label; the package above has none and
    // shows its name alone.
    EXPECT_EQ(screen().item("recent-" + items[3].id)->property("label").toString(), "Recipes, 12 files");
    ASSERT_TRUE(waitUntil([&] { return focusedIs("recent-" + items[0].id); }));
    // Four tiles fit the row: the picture is taken at its end, on the package, so that every kind
    // of tile shows.
    for (int i = 0; i < 4; ++i)
        press(Qt::Key_Right);
    auto* focusedTile = screen().item("recent-" + items[4].id);
    ASSERT_TRUE(focusedTile->hasActiveFocus());
    // The growth and the scrolling take several frames. The exact comparison of the scale holds
    // only once the growth has finished.
    ASSERT_TRUE(waitUntil([&] {
        // Grown in its ring, and the row scrolled so that it ends at the row's right margin.
        return focusedTile->scale() == 1.04 && screentest::Screen::boxOf(focusedTile).right() <= 925;
    }));

    // The offline card: a grey icon and a muted name.
    auto* studioCard = screen().item("device-" + studio.self().id);
    const auto inCard = [&](QQuickItem* card, const QString& key) {
        // All cards use the same names for their parts, so a part is looked for among all of that
        // name and taken from the card it lies in.
        for (auto* item : screen().findAll(key))
            if (card->isAncestorOf(item)) return item;
        return static_cast<QQuickItem*>(nullptr);
    };
    EXPECT_EQ(inCard(studioCard, "deviceCardIcon")->property("color").value<QColor>(), QColor("#747B9E"));
    EXPECT_EQ(inCard(studioCard, "deviceCardName")->property("color").value<QColor>(), QColor("#B9C0E6"));
    EXPECT_EQ(inCard(studioCard, "deviceCardState")->property("text").toString(), "Mac, Offline");
    auto* pocketCard = screen().item("device-" + pocket.self().id);
    EXPECT_EQ(inCard(pocketCard, "deviceCardIcon")->property("color").value<QColor>(), QColor("#F5F7FC"));
    EXPECT_EQ(inCard(pocketCard, "deviceCardState")->property("text").toString(), "Phone, Ready");
    // The spoken label adds the device's name and writes the kind in lower case, unlike the line
    // shown on the card.
    EXPECT_EQ(pocketCard->property("semanticLabel").toString(), pocket.self().name + ", phone, Ready");
    // The ready device's dot is cyan, the offline one's grey.
    EXPECT_EQ(inCard(pocketCard, "deviceCardDot")->property("dotColor").value<QColor>(), QColor("#00D8FF"));
    EXPECT_NE(inCard(studioCard, "deviceCardDot")->property("dotColor").value<QColor>(), QColor("#00D8FF"));

    // Comes last, when the focus, the scrolling and both photos have settled, because it works on
    // the screen as it stands.
    screentest::checkScreen(screen(), "tv-home",
                            {"homeName", "statusText", "deviceCardName", "deviceCardState", "recentTitle",
                             "holdHint", "recentLabel", "settingsLabel"});
}

} // namespace
} // namespace zuvo
