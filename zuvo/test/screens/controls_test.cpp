// The basic controls on screen: the gradient button in each of its states, the progress bar, the
// state dots, the path chip, the empty state's action and the confirmation dialog's answers.

#include <QTest>

#include <gtest/gtest.h>

#include "zuvo/testsupport/screen.h"

namespace zuvo {
namespace {

using screentest::Screen;
using screentest::Theme;
using test::waitUntil;

// Loads small QML scenes into a Screen and checks the controls from three sides: properties of
// items found by object name, clicks and keys that change a value on the scene, and pixels of the
// picture taken. In the first test the order matters, because the press counter adds up from the
// mouse to the keyboard and the picture has to be taken while one button still has the focus. The
// other tests work without a picture, on the tv theme's sizes and on the answers a dialog gives.
// kBackground is the colour that a dot without a glow must leave beside it.
const QColor kBackground("#0B1230");

// The bar values 1.7 and -0.2 lie outside 0 to 1 on purpose, to show how the bar draws its two
// limits. The button named disabled is so only because it has no pressAction. The busy one does
// have a callback, with a counter of its own, so a click that got through would show.
const QByteArray kControls = R"(
import QtQuick
import Zuvo.Widgets
Item {
    id: root
    property int pressed: 0
    property int busyPressed: 0
    Column {
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 12
        GradientButton { objectName: "plain"; label: "Send"; pressAction: function() { root.pressed++ } }
        GradientButton { objectName: "withIcon"; label: "Pair a device"; icon: "add"; pressAction: function() {} }
        GradientButton { objectName: "focusMe"; label: "Focused"; pressAction: function() { root.pressed++ } }
        GradientButton { objectName: "busy"; label: "Sending"; busy: true; pressAction: function() { root.busyPressed++ } }
        GradientButton { objectName: "disabled"; label: "Disabled" }
        GradientButton { objectName: "expanded"; label: "Expanded"; expand: true; pressAction: function() {} }
        BrandProgressBar { objectName: "full"; width: parent.width; value: 1.7 }
        BrandProgressBar { objectName: "empty"; width: parent.width; value: -0.2 }
        BrandProgressBar { objectName: "half"; width: parent.width; value: 0.5 }
        Row {
            spacing: 24
            height: 24
            StateDot { objectName: "dotReady"; state: "ready"; anchors.verticalCenter: parent.verticalCenter; size: 12 }
            StateDot { objectName: "dotAsleep"; state: "asleep"; anchors.verticalCenter: parent.verticalCenter; size: 12 }
            StateDot { objectName: "dotOffline"; state: "offline"; anchors.verticalCenter: parent.verticalCenter; size: 12 }
        }
        Row {
            spacing: 8
            PathChip { objectName: "chipRelay"; path: "relay" }
            PathChip { objectName: "chipLan"; path: "lan" }
            PathChip { objectName: "chipP2p"; path: "p2p" }
        }
    }
}
)";

// Every button's label has the same object name, so the right one is found by its ancestor. The
// result is null if the button has no such label.
QQuickItem* labelOf(Screen& screen, QQuickItem* button) {
    for (auto* label : screen.findAll("gradientButtonLabel"))
        if (button->isAncestorOf(label)) return label;
    return nullptr;
}

TEST(ControlsTest, GradientButtonStatesBarsDotsAndChips) {
    Screen screen({380, 620});
    auto* root = screen.load(kControls, {}, Theme::phone);
    ASSERT_TRUE(root);

    // Busy with a callback: full opacity, spinner shown, clicks ignored.
    auto* busy = screen.item("busy");
    EXPECT_EQ(busy->opacity(), 1.0);
    for (auto* spinner : screen.findAll("gradientButtonSpinner"))
        if (busy->isAncestorOf(spinner)) {
            EXPECT_TRUE(spinner->isVisible());
        }
    screen.click(busy);
    EXPECT_EQ(root->property("busyPressed").toInt(), 0);
    // Without a callback: 0.45 opacity, nothing to call.
    auto* disabled = screen.item("disabled");
    EXPECT_DOUBLE_EQ(disabled->opacity(), 0.45);
    // There is no counter for this click. Had it reached the plain or the focused button, the
    // count of 1 expected further down would be higher.
    screen.click(disabled);
    // Without an icon and not busy the label starts where the content starts: 20 from the body's edge
    // (2 more for the ring); with an icon it starts after the icon and its gap.
    auto* plain = screen.item("plain");
    EXPECT_DOUBLE_EQ(labelOf(screen, plain)->mapToItem(plain, QPointF(0, 0)).x(), 22);
    auto* withIcon = screen.item("withIcon");
    // The sum is 54: the same 22 as without an icon, then 22 for the icon and 10 for the gap. The
    // label's origin is mapped into the button, so the button's place in the column has no part in
    // it.
    EXPECT_DOUBLE_EQ(labelOf(screen, withIcon)->mapToItem(withIcon, QPointF(0, 0)).x(), 22 + 22 + 10);
    // The 4 taken off is the 2-pixel ring margin above and below, so the limit of 48 applies to
    // the body alone.
    for (const char* key : {"plain", "busy", "disabled"})
        EXPECT_GE(screen.item(key)->height() - 4, 48) << key;
    screen.click(plain);
    EXPECT_EQ(root->property("pressed").toInt(), 1);

    // Keyboard focus: 1.04 and the gradient ring; Return, Enter and Space press it.
    auto* focused = screen.item("focusMe");
    screen.focus("focusMe");
    // Waits for the final scale, since the ring's box and the picture below would otherwise come
    // from a button still growing.
    ASSERT_TRUE(waitUntil([&] { return focused->scale() == 1.04; }));
    for (auto key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space})
        screen.key(key);
    // One press from the click on the plain button and one from each of the three keys, as both
    // buttons raise the same counter.
    EXPECT_EQ(root->property("pressed").toInt(), 4);

    const QImage image = screentest::checkScreen(screen, "controls", {"gradientButtonLabel", "pathChipText"});
    const QRect ring = Screen::boxOf(focused);
    // The 2-pixel frame on the left holds the gradient's violet end, the right its cyan end.
    EXPECT_TRUE(
        screentest::holds(image, QRect(ring.left(), ring.center().y() - 4, 3, 8), QColor("#9B3DFF"), 12));
    // QRect::right() is the last column inside the box, so starting at right() - 2 with a width of
    // 3 covers exactly the last three columns: for a right() of 109 these are 107 to 109.
    EXPECT_TRUE(screentest::holds(image, QRect(ring.right() - 2, ring.center().y() - 4, 3, 8),
                                  QColor("#00D8FF"), 40));
    const QRect plainRing = Screen::boxOf(plain);
    // The counterpart without focus. The strip is only 2 pixels wide, the width of the ring
    // margin, because a third column would already touch the button's own body.
    EXPECT_FALSE(screentest::holds(image, QRect(plainRing.left(), plainRing.center().y() - 4, 2, 8),
                                   QColor("#9B3DFF"), 12));

    // Bars: 1.7 fills to the right end; -0.2 leaves only the track.
    const QRect full = Screen::boxOf(screen.item("full"));
    // Both checks are needed: the first shows that no track is left at the right end, the second
    // that the gradient's cyan end is there and not some other colour.
    EXPECT_FALSE(
        screentest::holds(image, QRect(full.right() - 4, full.center().y(), 3, 1), QColor("#1C2552"), 6));
    EXPECT_TRUE(
        screentest::holds(image, QRect(full.right() - 4, full.center().y(), 3, 1), QColor("#00D8FF"), 40));
    const QRect empty = Screen::boxOf(screen.item("empty"));
    EXPECT_TRUE(
        screentest::holds(image, QRect(empty.left() + 4, empty.center().y(), 1, 1), QColor("#1C2552"), 4));
    // Leaves out 4 pixels at each end, so a bar 348 wide is checked over 340. A false result means
    // that every pixel in between has the track's colour.
    EXPECT_FALSE(screentest::holdsOtherThan(
        image, QRect(empty.left() + 4, empty.center().y(), empty.width() - 8, 1), QColor("#1C2552"), 4));

    // Dots: colours, and a glow outside the ready dot only.
    const std::vector<std::tuple<const char*, QColor, bool>> dots = {
        {"dotReady", QColor("#00D8FF"), true},
        {"dotAsleep", QColor("#6A7BFF"), false},
        {"dotOffline", QColor("#747B9E"), false}};
    for (const auto& [key, colour, glows] : dots) {
        const QRect box = Screen::boxOf(screen.item(key));
        EXPECT_TRUE(screentest::near(image.pixelColor(box.center()), colour, 3)) << key;
        // Starts just past the box and is 6 pixels long: with a right() of 27 it covers columns 29
        // to 34. The row's spacing of 24 keeps it clear of the next dot, so a colour found here
        // belongs to this one.
        const QRect outside(box.right() + 2, box.center().y(), 6, 1);
        EXPECT_EQ(screentest::holdsOtherThan(image, outside, kBackground, 3), glows) << key;
    }

    // Chips.
    for (const auto& [key, word] : std::vector<std::pair<const char*, QString>>{
             {"chipRelay", "Via relay"}, {"chipLan", "Direct"}, {"chipP2p", "Direct"}}) {
        auto* chip = screen.item(key);
        for (auto* text : screen.findAll("pathChipText"))
            if (chip->isAncestorOf(text)) {
                EXPECT_EQ(text->property("text").toString(), word) << key;
            }
    }
}

TEST(ControlsTest, ButtonsOnTheTvThemeAndTheEmptyStatesAction) {
    Screen screen({960, 540});
    auto* root = screen.load(R"(
import QtQuick
import Zuvo.Widgets
Item {
    property int acted: 0
    GradientButton { objectName: "tvButton"; label: "Go"; pressAction: function() {} }
    EmptyState { objectName: "noAction"; message: "Nothing here"; action: function() { parent.acted++ } }
}
)",
                             {}, Theme::tv);
    ASSERT_TRUE(root);
    // The tv theme asks for a taller body, 72 where the phone theme has 48, measured without the
    // ring margin in the same way.
    EXPECT_GE(screen.item("tvButton")->height() - 4, 72);
    EXPECT_EQ(screen.item("tvButton")->property("radius").toDouble(), 18);
    // A callback without a label makes no button.
    EXPECT_FALSE(screen.item("emptyStateAction")->isVisible());

    auto* withAction = screen.loadUnder(screen.container(), R"(
import QtQuick
import Zuvo.Widgets
EmptyState { property int acted: 0; message: "Pair a device"; actionLabel: "Show code"; action: function() { acted++ } }
)");
    ASSERT_TRUE(withAction);
    QQuickItem* button = nullptr;
    // The first empty state is still on the screen with its hidden button, so the search keeps
    // only the one inside the state just loaded.
    for (auto* b : screen.findAll("emptyStateAction"))
        if (withAction->isAncestorOf(b)) button = b;
    ASSERT_TRUE(button);
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->width(), withAction->width() - 2 * 24 * 2);
    screen.click(button);
    EXPECT_EQ(withAction->property("acted").toInt(), 1);
}

TEST(ControlsTest, TheConfirmationDialogAnswersOncePerOpening) {
    Screen screen({380, 560});
    auto* root = screen.load(R"(
import QtQuick
import Zuvo.Widgets
Item {
    property var answers: []
    ZuvoConfirmDialog {
        objectName: "dialog"
        title: "Delete link?"
        bodyText: "Nobody can open it afterwards."
        confirmLabel: "Delete"
        onAnswered: (confirmed) => { answers = answers.concat([confirmed]) }
    }
}
)",
                             {}, Theme::phone);
    ASSERT_TRUE(root);
    // Taken as a plain QObject, since the test needs no more of it than its open method and its
    // opened property.
    auto* dialog = root->findChild<QObject*>("dialog");
    ASSERT_TRUE(dialog);
    // Reads the property anew on each call, so the waits below see the list grow.
    const auto answers = [&] { return root->property("answers").toList(); };
    // A click must not come before the dialog is open, so the helper waits for that. It uses
    // EXPECT_TRUE because a failed ASSERT_TRUE would leave only the lambda and not the test.
    const auto openDialog = [&] {
        QMetaObject::invokeMethod(dialog, "open");
        EXPECT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    };

    openDialog();
    screen.click("confirmAccept");
    // The list is never cleared, so its size counts the answers of all openings so far and has to
    // grow by one each time.
    ASSERT_TRUE(waitUntil([&] { return answers().size() == 1; }));
    EXPECT_EQ(answers().at(0), true);

    openDialog();
    screen.click("confirmCancel");
    ASSERT_TRUE(waitUntil([&] { return answers().size() == 2; }));
    EXPECT_EQ(answers().at(1), false);

    // Closed another way: Escape.
    openDialog();
    // Key presses go to the item with the focus, so the focus is put inside the dialog before
    // Escape is sent.
    screen.focus("confirmCancel");
    screen.key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return answers().size() == 3; }));
    EXPECT_EQ(answers().at(2), false);
    // The wait above ends the moment the third answer arrives. This pause gives a second answer to
    // the same closing time to show up before the size is checked again.
    test::spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(answers().size(), 3);
}

} // namespace
} // namespace zuvo
