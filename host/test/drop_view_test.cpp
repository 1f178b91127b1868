// The main window in-process (offscreen): file drags reach the application side as positions, exits and
// drops; other drags, clicks and wheel turns reach the screens; the window's background and its picture
// with the application's root.

#include <QDir>
#include <QDropEvent>
#include <QMimeData>
#include <QQmlComponent>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include "host/app_delegate.h"
#include "host/desktop_operations.h"
#include "host/file_drag.h"
#include "host/main_window.h"
#include "host/test/host_process.h"
#include "host/testsupport/scripted_app.h"
#include "host/window_drop_view.h"
#include "zuvo/main/main.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {
namespace {

using host::MainWindow;

// Builds the argument map that drag calls are compared with. Both values are doubles, so at(10,
// 20) holds 10.0 under "x" and 20.0 under "y".
QVariantMap at(double x, double y) {
    return {{"x", x}, {"y", y}};
}

// Puts the paths in as file URLs, in the order given. The caller owns the data and must keep it
// alive while it delivers events, since a drop event holds only a pointer to it.
std::unique_ptr<QMimeData> files(const QStringList& paths) {
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const auto& p : paths)
        urls << QUrl::fromLocalFile(p);
    data->setUrls(urls);
    return data;
}

// Carries text and no URLs, so even text that looks like a path names no file.
std::unique_ptr<QMimeData> text(const QString& t) {
    auto data = std::make_unique<QMimeData>();
    data->setText(t);
    return data;
}

// The members depend on each other in the order they are declared: the operations point at the
// window, the delegate takes the operations and the window's channel, and the scripted application
// takes the window's other channel. Destruction runs in reverse, so the window goes last. Keep
// that order when adding members.
struct WindowFixture : ::testing::Test {
    MainWindow window;
    host::DesktopOperations ops{&window};
    host::AppDelegate delegate{ops, window.channel()};
    ScriptedApp app{window.appChannel()};

    WindowFixture() {
        window.dropView().setDelegate(&delegate);
        // A close request ends up in the delegate's hideWindow(), the counterpart of the
        // showWindow() that the tests call.
        window.setOnCloseRequest([this] { delegate.hideWindow(); });
        delegate.installHandler();
    }

    // Delivers one drag event to the window as the platform would; whether it was accepted.
    bool drag(QEvent::Type type, QPoint point, const QMimeData* data) {
        // A leave event has neither position nor data, so `point` and `data` are not used here and
        // callers pass empty ones. A new QEvent counts as accepted, so true means that no handler
        // ignored it.
        if (type == QEvent::DragLeave) {
            QDragLeaveEvent leave;
            QCoreApplication::sendEvent(&window.view(), &leave);
            return leave.isAccepted();
        }
        if (type == QEvent::Drop) {
            QDropEvent drop(QPointF(point), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton,
                            Qt::NoModifier);
            // Starts from not accepted, so that true can only come from code that took the drop.
            drop.ignore();
            QCoreApplication::sendEvent(&window.view(), &drop);
            return drop.isAccepted();
        }
        // QDragEnterEvent derives from QDragMoveEvent, so one pointer serves both and the delivery
        // below is shared.
        std::unique_ptr<QDragMoveEvent> event;
        if (type == QEvent::DragEnter)
            event = std::make_unique<QDragEnterEvent>(point, Qt::CopyAction | Qt::MoveAction, data,
                                                      Qt::LeftButton, Qt::NoModifier);
        else
            event = std::make_unique<QDragMoveEvent>(point, Qt::CopyAction | Qt::MoveAction, data,
                                                     Qt::LeftButton, Qt::NoModifier);
        event->ignore();
        QCoreApplication::sendEvent(&window.view(), event.get());
        // Copy and move are both offered, so acceptance alone is not enough: a receiver that
        // accepted with the move action would give false here.
        return event->isAccepted() && event->dropAction() == Qt::CopyAction;
    }

    // Call this before looking at what reached `app`. The second round runs what handlers of the
    // first round have queued.
    void settle() {
        drainEvents();
        drainEvents();
    }
};

using WindowDropView = WindowFixture;

// Entering and moving arrive as the same dragUpdate call, so one enter and two moves make three
// updates, and the leave makes the one dragExit after them.
TEST_F(WindowDropView, AFileDragReportsWhereItIsAndWhenItLeaves) {
    const auto data = files({"/d/a.txt"});
    EXPECT_TRUE(drag(QEvent::DragEnter, {10, 20}, data.get()));
    EXPECT_TRUE(drag(QEvent::DragMove, {30, 45}, data.get()));
    EXPECT_TRUE(drag(QEvent::DragMove, {31, 46}, data.get()));
    EXPECT_TRUE(drag(QEvent::DragLeave, {}, nullptr));
    settle();
    EXPECT_EQ(app.methods(), QStringList({mac_method::dragUpdate, mac_method::dragUpdate,
                                          mac_method::dragUpdate, mac_method::dragExit}));
    EXPECT_EQ(app.calls()[0].arguments, QVariant(at(10, 20)));
    // QVariant equality lets an int 10 match a double 10.0, so the comparison above would not
    // notice a changed number type. This line does.
    EXPECT_EQ(app.calls()[0].arguments.toMap()["x"].typeId(), QMetaType::Double);
    EXPECT_EQ(app.calls()[2].arguments, QVariant(at(31, 46)));
}

// The paths are given with b.png before a.txt, so a list sorted on the way would fail the
// comparison. The drop reports its own position, (120, 210), and not the (100, 200) of the enter
// before it.
TEST_F(WindowDropView, DroppingFilesSendsThemInOrderThenShowsTheWindow) {
    const auto data = files({"/d/b.png", "/d/a.txt"});
    drag(QEvent::DragEnter, {100, 200}, data.get());
    EXPECT_TRUE(drag(QEvent::Drop, {120, 210}, data.get()));
    settle();
    EXPECT_EQ(app.methods(),
              QStringList({mac_method::dragUpdate, mac_method::drop, mac_method::windowShown}));
    QVariantMap expected = at(120, 210);
    expected["paths"] = QVariantList{"/d/b.png", "/d/a.txt"};
    EXPECT_EQ(app.callsOf(mac_method::drop)[0].arguments, QVariant(expected));
    EXPECT_TRUE(window.view().isVisible());
}

TEST_F(WindowDropView, DragsWithoutLocalFilesPassToTheScreens) {
    // The text contains a path on purpose: a path within plain text must not count as a dragged
    // file.
    const auto words = text("hello /d/a.txt");
    auto web = std::make_unique<QMimeData>();
    // This one does have a URL, but not a file URL, so it covers a different case from the text.
    web->setUrls({QUrl("https://example.invalid/a.txt")});
    for (const QMimeData* data : {words.get(), web.get()}) {
        EXPECT_FALSE(drag(QEvent::DragEnter, {10, 20}, data));
        EXPECT_FALSE(drag(QEvent::DragMove, {11, 21}, data));
        EXPECT_FALSE(drag(QEvent::Drop, {11, 21}, data));
    }
    settle();
    // Not even a dragUpdate or dragExit may reach the application for these drags.
    EXPECT_TRUE(app.calls().empty());
    EXPECT_TRUE(host::FileDrag::paths(words.get()).isEmpty());
}

TEST_F(WindowDropView, ClicksAndWheelTurnsReachTheScreens) {
    window.view().setSource(QUrl("data:text/plain,"));
    QQmlComponent component(window.view().engine());
    component.setData("import QtQuick\n"
                      "Rectangle { color: 'transparent'; property int clicks: 0; property int wheels: 0\n"
                      "  MouseArea { anchors.fill: parent; onClicked: parent.clicks++;"
                      "              onWheel: (wheel) => parent.wheels++ } }\n",
                      QUrl());
    std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_TRUE(item) << component.errorString().toStdString();
    // The parent item makes it part of the window's scene, while `item` still owns it: it is
    // destroyed at the end of the test, before the fixture's window.
    item->setParentItem(window.view().contentItem());
    item->setSize(QSizeF(MainWindow::kWidth, MainWindow::kHeight));
    delegate.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window.view()));

    QTest::mouseClick(&window.view(), Qt::LeftButton, {}, QPoint(50, 60));
    // The wheel event is built by hand and sent straight to the window. An angle delta of 120 is
    // one notch of a usual mouse wheel, hence one expected turn.
    QWheelEvent wheel(QPointF(50, 60), window.view().mapToGlobal(QPointF(50, 60)), {}, QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&window.view(), &wheel);
    EXPECT_EQ(item->property("clicks").toInt(), 1);
    EXPECT_EQ(item->property("wheels").toInt(), 1);
    settle();
    // The click and the wheel turn add no calls; showing the window is all that the application
    // hears of.
    EXPECT_EQ(app.methods(), QStringList({mac_method::windowShown}));
}

TEST_F(WindowDropView, TheWindowIsFixedAndDarkWhereNothingIsDrawn) {
    const QQuickView& view = window.view();
    EXPECT_EQ(view.size(), QSize(380, 560));
    // Equal minimum and maximum sizes are what keep the window from being resized.
    EXPECT_EQ(view.minimumSize(), view.maximumSize());
    EXPECT_TRUE(view.flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(view.flags().testFlag(Qt::WindowStaysOnTopHint));
    // Window types share bits with one another, so the type is masked out and compared whole,
    // where testFlag() would do for the single hints above.
    EXPECT_EQ(view.flags() & Qt::WindowType_Mask, Qt::Tool);
    delegate.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window.view()));
    const QImage picture = window.view().grabWindow();
    ASSERT_FALSE(picture.isNull());
    // The two points lie near opposite corners of the 380 by 560 picture, at the top left and the
    // bottom right.
    EXPECT_EQ(picture.pixelColor(5, 5), QColor("#0B1230"));
    EXPECT_EQ(picture.pixelColor(370, 550), QColor("#0B1230"));
    // The window system's close request only hides it.
    QCloseEvent close;
    QCoreApplication::sendEvent(&window.view(), &close);
    // An accepted close event would let the window close. It has to come back ignored, with the
    // hiding done by the fixture's callback and reported as windowHidden.
    EXPECT_FALSE(close.isAccepted());
    settle();
    EXPECT_FALSE(window.view().isVisible());
    EXPECT_EQ(app.methods(), QStringList({mac_method::windowShown, mac_method::windowHidden}));
}

// The window with the application library's own start-up in it, saved to be looked at.
TEST_F(WindowDropView, ScreenshotWithTheApplication) {
    TestHome home;
    // Set before the application starts, and pointing at this machine, so that the start-up is
    // given no outside relay.
    qputenv("ZUVO_RELAY", "ws://127.0.0.1:9");
    MainOptions application;
    application.root = {QStringLiteral("Zuvo.Mac"), QStringLiteral("MacAppRoot")};
    spawn(zuvo::main(window.view(), application), "application");
    delegate.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window.view()));
    // The root object appears only some time after the start, so the test waits for it; a picture
    // taken earlier would lack the application's root.
    ASSERT_TRUE(waitUntil([&] { return window.view().rootObject() != nullptr; }, std::chrono::seconds(30)));
    drainEvents();
    const QImage picture = window.view().grabWindow();
    ASSERT_EQ(picture.size(), QSize(380, 560));
    EXPECT_TRUE(saveScreenshot(picture, "host-window.png"));
    qunsetenv("ZUVO_RELAY");
}

} // namespace
} // namespace zuvo::test
