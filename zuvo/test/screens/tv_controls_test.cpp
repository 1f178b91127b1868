// The TV's controls: the press-and-hold detector and the toasts as plain objects, then the card,
// the button, the focus keeper and the toast layer on the TV's canvas, driven by keys.

#include <QKeyEvent>
#include <QQuickWindow>
#include <QTest>

#include <QThread>

#include <gtest/gtest.h>

#include "zuvo/testsupport/screen.h"
#include "zuvo/ui/tv/focus_keeper.h"
#include "zuvo/ui/tv/keys.h"
#include "zuvo/ui/tv/notices.h"
#include "zuvo/ui/tv/select_hold.h"
#include "zuvo/ui/tv/toasts.h"
#include "zuvo/ui/widgets/timing.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::Screen;
using screentest::Theme;
using test::waitUntil;

using screentest::kTvSize;

using screentest::Timings;

// --- SelectHold

enum class Step {
    // The six key steps become calls to handlePress or handleRelease. Only the auto-repeat flag
    // tells down from repeat and up from upRepeat.
    down,
    repeat,
    up,
    // X11's release half of an auto-repeat pair.
    upRepeat,
    menu,
    menuUp,
    // Waits for the hold time to pass.
    wait,
    // The loop is busy for longer than the hold time: its timer has not run.
    busy,
    // The focus leaves the control.
    focusLost,
};

// A row gives the totals of both signals once its last step is done. The totals do not say which
// step fired a signal; only the wait step insists on a hold of its own.
struct HoldCase {
    const char* name;
    std::vector<Step> steps;
    int taps;
    int holds;
};

// Each row runs on a detector of its own, so no press carries over between rows. In the last row,
// down and repeat give the one hold, the first up adds nothing, and the second down and up give
// the one tap: 1 and 1.
TEST(SelectHoldTest, KeySequencesOnAFocusedCard) {
    const HoldCase cases[] = {
        {"released before the hold taps once, on the release", {Step::down, Step::up}, 1, 0},
        {"held holds once at the hold time; repeats and the release do nothing",
         {Step::down, Step::wait, Step::repeat, Step::repeat, Step::up},
         0,
         1},
        {"the first repeat holds at once", {Step::down, Step::repeat, Step::repeat, Step::up}, 0, 1},
        {"the menu key holds on key-down without a tap", {Step::menu, Step::menuUp}, 0, 1},
        {"the menu key during a press ends it without a tap",
         {Step::down, Step::menu, Step::menuUp, Step::up},
         0,
         1},
        {"focus moving away cancels and the release does not tap",
         {Step::down, Step::focusLost, Step::up},
         0,
         0},
        {"an auto-repeat release is not a key-up",
         {Step::down, Step::upRepeat, Step::repeat, Step::upRepeat, Step::up},
         0,
         1},
        {"a short press with a stray auto-repeat release still taps",
         {Step::down, Step::upRepeat, Step::up},
         1,
         0},
        {"a release without its press does nothing", {Step::up}, 0, 0},
        {"a release after the hold time holds, even before the timer has run",
         {Step::down, Step::busy, Step::up},
         0,
         1},
        {"a new press after a hold taps again",
         {Step::down, Step::repeat, Step::up, Step::down, Step::up},
         1,
         1},
    };
    Timings timings;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Picks the hold time for the row. At 30 ms the timer can fire during wait, and the 60 ms
        // sleep of busy overruns it. At an hour a slow machine cannot turn a tap into a hold.
        const bool waits = std::find(c.steps.begin(), c.steps.end(), Step::wait) != c.steps.end() ||
                           std::find(c.steps.begin(), c.steps.end(), Step::busy) != c.steps.end();
        // Long enough never to pass by itself, unless the case waits for it.
        uiTiming().selectHold = waits ? 30ms : 1h;
        // Made after the hold time is set, so it makes no difference whether the time is read here
        // or at the press.
        SelectHold hold;
        int taps = 0;
        int holds = 0;
        // Both lambdas run inside the emit, on this thread, so a signal sent during handlePress or
        // handleRelease is counted before that call returns.
        QObject::connect(&hold, &SelectHold::tap, [&] { ++taps; });
        QObject::connect(&hold, &SelectHold::hold, [&] { ++holds; });
        for (const Step step : c.steps) {
            switch (step) {
            case Step::down:
                EXPECT_TRUE(hold.handlePress(Qt::Key_Return, false));
                break;
            case Step::repeat:
                EXPECT_TRUE(hold.handlePress(Qt::Key_Return, true));
                break;
            case Step::up:
                // True means the key was taken, not that anything fired: the row with a lone
                // release also expects true here, with no tap and no hold.
                EXPECT_TRUE(hold.handleRelease(Qt::Key_Return, false));
                break;
            case Step::upRepeat:
                EXPECT_TRUE(hold.handleRelease(Qt::Key_Return, true));
                break;
            case Step::menu:
                EXPECT_TRUE(hold.handlePress(Qt::Key_Menu, false));
                break;
            case Step::menuUp:
                EXPECT_TRUE(hold.handleRelease(Qt::Key_Menu, false));
                break;
            case Step::wait: {
                // The count is taken first so that the step waits for one more hold and cannot
                // pass on one that came earlier in the row.
                const int before = holds;
                EXPECT_TRUE(waitUntil([&] { return holds > before; }));
                break;
            }
            case Step::busy:
                // Sleeping blocks the event loop, so no timer can fire meanwhile. With 60 ms gone
                // against a hold time of 30 ms, the release that follows has to find out for
                // itself that the time has passed.
                QThread::msleep(60);
                break;
            case Step::focusLost:
                // No item is involved here, so the loss of focus is told to the detector by hand.
                // CardsTapAndHoldByKeys goes through a real focus change.
                hold.cancel();
                break;
            }
        }
        EXPECT_EQ(taps, c.taps);
        EXPECT_EQ(holds, c.holds);
        // Every row ends with a release, so a press still pending here would leak into whatever
        // key comes next.
        EXPECT_FALSE(hold.down());
    }
}

TEST(SelectHoldTest, SelectKeysAndOthers) {
    for (const int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_Select})
        EXPECT_TRUE(isSelectKey(key)) << key;
    // The menu key is in this list although SelectHold takes it: it holds but never taps, so it
    // does not count as a select key.
    for (const int key : {Qt::Key_Menu, Qt::Key_Left, Qt::Key_Escape, Qt::Key_A, Qt::Key_MediaPlay})
        EXPECT_FALSE(isSelectKey(key)) << key;

    // Other keys pass through the detector untouched.
    SelectHold hold;
    // False tells the caller that the key was not taken, so arrows stay free to move the focus.
    // They must not start a press either, which down() shows below.
    EXPECT_FALSE(hold.handlePress(Qt::Key_Left, false));
    EXPECT_FALSE(hold.handleRelease(Qt::Key_Down, false));
    EXPECT_FALSE(hold.down());

    // handleTvKey: key-downs and repeats of the remote's keys reach the handler, which decides.
    std::vector<TvKey> seen;
    // Records each key it is given and refuses only left. That separates being asked from
    // accepting: left ends up in seen although handleTvKey returns false for it.
    const auto take = [&](TvKey key) {
        seen.push_back(key);
        return key != TvKey::left;
    };
    EXPECT_TRUE(handleTvKey(QKeyEvent(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier), take));
    EXPECT_FALSE(handleTvKey(QKeyEvent(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier), take));
    // The last constructor argument marks an auto-repeat. It reaches the handler just as a first
    // key-down does.
    EXPECT_TRUE(handleTvKey(QKeyEvent(QEvent::KeyPress, Qt::Key_MediaPlay, Qt::NoModifier, {}, true), take));
    // A release, and next a letter, give false without the handler being asked. That is why seen
    // holds three keys after five events.
    EXPECT_FALSE(handleTvKey(QKeyEvent(QEvent::KeyRelease, Qt::Key_Right, Qt::NoModifier), take));
    EXPECT_FALSE(handleTvKey(QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier), take));
    EXPECT_EQ(seen, (std::vector<TvKey>{TvKey::right, TvKey::left, TvKey::play}));
}

// --- Toasts

struct ToastsTest : ::testing::Test {
    Timings timings;
    // Both streams are declared before the toasts. Members are destroyed in reverse order, so the
    // model that listens to them goes first.
    AsyncStream<ZuvoNotice> controllerNotices;
    AsyncStream<ZuvoNotice> tvNotices;
    // Held by pointer so that a test can end the layer early with reset() while the streams live
    // on.
    std::unique_ptr<TvToastsModel> toasts = std::make_unique<TvToastsModel>();
    // Every notice the layer put on screen.
    QStringList shown;

    void SetUp() override {
        toasts->followControllerNotices(controllerNotices);
        toasts->followTvNotices(tvNotices);
        // The text is noted only while a toast is showing, so a toast that goes away adds no
        // entry. A second change signal for the same toast would add its text twice and fail the
        // exact lists below.
        QObject::connect(toasts.get(), &TvToastsModel::changed, [this] {
            if (toasts->shown()) shown << toasts->text();
        });
    }
};

// Four notices go in and three come out. The controller's stream is filtered down to errors, while
// the TV's own stream also lets plain notices through.
TEST_F(ToastsTest, ControllerErrorsOnlyAndEveryTvNotice) {
    controllerNotices.add({"Sent to den pc", false});
    controllerNotices.add({"Could not send", true});
    tvNotices.add({"Saved to Downloads", false});
    tvNotices.add({"Cannot open this file", true});
    ASSERT_TRUE(waitUntil([&] { return shown.size() == 3; }));
    EXPECT_EQ(shown, QStringList({"Could not send", "Saved to Downloads", "Cannot open this file"}));
    // The flag belongs to the notice now on screen. The last one is an error and follows a plain
    // one, so the flag has to be set anew for each notice.
    EXPECT_TRUE(toasts->error());
}

TEST_F(ToastsTest, ANewerNoticeReplacesTheOldAndGetsItsFullTime) {
    // Ten seconds is long enough that the first notice cannot run out by itself before the second
    // replaces it.
    uiTiming().tvNotice = 10s;
    controllerNotices.add({"First failure", true});
    ASSERT_TRUE(waitUntil([&] { return toasts->shown(); }));
    // Some of the first one's time passes before the second arrives.
    ASSERT_TRUE(waitUntil([&] { return toasts->remaining() < 9500ms; }));
    controllerNotices.add({"Second failure", true});
    ASSERT_TRUE(waitUntil([&] { return toasts->text() == "Second failure"; }));
    // The first notice had already dropped below 9500 ms. More than 9700 ms can therefore only
    // come from a fresh 10 s, with 300 ms to spare for a slow machine.
    EXPECT_GT(toasts->remaining(), 9700ms);

    // And it goes at the end of its own time.
    uiTiming().tvNotice = 20ms;
    // The short time is set before this notice is added, so it applies to this one, while the
    // second still had most of its ten seconds left. It also shows a notice from one stream
    // replacing one from the other.
    tvNotices.add({"Third", false});
    ASSERT_TRUE(waitUntil([&] { return toasts->text() == "Third"; }));
    ASSERT_TRUE(waitUntil([&] { return !toasts->shown(); }));
    EXPECT_EQ(shown, QStringList({"First failure", "Second failure", "Third"}));
}

TEST_F(ToastsTest, NoticesAfterTheLayerEndedReachNobody) {
    toasts.reset();
    controllerNotices.add({"Late", true});
    tvNotices.add({"Late", false});
    // Gives a delivery that was queued by the two adds its chance to run, so one that still
    // reached the destroyed layer would show up here.
    QCoreApplication::processEvents();
    EXPECT_FALSE(controllerNotices.hasListener());
    EXPECT_FALSE(tvNotices.hasListener());
}

// --- On screen

const QByteArray kControls = R"(
import QtQuick
import Zuvo.Tv
TvBackground {
    id: root
    property int taps: 0
    property int holds: 0
    property int presses: 0
    property int busyPresses: 0
    Row {
        x: 48
        y: 60
        spacing: 24
        TvFocusable {
            objectName: "plainCard"; radius: 24; inset: 16
            tapAction: function() { root.taps++ }
            TvText { text: "Plain" }
        }
        TvFocusable {
            objectName: "holdCard"; radius: 24; inset: 16
            tapAction: function() { root.taps++ }
            holdAction: function() { root.holds++ }
            TvText { text: "Hold" }
        }
        TvFocusable {
            objectName: "otherCard"; radius: 24; inset: 16
            TvText { text: "Other" }
        }
    }
    Row {
        x: 48
        y: 240
        spacing: 24
        TvButton { objectName: "button"; label: "Send"; primary: true; pressAction: function() { root.presses++ } }
        TvButton { objectName: "busyButton"; label: "Sending"; busy: true; pressAction: function() { root.busyPresses++ } }
    }
}
)";

struct TvScreenTest : ::testing::Test {
    Timings timings;
    Screen screen{kTvSize};
    // Set by each test from screen.load. Until then it is null and count() must not be called.
    QQuickItem* root = nullptr;

    // Reads a counter of the loaded QML root by name. An unknown name gives an invalid variant and
    // so 0, which means a misspelled name would still satisfy a check for zero.
    int count(const char* name) { return root->property(name).toInt(); }
    // sendEvent delivers before it returns, so the QML handlers have run by the next line and the
    // counters can be checked without waiting.
    void send(QEvent::Type type, int key, bool autoRepeat = false,
              Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QKeyEvent event(type, key, modifiers, {}, autoRepeat);
        QGuiApplication::sendEvent(screen.window(), &event);
    }
    void press(int key, bool autoRepeat = false) { send(QEvent::KeyPress, key, autoRepeat); }
    void release(int key, bool autoRepeat = false) { send(QEvent::KeyRelease, key, autoRepeat); }
};

TEST_F(TvScreenTest, CardsTapAndHoldByKeys) {
    // An hour keeps the timer out of this test: the holds below come from a repeat or from the
    // menu key.
    uiTiming().selectHold = 1h;
    root = screen.load(kControls, {}, Theme::tv);
    ASSERT_TRUE(root);

    // Without a hold action, select taps at once on key-down; its repeats and release add nothing.
    screen.focus("plainCard");
    press(Qt::Key_Return);
    EXPECT_EQ(count("taps"), 1);
    press(Qt::Key_Return, true);
    release(Qt::Key_Return);
    EXPECT_EQ(count("taps"), 1);
    // The menu key means nothing to it.
    press(Qt::Key_Menu);
    EXPECT_EQ(count("holds"), 0);

    // With one, the tap waits for the release; a repeat holds; the menu key holds at once.
    screen.focus("holdCard");
    press(Qt::Key_Return);
    // Still the one tap from plainCard. The key-down on a card with a hold action must not count
    // before it is known whether it becomes a hold.
    EXPECT_EQ(count("taps"), 1);
    release(Qt::Key_Return);
    EXPECT_EQ(count("taps"), 2);
    press(Qt::Key_Space);
    press(Qt::Key_Space, true);
    EXPECT_EQ(count("holds"), 1);
    // The release and press pair that X11 sends for one auto-repeat. The hold has already fired,
    // so the pair must neither end the press, which would tap, nor hold a second time.
    release(Qt::Key_Space, true);
    press(Qt::Key_Space, true);
    release(Qt::Key_Space);
    EXPECT_EQ(count("holds"), 1);
    EXPECT_EQ(count("taps"), 2);
    press(Qt::Key_Menu);
    release(Qt::Key_Menu);
    EXPECT_EQ(count("holds"), 2);
    EXPECT_EQ(count("taps"), 2);

    // The focus moving away mid-press cancels: neither the card left nor the one reached taps.
    press(Qt::Key_Return);
    screen.item("otherCard")->forceActiveFocus();
    // The card's detector is read before the release is sent, because the focus change itself has
    // to end the press. The release then goes to otherCard and finds nothing pending.
    EXPECT_FALSE(screen.item("holdCard")->property("hold").value<SelectHold*>()->down());
    release(Qt::Key_Return);
    EXPECT_EQ(count("taps"), 2);
    EXPECT_EQ(count("holds"), 2);

    // A pointer tap.
    screen.click("plainCard");
    EXPECT_EQ(count("taps"), 3);
}

TEST_F(TvScreenTest, ButtonsArePressedBySelectKeysUnlessBusy) {
    root = screen.load(kControls, {}, Theme::tv);
    ASSERT_TRUE(root);
    screen.focus("button");
    press(Qt::Key_Return);
    // Enter comes from the number pad and carries the keypad modifier, so the button must not
    // insist on a key without modifiers. No releases are sent: three key-downs alone make three
    // presses.
    send(QEvent::KeyPress, Qt::Key_Enter, false, Qt::KeypadModifier);
    press(Qt::Key_Space);
    EXPECT_EQ(count("presses"), 3);
    // Arrows are not presses.
    press(Qt::Key_Down);
    EXPECT_EQ(count("presses"), 3);
    screen.click("button");
    EXPECT_EQ(count("presses"), 4);

    // Busy: keeps its focus and look, does nothing.
    screen.focus("busyButton");
    press(Qt::Key_Return);
    press(Qt::Key_Space);
    screen.click("busyButton");
    EXPECT_EQ(count("busyPresses"), 0);
    // Busy is not the same as disabled: a disabled item would lose the active focus and leave the
    // remote without a position on the screen.
    EXPECT_TRUE(screen.item("busyButton")->hasActiveFocus());
    EXPECT_TRUE(screen.item("busyButtonFrame")->property("focused").toBool());
    EXPECT_TRUE(screen.item("busyButtonSpinner")->isVisible());
}

// A stand-in for the TV's page stack: one page, on top or not.
struct OnePageStack : TvPageStack {
    // A QPointer becomes null when the item is deleted, so a page that has gone makes pageOf
    // answer null instead of handing out a dangling pointer.
    QPointer<QQuickItem> page;
    bool top = true;
    // isAncestorOf is false for the item itself, so asking for the page of the page gives null;
    // only what lies inside it belongs to it.
    QQuickItem* pageOf(const QQuickItem* item) const override {
        return page && page->isAncestorOf(item) ? page.data() : nullptr;
    }
    // The flag speaks only for the page held here. Any other item counts as on top whatever the
    // flag says.
    bool isTop(const QQuickItem* of) const override { return top || of != page; }
};

// The tiles come from a model, so removing a row destroys its tile together with the focus it
// holds. The preferred control stands after them, which makes tile_a the page's first control when
// ready is false.
const QByteArray kKeeper = R"(
import QtQuick
import Zuvo.Tv
Item {
    id: root
    // Whether the preferred control can be had (a card still to be made cannot).
    property bool ready: true
    function removeAt(index) { items.remove(index) }
    ListModel {
        id: items
        ListElement { name: "a" }
        ListElement { name: "b" }
        ListElement { name: "c" }
    }
    Column {
        Repeater {
            model: items
            TvFocusable { objectName: "tile_" + name; width: 200; height: 80 }
        }
    }
    TvFocusable { id: fallback; objectName: "preferred"; x: 400; width: 200; height: 80 }
    TvFocusKeeper { preferred: function() { return root.ready ? fallback : null } }
}
)";

// The focused tile goes: the preferred control takes the focus after the next frame, or after the
// frame in which it can first be had; one that never comes leaves the focus to the page's first
// control. With another page on top, nothing is focused.
TEST_F(TvScreenTest, TheKeeperRefocusesAfterTheFocusedTileGoes) {
    struct Case {
        const char* what;
        bool top;
        // Frames after the tile went until the preferred control can be had; -1 for never.
        int readyAfter;
        // Null means that nothing may take the focus, and it selects the second branch below.
        const char* focused;
    };
    const Case cases[] = {
        {"its page on top", true, 0, "preferred"},
        {"the preferred control two frames later", true, 2, "preferred"},
        {"no preferred control", true, -1, "tile_a"},
        {"another page on top", false, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OnePageStack stack;
        stack.top = c.top;
        root = screen.load(kKeeper, {}, Theme::tv);
        ASSERT_TRUE(root);
        stack.page = root;
        // Only the rows with 0 start out ready. In the row with 2 the frame counter switches it on
        // later. With -1 it stays off, since a count that rises from 1 never equals -1.
        root->setProperty("ready", c.readyAfter == 0);
        screen.focus("tile_b");
        int frames = 0;
        // Counting starts before the tile is removed, so the first frame after the loss cannot be
        // missed.
        auto counting = QObject::connect(screen.window(), &QQuickWindow::frameSwapped, [&] {
            if (++frames == c.readyAfter) root->setProperty("ready", true);
        });

        // Index 1 is tile_b, which has the focus. Arguments of functions written in QML are passed
        // as QVariant, hence the type in Q_ARG.
        QMetaObject::invokeMethod(root, "removeAt", Q_ARG(QVariant, 1));
        // Nothing is focused at first.
        EXPECT_TRUE(TvFocusKeeper::lost(screen.window()));
        EXPECT_FALSE(screen.item("preferred")->hasActiveFocus());
        if (c.focused) {
            EXPECT_TRUE(waitUntil([&] { return screen.item(c.focused)->hasActiveFocus(); }));
            // The earliest frame at which the focus may have moved: max(1, 0) is 1, max(1, 2) is 2
            // and max(1, -1) is 1. A keeper that acted before any frame was shown would fail here.
            EXPECT_GE(frames, std::max(1, c.readyAfter));
        } else {
            // Frames pass and the focus is left to the page on top.
            const int until = frames + 8;
            ASSERT_TRUE(waitUntil([&] {
                // A scene where nothing changes draws no frames, so each check asks for one.
                // Without this the counter could stand still and the wait would time out.
                screen.window()->update();
                return frames >= until;
            }));
            EXPECT_FALSE(screen.item("preferred")->hasActiveFocus());
            EXPECT_TRUE(TvFocusKeeper::lost(screen.window()));
        }
        // The lambda refers to this round's frames and c, while the window belongs to the
        // fixture's screen. Left connected, it would write to variables that no longer exist.
        QObject::disconnect(counting);
    }
}

// The error notice is posted as soon as the root is complete, so the toast belongs to the picture
// without any key being pressed.
const QByteArray kPicture = R"(
import QtQuick
import Zuvo.Tv
TvBackground {
    TvNotices { id: notices }
    Column {
        x: 48
        y: 120
        spacing: 6
        TvText { objectName: "titleText"; textStyle: Tv.title; text: "Living room" }
        TvText { objectName: "sectionText"; textStyle: Tv.section; text: "Recent" }
        TvText { objectName: "bodyText"; textStyle: Tv.body; text: "Body text" }
        TvText { objectName: "bodyMutedText"; textStyle: Tv.bodyMuted; text: "Muted body" }
        TvText { objectName: "labelText"; textStyle: Tv.label; text: "Label" }
        TvText { objectName: "captionText"; textStyle: Tv.caption; text: "Caption" }
        TvText { objectName: "tabular"; textStyle: Tv.tabular; text: "12:40 · 118 MB" }
    }
    Column {
        x: 440
        y: 150
        spacing: 24
        Row {
            spacing: 20
            TvButton { objectName: "primary"; label: "Open"; primary: true; glow: true; icon: "play_arrow"; pressAction: function() {} }
            TvButton { objectName: "plain"; label: "Later"; pressAction: function() {} }
        }
        TvButton { objectName: "busy"; label: "Saving"; busy: true }
        Row {
            spacing: 20
            // The card's look when focused, beside the button that holds the focus.
            TvFocusable { objectName: "focusedCard"; focused: true; radius: 24; inset: 20; TvText { objectName: "focusedCardText"; text: "Focused card" } }
            TvFocusable { objectName: "card"; radius: 24; inset: 20; TvText { objectName: "cardText"; text: "Card" } }
        }
    }
    TvToasts { anchors.fill: parent; tvNotices: notices }
    Component.onCompleted: notices.post("Could not open the file", true)
}
)";

TEST_F(TvScreenTest, ControlsPicture) {
    // Without a fade the toast gets to full opacity at once, and the picture cannot catch it half
    // transparent.
    uiTiming().toastFade = 0ms;
    root = screen.load(kPicture, {}, Theme::tv);
    ASSERT_TRUE(root);
    screen.focus("primary");
    // The QML gives the toast model no name, so it is found by its type among the root's
    // descendants.
    auto* model = root->findChild<TvToastsModel*>();
    ASSERT_TRUE(model);
    ASSERT_TRUE(waitUntil([&] { return model->shown(); }));
    // find may still give nothing while the toast is being built, so the text is looked for first
    // and the opacity is read only once it is there.
    ASSERT_TRUE(
        waitUntil([&] { return screen.find("tvToastText") && screen.find("tvToast")->opacity() == 1.0; }));
    EXPECT_EQ(screen.item("tabular")->property("font").value<QFont>().family(), "Outfit Tabular");
    auto* primary = screen.item("primaryFrame");
    auto* focusedCard = screen.item("focusedCard");
    // The focus ring's growth and the fills' colour changes have ended.
    ASSERT_TRUE(waitUntil([&] { return primary->scale() == 1.04 && focusedCard->scale() == 1.04; }));
    // The fill's colour changes apart from the scale, so it gets a wait of its own. The pixel
    // check further down expects this same colour.
    ASSERT_TRUE(waitUntil([&] {
        return screen.item("focusedCardFill")->property("color").value<QColor>() == QColor("#1C2552");
    }));

    // The picture is taken only now that toast, scale and colour have settled. The pixel checks
    // that follow read the image returned here.
    const QImage image = screentest::checkScreen(
        screen, "tv-controls",
        {"titleText", "sectionText", "bodyText", "bodyMutedText", "labelText", "captionText", "tabular",
         "primaryLabel", "plainLabel", "busyLabel", "focusedCardText", "cardText", "tvToastText"});
    // Gives the area inside the frame. The sample two pixels in from its left edge is just past
    // the gradient's start, hence the tolerance around the start colour.
    const QRect button = Screen::boxOf(screen.item("primaryFrameFill"));
    // The gradient starts at the primary button's left edge; the ring lies around it.
    EXPECT_TRUE(
        screentest::near(image.pixelColor(button.left() + 2, button.center().y()), QColor("#8246FF"), 12));
    const QRect ring = Screen::boxOf(primary);
    // The strip covers the frame's last three columns and four rows around its middle, from 2
    // above to 1 below. A ring edge that the 1.04 scale puts between two pixels still falls inside
    // it.
    EXPECT_TRUE(screentest::holds(image, QRect(ring.right() - 2, ring.center().y() - 2, 3, 4),
                                  QColor("#00D8FF"), 40));
    // Inside the focused card and the unfocused one.
    const QRect focused = Screen::boxOf(screen.item("focusedCardFill"));
    // Both cards are sampled 8 pixels in from the left edge. Their text starts at the inset of 20,
    // so the sample meets the fill and never a letter.
    const QRect plain = Screen::boxOf(screen.item("cardFill"));
    EXPECT_TRUE(
        screentest::near(image.pixelColor(focused.left() + 8, focused.center().y()), QColor("#1C2552"), 4));
    EXPECT_TRUE(
        screentest::near(image.pixelColor(plain.left() + 8, plain.center().y()), QColor("#141B42"), 4));
    // The error toast's amber mark.
    EXPECT_TRUE(screentest::holds(image, Screen::boxOf(screen.item("tvToastIcon")), QColor("#FFB454"), 12));
}

} // namespace
} // namespace zuvo
