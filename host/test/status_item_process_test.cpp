// The status icon as the user meets it, the host as a process under a private X server with a tray host
// (trayer): the menu a right click or a Control-click opens below the icon, quitting from it, and files
// dragged onto the icon.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "host/test/host_process.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {
namespace {

struct StatusIcon : HostProcessFixture {
    std::unique_ptr<HostProcess> host;
    // The icon's rectangle on the screen.
    QRect icon;

    void SetUp() override {
        HostProcessFixture::SetUp();
        if (IsSkipped()) return;
        if (QStandardPaths::findExecutable("xdotool").isEmpty()) GTEST_SKIP() << "no xdotool";
        // The tray at the top left, so that the menu opens below the icon without meeting the edge.
        if (!x->startTray(XServer::TrayAt::left)) GTEST_SKIP() << "no tray (trayer)";
    }

    // Starts the host and waits until its icon sits in the tray.
    void startHost(const QStringList& arguments) {
        host = running(arguments);
        ASSERT_TRUE(waitUntil([&] {
            icon = visibleWindowRect([](const QRect& r) { return r.width() < 100 && r.height() < 100; });
            return !icon.isEmpty();
        })) << "no tray icon";
    }

    // The rectangle of a visible window of the host that `fits`, or an empty one.
    QRect visibleWindowRect(const std::function<bool(const QRect&)>& fits) {
        const auto ids =
            runTool("xdotool", {"search", "--onlyvisible", "--class", "zuvo-host-test"}, environment);
        if (!ids) return {};
        for (const QString& id : ids->split(u'\n', Qt::SkipEmptyParts)) {
            const QString shape = runTool("xdotool", {"getwindowgeometry", id}, environment).value_or("");
            const auto m =
                QRegularExpression("Position: (-?\\d+),(-?\\d+).*\\n.*Geometry: (\\d+)x(\\d+)").match(shape);
            if (!m.hasMatch()) continue;
            const QRect r(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                          m.captured(4).toInt());
            if (fits(r)) return r;
        }
        return {};
    }

    // The open menu: a visible window of the host that is neither the icon nor the main window.
    QRect menuRect() {
        return visibleWindowRect([&](const QRect& r) { return r != icon && r.size() != QSize(380, 560); });
    }
    QRect waitForMenu() {
        QRect menu;
        waitUntil([&] {
            menu = menuRect();
            return !menu.isEmpty();
        });
        return menu;
    }

    void moveToIcon() {
        xdotool(
            {"mousemove", "--sync", QString::number(icon.center().x()), QString::number(icon.center().y())});
    }
    bool windowVisible() { return host->call(mac_method::isWindowVisible)->value("value").toBool(); }
};

TEST_F(StatusIcon, RightClickAndControlClickOpenTheMenuBelowTheIconAndLeaveTheWindow) {
    startHost({"--show-after", "50"});
    ASSERT_TRUE(host->waitForLine(QStringLiteral("call"), mac_method::windowShown));
    for (const QStringList& click :
         {QStringList{"click", "3"}, QStringList{"keydown", "ctrl", "click", "1", "keyup", "ctrl"}}) {
        SCOPED_TRACE(click.join(u' ').toStdString());
        moveToIcon();
        xdotool(click);
        const QRect menu = waitForMenu();
        ASSERT_FALSE(menu.isEmpty()) << "no menu";
        EXPECT_EQ(menu.topLeft(), QPoint(icon.left(), icon.bottom() + 1 + 5));
        // Open or not, the menu leaves the window as it was.
        EXPECT_TRUE(windowVisible());
        xdotool({"key", "Escape"});
        ASSERT_TRUE(waitUntil([&] { return menuRect().isEmpty(); }));
        EXPECT_TRUE(windowVisible());
        EXPECT_TRUE(host->calls(mac_method::windowHidden).empty());
    }
    // A middle click does nothing; a plain left click toggles the window.
    moveToIcon();
    xdotool({"click", "2"});
    EXPECT_TRUE(windowVisible());
    xdotool({"click", "1"});
    ASSERT_TRUE(host->waitForLine(QStringLiteral("call"), mac_method::windowHidden));
}

TEST_F(StatusIcon, QuitFromTheMenuEndsOnTheAnswerOrAfterTheFallback) {
    struct Case {
        QStringList arguments;
        // "Quit zuvo" chosen as the last item, or by the shortcut shown beside it.
        QStringList keys;
    };
    const Case cases[] = {{{"--login"}, {"Up", "Return"}},
                          {{"--login", "--quit-silent"}, {"Up", "Return"}},
                          {{"--login"}, {"ctrl+q"}}};
    for (const auto& [arguments, keys] : cases) {
        SCOPED_TRACE((arguments + keys).join(u' ').toStdString());
        startHost(arguments);
        moveToIcon();
        xdotool({"click", "3"});
        ASSERT_FALSE(waitForMenu().isEmpty());
        xdotool(QStringList{"key"} + keys);
        ASSERT_TRUE(host->waitForLine(QStringLiteral("call"), mac_method::quitRequested));
        EXPECT_EQ(host->waitForExit(), 0);
        EXPECT_EQ(host->calls(mac_method::quitRequested).size(), 1u);
    }
}

// Drags from the drag-source program onto the icon, moved by xdotool.
struct StatusIconDrops : StatusIcon {
    QTemporaryDir files;

    // Moves a drag onto the icon's bottom-right pixel, in two steps so that the icon sees it move: the
    // drag's own little picture, below and right of the pointer, then stays off the icon.
    void dragOverIcon() {
        moveToIcon();
        xdotool({"mousemove", "--sync", QString::number(icon.right()), QString::number(icon.bottom())});
    }
    QImage iconPixels() { return x->grab(icon); }
    // The icon as drawn once the tray has embedded and painted it: a busy machine can show the tray's
    // empty slot first, so the picture counts only when it has more than one colour and two looks a
    // moment apart agree.
    QImage settledIconPixels() {
        QImage settled;
        const auto drawn = [](const QImage& image) {
            for (int row = 0; row < image.height(); ++row)
                for (int column = 0; column < image.width(); ++column)
                    if (image.pixel(column, row) != image.pixel(0, 0)) return true;
            return false;
        };
        waitUntil(
            [&] {
                QImage first = iconPixels();
                spinFor(std::chrono::milliseconds(300));
                if (first.isNull() || !drawn(first) || iconPixels() != first) return false;
                settled = first;
                return true;
            },
            std::chrono::seconds(30));
        return settled;
    }
    QString file(const QString& name) {
        QFile(files.filePath(name)).open(QIODevice::WriteOnly);
        return files.filePath(name);
    }
    // Drags files from the source onto the icon and drops them there, and waits until the icon has
    // taken the drop: the highlight goes in the drop's own handling, after the paths were handed over.
    void dropOnIcon(const QStringList& paths) {
        auto source = pressOnSource(paths);
        xdotool({"mousemove", "--sync", "600", "300"});
        dragOverIcon();
        ASSERT_TRUE(waitUntil([&] { return iconPixels() != plain; })) << "no highlight";
        ASSERT_TRUE(accepted(*source)) << "the icon did not take the drag";
        release(*source);
        ASSERT_TRUE(waitUntil([&] { return iconPixels() == plain; })) << "the highlight stayed";
    }
    QImage plain;
};

TEST_F(StatusIconDrops, FilesShowTheWindowHighlightTheIconAndAreQueuedUntilTheAppTakesThem) {
    startHost({"--login"});
    plain = settledIconPixels();
    ASSERT_FALSE(plain.isNull());
    const QString a = file("a.txt"), b = file("b.png"), c = file("c.pdf");

    // Entering with files shows the window and highlights the icon; leaving takes the highlight away.
    auto source = pressOnSource({a});
    xdotool({"mousemove", "--sync", "600", "300"});
    dragOverIcon();
    ASSERT_TRUE(host->waitForLine(QStringLiteral("call"), mac_method::windowShown));
    EXPECT_TRUE(waitUntil([&] { return iconPixels() != plain; })) << "the icon did not change";
    xdotool({"mousemove", "--sync", "600", "300"});
    EXPECT_TRUE(waitUntil([&] { return iconPixels() == plain; })) << "the highlight stayed";
    release(*source);
    EXPECT_TRUE(host->calls(mac_method::statusDrop).empty());

    // Dropped before the application side listens: queued, in order.
    dropOnIcon({b, a});
    dropOnIcon({c});
    auto taken = host->call(mac_method::takeHandedFiles);
    ASSERT_TRUE(taken);

    EXPECT_EQ(taken->value("value"), (QJsonArray{b, a, c}))
        << QJsonDocument(*taken).toJson(QJsonDocument::Compact).toStdString();
    EXPECT_TRUE(host->calls(mac_method::statusDrop).empty());

    // Once it listens, a drop arrives at once.
    dropOnIcon({a, c});
    ASSERT_TRUE(host->waitForLine(QStringLiteral("call"), mac_method::statusDrop));
    EXPECT_EQ(host->calls(mac_method::statusDrop)[0].value("arguments").toObject(),
              (QJsonObject{{"paths", QJsonArray{a, c}}, {"source", "statusItem"}}));
}

TEST_F(StatusIconDrops, ATextDragChangesNothing) {
    startHost({"--login"});
    plain = settledIconPixels();
    ASSERT_FALSE(plain.isNull()) << icon.x() << "," << icon.y() << " " << icon.width() << "x"
                                 << icon.height();
    host->call(mac_method::takeHandedFiles);
    auto source = pressOnSource({"--text", "/not/a/file"});
    xdotool({"mousemove", "--sync", "600", "300"});
    dragOverIcon();
    // The drag's own little picture follows the pointer a moment later and may still cover a corner of
    // the icon at first; once it has moved off, many looks at the icon while the text is over it: it
    // never changes (a highlight would stay as long as the drag is over the icon).
    EXPECT_TRUE(waitUntil([&] { return iconPixels() == plain; }));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(iconPixels(), plain);
    release(*source);
    EXPECT_FALSE(windowVisible());
    EXPECT_TRUE(host->calls(mac_method::windowShown).empty());
    EXPECT_TRUE(host->calls(mac_method::statusDrop).empty());
}

} // namespace
} // namespace zuvo::test
