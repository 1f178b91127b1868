/*
 * Runs a headless chromium as a child process and turns its asynchronous WebSocket traffic into
 * blocking calls. Browser::start() launches it, learns the socket address from a file in the
 * profile, connects and attaches to a new page; page commands rely on the connection and session
 * this sets up. A command goes through call() to exchange(), which numbers it and runs the event
 * loop until onMessage() has put the answer with that number into m_answers. Messages without a
 * number go to m_events, which downloads() replays. The PageDriver methods know neither protocol:
 * they work through the virtual evaluate() and waitUntil() and the shared process and socket.
 */
#include "tools/relay/test/browser/devtools.h"

#include <algorithm>
#include <stdexcept>

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::relay::test {

namespace {

using namespace std::chrono_literals;

std::string str(const QString& s) {
    return s.toStdString();
}

} // namespace

QString Browser::program() {
    return QStandardPaths::findExecutable(QStringLiteral("chromium"));
}

// Goes from gentle to forceful: the close command, then terminate() with five seconds, then kill()
// with five more. It also copes with a start() that failed midway, when the socket may never have
// connected or the process never run.
void PageDriver::end(const QString& closeCommand) {
    // Closed from inside, the browser ends its helper processes before it exits, so that none of them
    // still writes into the test's folder while it is removed.
    if (m_socket.state() == QAbstractSocket::ConnectedState) {
        m_socket.sendTextMessage(closeCommand);
        m_socket.flush();
        zuvo::test::waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, 10s);
    }
    m_socket.abort();
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

// Blocks its caller, but the event loop keeps running meanwhile. An answer that comes after the
// timeout stays in m_answers unclaimed; ids are not reused, so it cannot be mistaken for a later
// command's answer.
Json PageDriver::exchange(Json message, const QString& method) {
    const int id = m_nextId++;
    message["id"] = id;
    m_socket.sendTextMessage(QString::fromStdString(message.dump()));
    const auto answered = [&] {
        for (const auto& [answerId, answer] : m_answers)
            if (answerId == id) return true;
        return false;
    };
    if (!waitUntil(answered, 60s)) throw std::runtime_error("no answer from the browser to " + str(method));
    const auto it =
        std::find_if(m_answers.begin(), m_answers.end(), [&](const auto& a) { return a.first == id; });
    // Moved out before the erase, which destroys the element and invalidates the iterator.
    Json answer = std::move(it->second);
    m_answers.erase(it);
    return answer;
}

bool PageDriver::waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    return zuvo::test::waitUntil(pred, limit);
}

// Each check is a full round trip through evaluate(), so a wait runs inside this wait, and the
// limit is looked at only between checks. A script that throws ends the wait with an exception
// instead of counting as "not yet", so an expression must tolerate a half-loaded page, as in
// "document.body && ...".
bool PageDriver::waitFor(const QString& expression, std::chrono::milliseconds limit) {
    return waitUntil(
        [&] {
            // The parentheses keep the negations on the whole expression: without them "a || b"
            // would become "!!a || b". A string such as "ready" comes back as true, an undefined
            // value as false.
            const Json value = evaluate(QStringLiteral("!!(") + expression + QStringLiteral(")"));
            return value.is_boolean() && value.get<bool>();
        },
        limit);
}

QString PageDriver::text(const QString& selector) {
    // Dumping the selector as JSON gives a quoted script literal: a[href="x"] becomes
    // "a[href=\"x\"]". A missing element reads as empty text, the same as an element without text.
    const Json value = evaluate(QStringLiteral("(document.querySelector(%1) || {}).textContent || ''")
                                    .arg(QString::fromStdString(Json(selector.toStdString()).dump())));
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

Browser::~Browser() {
    // This must run here, not in the base destructor: the socket's handler writes into m_events,
    // which is gone by then. Ids count from 1, so 0 belongs to no waiting command.
    end(QStringLiteral(R"({"id":0,"method":"Browser.close"})"));
}

// Returns false with m_why set for failures up to the socket's opening; after that, a refused
// command throws from call(). Whatever was started by then is ended by the destructor.
bool Browser::start(const QString& dir) {
    const QString chromium = program();
    if (chromium.isEmpty()) {
        m_why = QStringLiteral("chromium is not installed (scripts/setup installs it)");
        return false;
    }
    const QString profile = dir + QStringLiteral("/profile");
    QDir().mkpath(profile);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), dir + QStringLiteral("/cache"));
    m_process.setProcessEnvironment(env);
    // Its own diagnostics (start-up notes of the wrapper script, the DevTools address) are not the test's.
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_process.start(
        chromium,
        {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
         QStringLiteral("--disable-quic"), QStringLiteral("--no-first-run"),
         QStringLiteral("--disable-background-networking"), QStringLiteral("--disable-component-update"),
         QStringLiteral("--disable-sync"), QStringLiteral("--disable-extensions"),
         QStringLiteral("--disable-default-apps"), QStringLiteral("--no-default-browser-check"),
         QStringLiteral("--mute-audio"), QStringLiteral("--log-level=3"),
         // Nothing but the loopback addresses resolves, so no request can leave the machine;
         // kOtherHost is a name for 127.0.0.1 that the browser does not take for this machine.
         QStringLiteral("--host-resolver-rules=MAP %1 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1")
             .arg(QLatin1String(kOtherHost)),
         QStringLiteral("--user-data-dir=") + profile, QStringLiteral("--remote-debugging-port=0"),
         QStringLiteral("about:blank")});
    if (!m_process.waitForStarted(zuvo::test::scaledMs(10s))) {
        m_why = QStringLiteral("chromium did not start: ") + m_process.errorString();
        return false;
    }
    // The browser writes its DevTools port and path into the profile once it listens.
    const QString portFile = profile + QStringLiteral("/DevToolsActivePort");
    QStringList lines;
    zuvo::test::waitUntil(
        [&] {
            QFile f(portFile);
            if (!f.open(QIODevice::ReadOnly)) return false;
            lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            return lines.size() >= 2 || m_process.state() == QProcess::NotRunning;
        },
        30s);
    // The wait also ends when the process has exited, so the lines are what decides.
    if (lines.size() < 2) {
        m_why = QStringLiteral("chromium did not open its DevTools port");
        return false;
    }
    // Connected before the socket opens, so that no message goes by unheard.
    QObject::connect(&m_socket, &QWebSocket::textMessageReceived, &m_socket,
                     [this](const QString& message) { onMessage(message); });
    m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:") + lines[0].trimmed() + lines[1].trimmed()));
    if (!zuvo::test::waitUntil([&] { return m_socket.state() == QAbstractSocket::ConnectedState; }, 20s)) {
        m_why = QStringLiteral("the DevTools socket did not open: ") + m_socket.errorString();
        return false;
    }
    // Sent to the browser itself, as no page session exists yet. With "flatten" the page's traffic
    // shares this socket and is told apart by the "sessionId" that call() adds once m_session is
    // set.
    const Json target = call(QStringLiteral("Target.createTarget"), Json{{"url", "about:blank"}}, true);
    const Json attached = call(QStringLiteral("Target.attachToTarget"),
                               Json{{"targetId", target["targetId"]}, {"flatten", true}}, true);
    m_session = QString::fromStdString(attached["sessionId"].get<std::string>());
    call(QStringLiteral("Page.enable"));
    call(QStringLiteral("Runtime.enable"));
    call(QStringLiteral("Emulation.setDeviceMetricsOverride"),
         Json{{"width", 760}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}});
    return true;
}

void Browser::onMessage(const QString& message) {
    // Parsing without exceptions yields a discarded value for malformed text, which is not an
    // object and is dropped below.
    Json json = Json::parse(message.toStdString(), nullptr, false);
    if (!json.is_object()) return;
    if (json.contains("id")) {
        // std::move is only a cast here; the object is emptied when the pair is built, after the
        // id has been read.
        m_answers.emplace_back(json["id"].get<int>(), std::move(json));
        return;
    }
    if (json.contains("method")) m_events.push_back(std::move(json));
}

bool Browser::waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto bound = zuvo::test::scaled(limit).count();
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        // One last look, for a condition that came true during the final sleep.
        if (timer.elapsed() > bound) return pred();
        QEventLoop loop;
        // A message ends the sleep at once. The 50 ms timer serves conditions that no browser
        // message announces, such as a request reaching the relay.
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, &loop, &QEventLoop::quit);
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

Json Browser::call(const QString& method, const Json& params, bool browserLevel) {
    Json message{{"method", str(method)}, {"params", params}};
    if (!browserLevel && !m_session.isEmpty()) message["sessionId"] = str(m_session);
    Json answer = exchange(std::move(message), method);
    if (answer.contains("error")) throw std::runtime_error(str(method) + ": " + answer["error"].dump());
    return answer["result"];
}

void Browser::allowDownloads(const QString& dir) {
    QDir().mkpath(dir);
    // "eventsEnabled" makes the browser report downloads; without it downloads() would stay empty.
    call(QStringLiteral("Browser.setDownloadBehavior"),
         Json{{"behavior", "allow"}, {"downloadPath", str(dir)}, {"eventsEnabled", true}}, true);
}

// Returns when the navigation is answered, not when the page has loaded, so callers follow it with
// waitFor().
void Browser::open(const QString& url) {
    call(QStringLiteral("Page.navigate"), Json{{"url", str(url)}});
}

Json Browser::evaluate(const QString& expression) {
    const Json result =
        call(QStringLiteral("Runtime.evaluate"),
             Json{{"expression", str(expression)}, {"returnByValue", true}, {"awaitPromise", true}});
    if (result.contains("exceptionDetails"))
        throw std::runtime_error("script failed: " + result["exceptionDetails"].dump());
    // A script whose value is undefined has no "value" member and gives JSON null.
    return result["result"].value("value", Json());
}

// The mouse events take viewport coordinates, so the element is scrolled into view before it is
// measured: a left edge at 100 and a width of 80 give x = 140. A selector that matches nothing
// makes the script fail, which throws.
void Browser::click(const QString& selector) {
    const Json box =
        evaluate(QStringLiteral("(() => { const e = document.querySelector(%1); e.scrollIntoView({block: "
                                "'center'}); const r = e.getBoundingClientRect(); return {x: r.x + r.width "
                                "/ 2, y: r.y + r.height / 2}; })()")
                     .arg(QString::fromStdString(Json(selector.toStdString()).dump())));
    for (const char* type : {"mousePressed", "mouseReleased"})
        call(QStringLiteral("Input.dispatchMouseEvent"),
             Json{{"type", type}, {"x", box["x"]}, {"y", box["y"]}, {"button", "left"}, {"clickCount", 1}});
}

QByteArray Browser::screenshot() {
    const Json shot = call(QStringLiteral("Page.captureScreenshot"), Json{{"format", "png"}});
    return QByteArray::fromBase64(QByteArray::fromStdString(shot["data"].get<std::string>()));
}

// Rebuilt from the kept events on each call: a begin event adds an entry, and later progress
// overwrites its state and byte count. Begin, 100 bytes "inProgress", then 500 bytes "completed"
// gives one completed entry of 500.
std::vector<Browser::Download> Browser::downloads() const {
    std::vector<Download> list;
    for (const Json& e : m_events) {
        const std::string method = e.value("method", "");
        const Json& p = e["params"];
        if (method == "Browser.downloadWillBegin") {
            list.push_back({QString::fromStdString(p.value("guid", "")),
                            QString::fromStdString(p.value("suggestedFilename", "")),
                            QString::fromStdString(p.value("url", "")), QStringLiteral("inProgress"), 0});
        } else if (method == "Browser.downloadProgress") {
            // Progress for a download whose begin event was cleared matches no entry and is
            // ignored.
            for (Download& d : list)
                if (d.guid == QString::fromStdString(p.value("guid", ""))) {
                    d.state = QString::fromStdString(p.value("state", ""));
                    d.received = p.value("receivedBytes", std::int64_t(0));
                }
        }
    }
    return list;
}

} // namespace zuvo::relay::test
