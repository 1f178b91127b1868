/*
 * Runs the outside programs that the host's tests need and exchanges data with them: a virtual X
 * server with an optional window manager and tray, small tools that inspect or drive its display,
 * and the host program itself. The fixture's SetUp() starts the server first and derives from it
 * the environment that the host, the drag source and the fixture's pointer commands run in.
 * Requests to the host go out as one JSON object per line with an id, and its output is gathered
 * into a growing list of objects that the waiting methods search again and again. Failures mostly
 * come back as false, an empty value or no value, so callers have to check them.
 */
#include "host/test/host_process.h"

#include <cstdio>
#include <functional>
#include <optional>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStandardPaths>

#include "host/testsupport/x_display.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {

using namespace std::chrono_literals;

// Encodes 50 frames at 25 a second, which makes a clip of two seconds. False when the GStreamer
// launcher is not installed or its pipeline fails; the call blocks until the pipeline ends.
bool makeTestClip(const QString& path) {
    const QString launch = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
    if (launch.isEmpty()) return false;
    return QProcess::execute(launch, {"-q", "videotestsrc", "num-buffers=50", "!",
                                      "video/x-raw,width=640,height=360,framerate=25/1", "!", "vp8enc", "!",
                                      "webmmux", "!", "filesink", "location=" + path}) == 0;
}

// A constructor that returns early leaves the server marked as not running, and that is how
// callers learn that Xvfb is absent or did not come up.
XServer::XServer(QSize size) {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) return;
    // Xvfb picks a free display and writes its number to the given descriptor (its standard output).
    const QString screen = QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height());
    // -noreset: by default the server resets when its last client leaves, and a client that connects
    // during the reset (openbox starting while a probe like xprop disconnects) is refused and gives up.
    m_xvfb.start(xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", screen});
    if (!m_xvfb.waitForStarted(scaledMs(10s))) return;
    // A server that has ended stops the wait too, so a failed start does not use up the whole
    // limit. It leaves no line to read, and the empty number below catches that.
    if (!waitUntil([&] { return m_xvfb.canReadLine() || m_xvfb.state() == QProcess::NotRunning; },
                   std::chrono::seconds(20)))
        return;
    const QString number = QString::fromUtf8(m_xvfb.readLine()).trimmed();
    if (number.isEmpty()) return;
    // A line "99" becomes the display name ":99".
    m_display = QStringLiteral(":") + number;
    m_running = true;
}

// The tray and the window manager are clients of the server, so they are stopped before it. Each
// gets five seconds to end by itself before it is killed.
XServer::~XServer() {
    for (QProcess* p : {&m_tray, &m_wm, &m_xvfb}) {
        if (p->state() == QProcess::NotRunning) continue;
        p->terminate();
        if (!p->waitForFinished(5000)) {
            p->kill();
            p->waitForFinished(5000);
        }
    }
}

// True only when openbox has announced itself and is still running. Needs a running server, and
// may take long, since each of the two attempts waits up to its own limits.
bool XServer::startWindowManager() {
    const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (openbox.isEmpty() || !m_running) return false;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    // A home of its own, so window managers of tests running side by side share no settings or caches.
    environment.insert(QStringLiteral("HOME"), m_wmHome.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_wmHome.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_wmHome.filePath(QStringLiteral("cache")));
    m_wm.setProcessEnvironment(environment);
    // Merged, so that the readAll() after a failed attempt also holds what openbox wrote to its
    // error output.
    m_wm.setProcessChannelMode(QProcess::MergedChannels);
    // A window manager that ends before it announces itself (a busy machine) is started once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        m_wm.start(openbox, {"--sm-disable"});
        if (!m_wm.waitForStarted(scaledMs(10s))) continue;
        // The window manager announces itself on the root window once it runs.
        const bool announced = waitUntil(
            [&] {
                // An ended process stops the wait as well, so `announced` alone does not mean
                // success; the state is checked again after the wait.
                if (m_wm.state() == QProcess::NotRunning) return true;
                const auto root =
                    runTool(QStringLiteral("xprop"), {"-root", "_NET_SUPPORTING_WM_CHECK"}, environment);
                // Without a window manager xprop still answers, but with a message that the
                // property is absent, so the text has to be looked at and not just the exit code.
                return root && root->contains(QStringLiteral("window id"));
            },
            std::chrono::seconds(60));
        if (announced && m_wm.state() != QProcess::NotRunning) return true;
        const QString said = QString::fromUtf8(m_wm.readAll()).trimmed();
        // Told on the test's output; the caller fails the test if the second start fails too.
        std::fprintf(stderr, "openbox %s%s%s\n", announced ? "ended" : "did not announce itself",
                     said.isEmpty() ? "" : ": ", qPrintable(said));
        // A QProcess cannot be started again while its program runs, so a silent openbox has to be
        // gone before the next attempt.
        if (m_wm.state() != QProcess::NotRunning) {
            m_wm.kill();
            m_wm.waitForFinished(5000);
        }
    }
    return false;
}

// Returns once the tray can be found by programs with icons, not merely once its process exists.
// False without trayer or a running server, or when the tray does not come up in time.
bool XServer::startTray(TrayAt at) {
    const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
    if (trayer.isEmpty() || !m_running) return false;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    m_tray.setProcessEnvironment(environment);
    m_tray.start(trayer, {"--edge", "top", "--align", at == TrayAt::right ? "right" : "left", "--widthtype",
                          "request", "--height", "24"});
    if (!m_tray.waitForStarted(scaledMs(10s))) return false;
    XConnection x(m_display);
    // A system tray makes itself known by owning this selection, whose ending S0 stands for screen
    // 0.
    return x.ok() &&
           waitUntil([&] { return x.selectionOwned("_NET_SYSTEM_TRAY_S0"); }, std::chrono::seconds(20));
}

// Opens a connection of its own for each picture. The image is null when the server is not running
// or the connection fails.
QImage XServer::grab(const QRect& box) const {
    if (!m_running) return {};
    XConnection x(m_display);
    return x.ok() ? x.grab(box) : QImage();
}

// Compares each pixel with the top left one of the area. An empty box means the whole image, and
// another box is cut to the image: in a 24 by 24 image, a box of 10 by 10 at (20, 20) leaves the
// 16 pixels from 20 to 23 each way. A box wholly outside leaves no pixels, and the answer is true.
bool oneColour(const QImage& image, const QRect& box) {
    const QRect area = box.isEmpty() ? image.rect() : box & image.rect();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixel(x, y) != image.pixel(area.topLeft())) return false;
    return true;
}

// The environment variable takes precedence over the folder built in. The image format follows
// from the file name's ending, and a folder that could not be made shows as a false from the save.
bool saveScreenshot(const QImage& image, const QString& fileName) {
    const QString dir = qEnvironmentVariable("ZUVO_SCREENSHOT_DIR", QStringLiteral(ZUVO_SCREENSHOT_DEFAULT));
    QDir().mkpath(dir);
    return image.save(QDir(dir).filePath(fileName));
}

// The ids come back as text, one per line of xdotool's answer, ready to be passed to windowRect()
// or viewable(). An empty list can also mean that xdotool failed.
QStringList visibleWindows(const QStringList& search, const QProcessEnvironment& environment) {
    // xdotool answers 1 when it finds nothing.
    const auto ids = runTool("xdotool", QStringList{"search", "--onlyvisible"} + search, environment);
    return ids ? ids->split(QLatin1Char('\n'), Qt::SkipEmptyParts) : QStringList();
}

// Reads the rectangle in screen coordinates from xwininfo's text. No value when the window is
// unknown or one of the four numbers is missing, so a partly read answer never gives a rectangle.
std::optional<QRect> windowRect(const QString& id, const QProcessEnvironment& environment) {
    const auto info = runTool("xwininfo", {"-id", id}, environment);
    if (!info) return std::nullopt;
    const auto number = [&](const char* label) {
        // The sign is allowed because a window can lie partly beyond the left or top edge. The
        // match is case-sensitive, so "Width" does not pick up the "Border width" line.
        const auto m = QRegularExpression(QString::fromLatin1(label) + ":\\s+(-?\\d+)").match(*info);
        return m.hasMatch() ? std::optional<int>(m.captured(1).toInt()) : std::nullopt;
    };
    const auto x = number("Absolute upper-left X"), y = number("Absolute upper-left Y");
    const auto w = number("Width"), h = number("Height");
    if (!x || !y || !w || !h) return std::nullopt;
    return QRect(*x, *y, *w, *h);
}

// Viewable means that the window and its ancestors are all mapped; a mapped window inside an
// unmapped one does not count.
bool viewable(const QString& id, const QProcessEnvironment& environment) {
    const auto info = runTool("xwininfo", {"-id", id}, environment);
    return info && info->contains("Map State: IsViewable");
}

// Blocks until the tool ends. No value if it could not start, ran out of time, crashed or exited
// with anything but 0; a tool that succeeds without printing gives an empty string instead. Its
// error output is dropped.
std::optional<QString> runTool(const QString& program, const QStringList& arguments,
                               const QProcessEnvironment& environment) {
    QProcess p;
    p.setProcessEnvironment(environment);
    p.start(program, arguments);
    if (!p.waitForFinished(scaledMs(20s)) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput());
}

QProcessEnvironment hostEnvironment(const QTemporaryDir& home, const XServer& x) {
    auto environment = QProcessEnvironment::systemEnvironment();
    const QString runtime = home.filePath(QStringLiteral("run"));
    QDir().mkpath(runtime);
    // The desktop conventions for XDG_RUNTIME_DIR ask for a folder that only its owner can use.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("DISPLAY"), x.display());
    // Forces Qt's X11 platform, and the Wayland display is removed below, so that programs show up
    // on the test's server even when the tests are run from a Wayland session.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("ZUVO_STATE_DIR"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return environment;
}

// A failed start is not reported here; it shows later, when the expected lines do not come. An
// empty working directory keeps the test's own.
HostProcess::HostProcess(const QProcessEnvironment& environment, const QStringList& arguments,
                         const QString& program, const QString& workingDirectory) {
    m_process.setProcessEnvironment(environment);
    if (!workingDirectory.isEmpty()) m_process.setWorkingDirectory(workingDirectory);
    m_process.start(program, arguments);
    m_process.waitForStarted(scaledMs(10s));
}

// Kills at once, without asking, so a test that wants an orderly exit has to bring it about and
// wait for it first. The wait keeps the process from outliving its QProcess.
HostProcess::~HostProcess() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

// Takes whatever has arrived on both channels. Only complete lines are parsed: after one full line
// and the first half of another, one object is added and the half stays in the buffer until a
// later call brings the rest. Lines that are not JSON objects are skipped without notice.
void HostProcess::readOut() {
    m_buffer += m_process.readAllStandardOutput();
    m_errors += m_process.readAllStandardError();
    for (qsizetype end; (end = m_buffer.indexOf('\n')) >= 0;) {
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        const auto document = QJsonDocument::fromJson(line);
        if (document.isObject()) m_lines.push_back(document.object());
    }
}

// The reference is to the live list. Another call may add lines and move the elements, so copy an
// object that is to be kept.
const std::vector<QJsonObject>& HostProcess::lines() {
    readOut();
    return m_lines;
}

std::optional<QJsonObject> HostProcess::waitForLine(const QString& key, const QString& value, int limitMs) {
    return waitForLineFrom(0, key, value, limitMs);
}

// Searches from index `from` on each round, so a line that arrived before the call is found as
// well. To see only what follows an action, pass the size of lines() taken before it. An empty
// `value` accepts the key with whatever value it has.
std::optional<QJsonObject> HostProcess::waitForLineFrom(std::size_t from, const QString& key,
                                                        const QString& value, int limitMs) {
    std::optional<QJsonObject> found;
    waitUntil(
        [&] {
            const auto& all = lines();
            for (std::size_t i = from; i < all.size(); ++i)
                if (const QJsonObject& line = all[i];
                    line.contains(key) &&
                    (value.isEmpty() || line.value(key).toVariant().toString() == value)) {
                    found = line;
                    return true;
                }
            return false;
        },
        std::chrono::milliseconds(limitMs));
    return found;
}

// Returns copies, in order of arrival, of the calls seen so far; it does not wait for more.
std::vector<QJsonObject> HostProcess::calls(const QString& method) {
    std::vector<QJsonObject> out;
    for (const auto& line : lines())
        if (line.value(QStringLiteral("call")).toString() == method) out.push_back(line);
    return out;
}

int HostProcess::count(const QString& method) {
    return int(calls(method).size());
}

// Posts the request and waits for the line whose "answer" is that request's id, so other lines and
// answers arriving in between do no harm. No value when the answer does not come in time.
std::optional<QJsonObject> HostProcess::call(const QString& method, const QJsonValue& arguments) {
    return waitForLine(QStringLiteral("answer"), QString::number(post(method, arguments)));
}

// Works like call(), but the request has a "local" command in place of a method and arguments.
std::optional<QJsonObject> HostProcess::local(const QString& command) {
    return waitForLine(QStringLiteral("answer"), QString::number(send({{"local", command}})));
}

// Does not wait for the answer. The returned id is the value to look for under "answer" later.
int HostProcess::post(const QString& method, const QJsonValue& arguments) {
    return send({{"method", method}, {"arguments", arguments}});
}

// Each request gets the next id, which is what pairs it with its answer. Compact JSON contains no
// line breaks, so the newline added here reliably ends the request.
int HostProcess::send(QJsonObject request) {
    const int id = m_nextId++;
    request.insert("id", id);
    m_process.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    return id;
}

// No value stands for two cases: the program is still running at the limit, or it ended by a
// crash. An exit code is given only for a normal exit.
std::optional<int> HostProcess::waitForExit(int limitMs) {
    if (!waitUntil([&] { return m_process.state() == QProcess::NotRunning; },
                   std::chrono::milliseconds(limitMs)))
        return std::nullopt;
    readOut();
    if (m_process.exitStatus() != QProcess::NormalExit) return std::nullopt;
    return m_process.exitCode();
}

// Everything written to the error output since the start, not only what is new, so a search in it
// also finds old messages.
QString HostProcess::standardError() {
    readOut();
    return QString::fromUtf8(m_errors);
}

void HostProcessFixture::SetUp() {
    x = std::make_unique<XServer>(screenSize);
    // The skip returns from this method only. A derived SetUp() has to check IsSkipped() before it
    // goes on, as the environment is not prepared then.
    if (!x->running()) GTEST_SKIP() << "no X server (Xvfb) here";
    environment = hostEnvironment(home, *x);
}

std::unique_ptr<HostProcess> HostProcessFixture::start(const QStringList& arguments,
                                                       const QProcessEnvironment* env) {
    return std::make_unique<HostProcess>(env ? *env : environment, arguments,
                                         QStringLiteral(ZUVO_HOST_TEST_PROGRAM), workingDirectory);
}

// Waits for a line with the key "started", whatever its value. A host that does not get there
// fails the test but is still returned, so the caller goes on with it.
std::unique_ptr<HostProcess> HostProcessFixture::running(const QStringList& arguments,
                                                         const QProcessEnvironment* env) {
    auto host = start(arguments, env);
    EXPECT_TRUE(host->waitForLine(QStringLiteral("started"))) << host->standardError().toStdString();
    return host;
}

namespace {

// xdotool's `mousemove --sync` waits for the pointer to leave where it was, so a move to where it
// already is waits out xdotool's own limit (about 15 s, longer than ours on a busy machine): such a move
// goes without --sync.
QStringList withoutIdleSync(QStringList arguments, const QProcessEnvironment& environment) {
    if (arguments.size() < 4 || arguments[0] != u"mousemove" || arguments[1] != u"--sync") return arguments;
    const auto at = runTool(QStringLiteral("xdotool"), {"getmouselocation", "--shell"}, environment);
    // The line end is part of the search, so that a target of 78 is not found in "X=780".
    if (at && at->contains(QStringLiteral("X=%1\n").arg(arguments[2])) &&
        at->contains(QStringLiteral("Y=%1\n").arg(arguments[3])))
        arguments.removeAt(1);
    return arguments;
}

} // namespace

// The assertion leaves only this function. A caller that must not go on after a failed command has
// to check for the failure itself.
void HostProcessFixture::xdotool(const QStringList& arguments) {
    ASSERT_TRUE(runTool(QStringLiteral("xdotool"), withoutIdleSync(arguments, environment), environment))
        << arguments.join(u' ').toStdString();
}

// Goes step by step: the source says it is ready, its window becomes visible, the pointer moves
// there and presses, and the source confirms the press. The button is still down on return, so the
// caller can move the pointer to drag and then calls release().
std::unique_ptr<QProcess> HostProcessFixture::pressOnSource(const QStringList& arguments) {
    auto source = std::make_unique<QProcess>();
    source->setProcessEnvironment(environment);
    source->start(QStringLiteral(ZUVO_DRAG_SOURCE), arguments);
    EXPECT_TRUE(waitUntil([&] { return source->canReadLine(); }));
    EXPECT_EQ(source->readLine().trimmed(), "ready");
    // "ready" comes with the window's show, before the server has mapped it: a press before the map
    // finds no window under the pointer.
    EXPECT_TRUE(waitUntil([&] {
        return !visibleWindows({QStringLiteral("--name"), QStringLiteral("^drag source$")}, environment)
                    .isEmpty();
    }));
    // Move and press are one command, and --sync holds the press back until the pointer has
    // arrived.
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("780"),
             QStringLiteral("180"), QStringLiteral("mousedown"), QStringLiteral("1")});
    EXPECT_TRUE(waitUntil([&] { return source->canReadLine(); }));
    EXPECT_EQ(source->readLine().trimmed(), "pressed");
    return source;
}

namespace {
// Reads the drag source's lines until one that `wanted` picks; none when no such line came in time.
std::optional<QByteArray> lineFrom(QProcess& source, const std::function<bool(const QByteArray&)>& wanted) {
    std::optional<QByteArray> found;
    waitUntil([&] {
        // `found` is tested before the next line is read, so lines after the wanted one stay in
        // the source for a later call. Those before it are used up.
        while (!found && source.canReadLine()) {
            const QByteArray line = source.readLine();
            if (wanted(line)) found = line;
        }
        return found.has_value();
    });
    return found;
}
} // namespace

// Waits for the answer and uses up the lines before it, so a second call needs a new "action 1"
// line to be true.
bool HostProcessFixture::accepted(QProcess& source) {
    return lineFrom(source, [](const QByteArray& line) { return line.trimmed() == "action 1"; }).has_value();
}

// Lets go of the button that pressOnSource() left down, then waits for the source to report the
// end of its drag.
void HostProcessFixture::release(QProcess& source) {
    xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    // The lines before "done" are the target's answers while the pointer moved.
    EXPECT_TRUE(lineFrom(source, [](const QByteArray& line) { return line.startsWith("done"); }));
}

} // namespace zuvo::test
