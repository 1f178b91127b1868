// The status icon's image and which buttons count as clicks elsewhere.

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "host/assets.h"
#include "host/click_monitor.h"
#include "host/test/host_process.h"
#include "host/test/icon_theme.h"
#include "host/tray_image.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {
namespace {

// Checks where the tray image comes from, in order: readable asset files, the icon theme, then a
// placeholder. The tests steer trayImage() through the asset root and the current icon theme,
// which outlive a single call. The click monitor follows, first its rule for buttons as a table,
// then a monitor without a server and one on a private X server fed by xdotool.
struct TrayImageTest : ::testing::Test {
    QTemporaryDir dir;
    TestIconThemes themes;

    // The root is global and may point into this test's temporary folder, which is deleted with
    // the fixture, so later tests must not inherit it.
    void TearDown() override { host::setAssetRoot({}); }

    // The assets from the test's folder, and a theme holding only `icons`.
    void useTheme(const QString& name, const QStringList& icons) {
        ASSERT_TRUE(themes.use(name, icons));
        host::setAssetRoot(dir.filePath(QStringLiteral("assets")));
    }
};

TEST_F(TrayImageTest, ThreeResolutionsFromTheAssets) {
    const QIcon icon = host::trayImage();
    ASSERT_FALSE(icon.isNull());
    // The base size of 18 and its double and triple. The asset root is left alone here.
    EXPECT_EQ(icon.availableSizes(), (QList<QSize>{{18, 18}, {36, 36}, {54, 54}}));
}

TEST_F(TrayImageTest, UnreadableFilesAreSkippedThenTheThemeThenAnEmptyIcon) {
    // The theme has its icon from the start, so the first check also shows that a readable file
    // wins over it.
    useTheme(QStringLiteral("with-transmit"), {QStringLiteral("network-transmit-receive")});
    QDir().mkpath(dir.filePath(QStringLiteral("assets/tray")));
    QFile broken(dir.filePath(QStringLiteral("assets/tray/tray_18.png")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a picture");
    broken.close();
    QImage good(36, 36, QImage::Format_ARGB32);
    good.fill(Qt::red);
    ASSERT_TRUE(good.save(dir.filePath(QStringLiteral("assets/tray/tray_36.png"))));
    // The 18 file exists but can't be decoded and there is no 54 file, so one size remains.
    EXPECT_EQ(host::trayImage().availableSizes(), QList<QSize>{QSize(36, 36)});

    ASSERT_TRUE(QFile::remove(dir.filePath(QStringLiteral("assets/tray/tray_36.png"))));
    const QIcon themed = host::trayImage();
    // An icon made from files has no theme name, so the name tells which source was used.
    EXPECT_EQ(themed.name(), QStringLiteral("network-transmit-receive"));

    useTheme(QStringLiteral("without-icons"), {});
    const QIcon empty = host::trayImage();
    // The last resort is not a null icon: it still offers one 18 x 18 picture.
    EXPECT_FALSE(empty.isNull());
    EXPECT_EQ(empty.availableSizes(), QList<QSize>{QSize(18, 18)});
}

TEST(ClickMonitorTest, WhichButtonsCount) {
    struct Case {
        int button;
        bool press;
        bool counts;
    };
    // Each real click counts once: the left button on its release, others on their press. The
    // right button's release is listed to show that it adds no second click.
    const Case cases[] = {
        {1, false, true}, {1, true, false},                                      // left: the release
        {3, true, true},  {3, false, false}, {2, true, true},  {8, true, true},  // others: the press
        {4, true, false}, {5, true, false},  {6, true, false}, {7, true, false}, // wheel and scrolling
    };
    for (const auto& c : cases)
        EXPECT_EQ(host::countsAsClick(c.button, c.press), c.counts)
            << c.button << (c.press ? " press" : " release");
}

TEST(ClickMonitorTest, InactiveWithoutAnXServer) {
    host::GlobalClickMonitor monitor(QStringLiteral(":9999"));
    EXPECT_FALSE(monitor.active());
    EXPECT_FALSE(monitor.leftButtonHeld());
}

TEST(ClickMonitorTest, SeesClicksAnywhereOnTheDisplay) {
    XServer x;
    if (!x.running()) GTEST_SKIP() << "no Xvfb";
    host::GlobalClickMonitor monitor(x.display());
    ASSERT_TRUE(monitor.active());
    QList<int> clicks;
    QObject::connect(&monitor, &host::GlobalClickMonitor::clicked, [&](int button) { clicks << button; });
    auto environment = QProcessEnvironment::systemEnvironment();
    // Points xdotool at the private server instead of the display the tests were started from.
    environment.insert(QStringLiteral("DISPLAY"), x.display());
    const auto xdotool = [&](const QStringList& arguments) {
        ASSERT_TRUE(runTool(QStringLiteral("xdotool"), arguments, environment))
            << arguments.join(u' ').toStdString();
    };

    // The wheel first: it must not count, and the left click after it shows the monitor is reading.
    xdotool({"mousemove", "300", "300", "click", "4", "click", "5"});
    xdotool({"mousedown", "1"});
    EXPECT_TRUE(waitUntil([&] { return monitor.leftButtonHeld(); }, std::chrono::seconds(10)));
    // The press was sent after the wheel events, so seeing the button held means those have been
    // read too, and none of them counted.
    EXPECT_TRUE(clicks.isEmpty()) << "a press of the left button is not yet a click";
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(waitUntil([&] { return !clicks.isEmpty(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(monitor.leftButtonHeld());
    xdotool({"click", "3", "click", "2"});
    ASSERT_TRUE(waitUntil([&] { return clicks.size() >= 3; }, std::chrono::seconds(10)));
    // The exact list rules out wheel buttons 4 and 5 and doubled clicks, and shows that the order
    // is kept.
    EXPECT_EQ(clicks, (QList<int>{1, 3, 2}));
}

} // namespace
} // namespace zuvo::test
