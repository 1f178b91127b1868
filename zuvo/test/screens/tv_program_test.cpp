// zuvo-tv as a person runs it: the program on a private X server (Xvfb), paired beforehand with a
// phone on the test's relay, worked with the X server's own key events through xdotool (a key held
// down repeats as the server repeats it) and watched through the screen's pixels. Without Xvfb or
// xdotool the tests skip.

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "host/testsupport/x_display.h"
#include "zuvo/testsupport/shell.h"
#include "zuvo/ui/widgets/palette.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::ShellFixture;
using test::run;
using test::waitUntil;

// Xvfb on a display of its own, as large as the TV's window, for as long as it lives.
class TvDisplay {
public:
    TvDisplay() {
        const QString xvfb = QStandardPaths::findExecutable("Xvfb");
        if (xvfb.isEmpty()) return;
        // Xvfb picks a free display and writes its number to the descriptor given (standard output).
        m_server.start(xvfb,
                       {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "960x540x24"});
        if (!m_server.waitForStarted(test::scaledMs(10s))) return;
        if (!waitUntil([&] { return m_server.canReadLine() || m_server.state() == QProcess::NotRunning; },
                       20s))
            return;
        const QString number = QString::fromUtf8(m_server.readLine()).trimmed();
        if (!number.isEmpty()) m_name = ":" + number;
    }
    ~TvDisplay() {
        m_server.terminate();
        if (!m_server.waitForFinished(5000)) m_server.kill();
        m_server.waitForFinished(5000);
    }
    QString name() const { return m_name; }
    QProcessEnvironment environment() const {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", m_name);
        environment.remove("QT_QPA_PLATFORM");
        return environment;
    }
    // Runs an X tool on the display to its end; its output, or none when it failed.
    std::optional<QString> tool(const QString& program, const QStringList& arguments) const {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start(program, arguments);
        if (!p.waitForFinished(test::scaledMs(20s)) || p.exitCode() != 0) return std::nullopt;
        return QString::fromUtf8(p.readAllStandardOutput());
    }
    QImage grab() const {
        test::XConnection x(m_name);
        return x.ok() ? x.grab({}) : QImage();
    }

private:
    QProcess m_server;
    QString m_name;
};

// How many pixels of `image` inside `box` are of the focus ring's violet to indigo half: full blue
// with some red and little green (the texts, white and its shades, the dark surfaces and the cyan of
// a state dot are none of these).
int ringPixels(const QImage& image, const QRect& box) {
    int count = 0;
    const QRect area = box & image.rect();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.blue() >= 230 && c.red() >= 60 && c.red() < 200 && c.green() < 160) ++count;
        }
    return count;
}
// How many pixels of `image` inside `box` are within `tolerance` of `colour` in each channel.
int pixelsLike(const QImage& image, const QRect& box, const QColor& colour, int tolerance) {
    int count = 0;
    const QRect area = box & image.rect();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) <= tolerance &&
                std::abs(c.green() - colour.green()) <= tolerance &&
                std::abs(c.blue() - colour.blue()) <= tolerance)
                ++count;
        }
    return count;
}

// The parts of the TV's 960 x 540 home, as the window shows it at its own size.
const QRect kHomeRetry(430, 10, 268, 100);
const QRect kHomeDevicesRow(30, 168, 930, 110);
const QRect kHomeStatusDot(40, 110, 40, 50);

struct TvProgramTest : ::testing::Test {
    ShellFixture shell{Shell::tv};
    ZuvoController& phone = shell.addPairedDevice("pocket", Shell::phone);
    QString tvRoot = shell.rootOf(shell.controller());
    QString tvId = shell.controller().self().id;
    TvDisplay display;
    QProcess program;
    QString window;

    void SetUp() override {
        if (display.name().isEmpty()) GTEST_SKIP() << "no Xvfb";
        if (QStandardPaths::findExecutable("xdotool").isEmpty()) GTEST_SKIP() << "no xdotool";
        ASSERT_TRUE(shell.controller().paired() && phone.paired());
        // The program takes the TV's folders over from the controller that paired it.
        run(shell.controller().dispose());
        auto environment = display.environment();
        environment.insert("HOME", shell.home());
        environment.insert("ZUVO_STATE_DIR", tvRoot + "/state");
        environment.insert("ZUVO_DOWNLOAD_DIR", tvRoot + "/downloads");
        environment.insert("ZUVO_RELAY", shell.relay().url().toString());
        environment.insert("ZUVO_DIRECT", "off");
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(ZUVO_TV_PROGRAM, {});
        ASSERT_TRUE(program.waitForStarted(test::scaledMs(10s)));
        ASSERT_TRUE(waitUntil(
            [&] {
                window = display
                             .tool("xdotool",
                                   {"search", "--onlyvisible", "--pid", QString::number(program.processId())})
                             .value_or(QString())
                             .split('\n', Qt::SkipEmptyParts)
                             .value(0);
                return !window.isEmpty();
            },
            60s));
        // The keyboard's keys go to the TV's window, as they do on a TV.
        ASSERT_TRUE(display.tool("xdotool", {"windowfocus", "--sync", window}));
        // Online with the phone beside it: the home starts on the phone's card.
        ASSERT_TRUE(waitUntil([&] { return phoneSeesTv(DeviceState::ready); }, 60s));
        ASSERT_TRUE(waitUntil([&] { return ringIn(kHomeDevicesRow); }, 30s));
    }
    void TearDown() override {
        if (program.state() == QProcess::NotRunning) return;
        program.terminate();
        if (!program.waitForFinished(test::scaledMs(10s))) program.kill();
        program.waitForFinished(5000);
    }

    bool phoneSeesTv(DeviceState state, const QString& name = {}) {
        for (const auto& entry : phone.devices())
            if (entry.device.id == tvId)
                return entry.state == state && (name.isEmpty() || entry.device.name == name);
        return false;
    }
    // Keys as xdotool names them, each pressed and let go.
    void keys(const QStringList& names) {
        ASSERT_TRUE(display.tool("xdotool", QStringList{"key", "--delay", "150"} + names));
    }
    // Whether the focus ring (its violet half) shows inside `box` of the screen.
    bool ringIn(const QRect& box) { return ringPixels(display.grab(), box) > 100; }
};

// In the replaced state ("zuvo is open somewhere else on this TV.") OK on "Try again" connects
// again; the button goes with the state, and the focus comes to the home's first control without
// another key.
TEST_F(TvProgramTest, TryAgainLeavesTheFocusOnTheHomesFirstControl) {
    // The same TV's state opened a second time takes its place at the relay.
    {
        LaunchPlatform platform = LaunchPlatform::system(Shell::tv);
        platform.environment = {{"ZUVO_STATE_DIR", tvRoot + "/state"},
                                {"ZUVO_DOWNLOAD_DIR", tvRoot + "/downloads"},
                                {"ZUVO_RELAY", shell.relay().url().toString()},
                                {"ZUVO_DIRECT", "off"}};
        platform.commands = nullptr;
        platform.hostName = [] { return QStringLiteral("den-pc"); };
        auto environment = std::make_shared<const ZuvoEnvironment>(run(ZuvoEnvironment::detect(platform)));
        ZuvoController second(environment);
        run(second.start());
        ASSERT_TRUE(waitUntil([&] { return second.status() == ConnectionStatus::online; }, 30s));
        // The status dot turns amber.
        ASSERT_TRUE(waitUntil(
            [&] { return pixelsLike(display.grab(), kHomeStatusDot, palette::warning, 8) > 100; }, 30s));
        // The replaced program offers "Try again": up to Settings, left to it.
        keys({"Up", "Left"});
        ASSERT_TRUE(waitUntil([&] { return ringIn(kHomeRetry); }, 30s));
        run(second.dispose());
    }
    ASSERT_FALSE(ringIn(kHomeDevicesRow));
    keys({"Return"});
    ASSERT_TRUE(waitUntil([&] { return phoneSeesTv(DeviceState::ready); }, 30s));
    // No key after OK: the ring comes back on the phone's card by itself, and stays there.
    EXPECT_TRUE(waitUntil([&] { return ringIn(kHomeDevicesRow); }, 20s));
    EXPECT_FALSE(ringIn(kHomeRetry));
}

// Space held on "Rename this TV" opens the rename page once, and its repeats type nothing into the
// name field: the field shows its hint, and a name typed next is saved as typed.
TEST_F(TvProgramTest, AHeldSpaceOpensTheRenamePageWithAnEmptyField) {
    // The server repeats a held key after 660 ms, 25 times a second: some thirty repeats in two
    // seconds.
    keys({"Up", "Return"});
    // The settings page starts on "Rename this TV" (its ring's left end, where the home has none).
    ASSERT_TRUE(waitUntil([&] { return ringIn({440, 10, 60, 100}); }, 30s));
    ASSERT_TRUE(display.tool("xdotool", {"keydown", "space"}));
    test::spinFor(2s);
    ASSERT_TRUE(display.tool("xdotool", {"keyup", "space"}));
    // The hint, the TV's name in the dim colour, shows only while the field is empty.
    ASSERT_TRUE(waitUntil(
        [&] {
            return pixelsLike(display.grab(), {40, 150, 700, 150}, palette::textDim, 8) > 30;
        },
        20s));
    ASSERT_TRUE(display.tool("xdotool", {"type", "--delay", "60", "Kit TV"}));
    keys({"Return"});
    EXPECT_TRUE(waitUntil([&] { return phoneSeesTv(DeviceState::ready, "Kit TV"); }, 30s));
}

} // namespace
} // namespace zuvo
