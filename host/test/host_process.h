#pragma once

// The host as a process for tests: a private X server, and the host test program whose JSON lines are
// read back as they come.

#include <memory>
#include <optional>

#include <QImage>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "zuvo/ui/mac/channel_methods.h"

namespace zuvo::test {

// A private X server (Xvfb) on a free display, for as long as it lives, with one screen of `size`.
class XServer {
public:
    explicit XServer(QSize size = {1280, 800});
    ~XServer();
    // False when Xvfb is missing or did not start: the test then skips.
    bool running() const { return m_running; }
    QString display() const { return m_display; }
    // Starts openbox on the display and waits until it manages windows.
    bool startWindowManager();
    // Starts trayer, an XEmbed tray 24 high at the top right of the screen (its first icon at
    // (width - 23, 1), 22 x 22), or at the top left (its first icon at (1, 1)), and waits until it
    // owns the tray selection.
    enum class TrayAt { right, left };
    bool startTray(TrayAt at = TrayAt::right);
    // The screen's pixels in `box` (the whole screen when empty); a null image when they cannot be read.
    QImage grab(const QRect& box = {}) const;

private:
    QProcess m_xvfb;
    QProcess m_wm;
    QProcess m_tray;
    QTemporaryDir m_wmHome;
    QString m_display;
    bool m_running = false;
};

// Whether every pixel of `image` inside `box` (all of it when empty) has the same colour.
bool oneColour(const QImage& image, const QRect& box = {});
// Saves `image` as `fileName` into ZUVO_SCREENSHOT_DIR (the build's screenshots folder when unset).
bool saveScreenshot(const QImage& image, const QString& fileName);

// Makes a two-second clip of GStreamer's test bars at `path` (WebM); false without gst-launch-1.0.
bool makeTestClip(const QString& path);

// Runs a command to its end and gives its standard output (none when it failed).
std::optional<QString> runTool(const QString& program, const QStringList& arguments,
                               const QProcessEnvironment& environment);
// The ids of the viewable windows `xdotool search --onlyvisible` finds with `search`.
QStringList visibleWindows(const QStringList& search, const QProcessEnvironment& environment);
// A window's rectangle on the screen (its inside, without a window manager's frame).
std::optional<QRect> windowRect(const QString& id, const QProcessEnvironment& environment);
// Whether a window is mapped and shown (false once it is hidden or gone).
bool viewable(const QString& id, const QProcessEnvironment& environment);

class HostProcess {
public:
    // Runs the host test program, or `program` (the real host) when given.
    // It runs in `workingDirectory`, or in the test's own when none is given.
    HostProcess(const QProcessEnvironment& environment, const QStringList& arguments,
                const QString& program = QStringLiteral(ZUVO_HOST_TEST_PROGRAM),
                const QString& workingDirectory = {});
    ~HostProcess();

    QProcess& process() { return m_process; }
    // The JSON lines printed so far.
    const std::vector<QJsonObject>& lines();
    // Waits until a line holds `key` (with `value` when given); the line, or none.
    std::optional<QJsonObject> waitForLine(const QString& key, const QString& value = {},
                                           int limitMs = 20000);
    // The same, among the lines from the `from`th on (a count of lines() taken before).
    std::optional<QJsonObject> waitForLineFrom(std::size_t from, const QString& key,
                                               const QString& value = {}, int limitMs = 20000);
    // The calls of `method` the host made on the application so far.
    int count(const QString& method);
    // The lines of the calls of `method` the host made on the application so far.
    std::vector<QJsonObject> calls(const QString& method);
    // Makes a call of the application on the host and waits for its answer.
    std::optional<QJsonObject> call(const QString& method, const QJsonValue& arguments = {});
    // Asks the test program itself (see host_test_program.cpp) and waits for its answer.
    std::optional<QJsonObject> local(const QString& command);
    // Makes a call without waiting; the id its answer line will carry.
    int post(const QString& method, const QJsonValue& arguments = {});
    // Waits for the process to end; its exit code, or none.
    std::optional<int> waitForExit(int limitMs = 20000);
    QString standardError();

private:
    void readOut();
    int send(QJsonObject request);

    QProcess m_process;
    QByteArray m_buffer;
    QByteArray m_errors;
    std::vector<QJsonObject> m_lines;
    int m_nextId = 1;
};

// The environment of a host run: HOME and XDG_RUNTIME_DIR inside `home`, ZUVO_STATE_DIR unset, the
// display of `x`.
QProcessEnvironment hostEnvironment(const QTemporaryDir& home, const XServer& x);

// A private X server and a fresh home for host processes; skips the test without an X server.
struct HostProcessFixture : ::testing::Test {
    // The X server's screen; a fixture sets it before SetUp.
    QSize screenSize{1280, 800};
    // Where the hosts run; the test's own folder when empty.
    QString workingDirectory;
    QTemporaryDir home;
    std::unique_ptr<XServer> x;
    QProcessEnvironment environment;

    void SetUp() override;
    std::unique_ptr<HostProcess> start(const QStringList& arguments = {},
                                       const QProcessEnvironment* env = nullptr);
    // Starts a host and waits until it runs.
    std::unique_ptr<HostProcess> running(const QStringList& arguments = {},
                                         const QProcessEnvironment* env = nullptr);

    // Runs xdotool on the display, as the user's hand.
    void xdotool(const QStringList& arguments);
    // Starts the drag-source program holding `arguments` and presses the left button on it; the
    // source process is returned.
    std::unique_ptr<QProcess> pressOnSource(const QStringList& arguments);
    // Waits until the window under the pointer has told the drag's source that it takes a copy (a
    // release before the source has that answer drops nothing).
    bool accepted(QProcess& source);
    // Releases the button of a drag begun with pressOnSource and waits until the source saw it end.
    void release(QProcess& source);
};

} // namespace zuvo::test
