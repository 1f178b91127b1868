/*
 * Runs a headless firefox and drives it over WebDriver BiDi with the waiting and answer matching
 * inherited from PageDriver. start() writes the profile's settings, launches the browser, reads
 * its port from a file in the profile, connects, opens a session and stores the first tab's id in
 * m_context. open() and evaluate() address that tab, so they need a successful start(). Commands
 * go through call() to exchange(), while the socket's handler files the numbered answers.
 */
#include "tools/relay/test/browser/firefox.h"

#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QUrl>

#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::relay::test {

namespace {

using namespace std::chrono_literals;

// The profile's settings: downloads go to one folder without a question; no start-up pages, updates,
// reports or lists fetched; every request for another host than the loopback addresses goes to a
// proxy on a closed port, so none leaves the machine.
QByteArray settings(const QString& downloads) {
    // JSON quoting also suits the string literals of the settings file, so a quote or backslash in
    // the path cannot end the string early.
    const QByteArray folder = QByteArray::fromStdString(nlohmann::json(downloads.toStdString()).dump());
    return "user_pref(\"browser.download.folderList\", 2);\n"
           "user_pref(\"browser.download.dir\", " +
           folder +
           ");\n"
           "user_pref(\"browser.download.useDownloadDir\", true);\n"
           "user_pref(\"browser.download.always_ask_before_handling_new_types\", false);\n"
           "user_pref(\"browser.download.start_downloads_in_tmp_dir\", false);\n"
           "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
           "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
           "user_pref(\"app.update.disabledForTesting\", true);\n"
           "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
           "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
           "user_pref(\"browser.safebrowsing.update.enabled\", false);\n"
           "user_pref(\"network.proxy.type\", 1);\n"
           "user_pref(\"network.proxy.http\", \"127.0.0.1\");\n"
           "user_pref(\"network.proxy.http_port\", 9);\n"
           "user_pref(\"network.proxy.ssl\", \"127.0.0.1\");\n"
           "user_pref(\"network.proxy.ssl_port\", 9);\n"
           "user_pref(\"network.proxy.no_proxies_on\", \"127.0.0.1\");\n";
}

} // namespace

QString Firefox::program() {
    // The order is the preference: with both installed, firefox-esr is taken.
    for (const char* name : {"firefox-esr", "firefox"})
        if (const QString path = QStandardPaths::findExecutable(QLatin1String(name)); !path.isEmpty())
            return path;
    return {};
}

Firefox::~Firefox() {
    // Ids count from 1, so no waiting command has id 0. The protocol wants "params" even when it
    // is empty.
    end(QStringLiteral(R"({"id":0,"method":"browser.close","params":{}})"));
}

// Returns false with m_why set for failures up to the socket's opening; once connected, a refused
// command throws from call() instead.
bool Firefox::start(const QString& dir, const QString& downloads) {
    const QString firefox = program();
    if (firefox.isEmpty()) {
        m_why = QStringLiteral("firefox-esr is not installed (scripts/setup installs it)");
        return false;
    }
    const QString profile = dir + QStringLiteral("/profile");
    QDir().mkpath(profile);
    QDir().mkpath(downloads);
    {
        // The block closes the file, and so flushes it, before the browser starts; firefox reads
        // user.js only at start-up.
        QFile prefs(profile + QStringLiteral("/user.js"));
        if (!prefs.open(QIODevice::WriteOnly) || prefs.write(settings(downloads)) < 0) {
            m_why = QStringLiteral("cannot write the profile's settings");
            return false;
        }
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir);
    env.insert(QStringLiteral("MOZ_HEADLESS"), QStringLiteral("1"));
    m_process.setProcessEnvironment(env);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    // Port 0: the browser takes a free port and writes it into the profile.
    m_process.start(firefox,
                    {QStringLiteral("--headless"), QStringLiteral("--no-remote"), QStringLiteral("--profile"),
                     profile, QStringLiteral("--remote-debugging-port=0"), QStringLiteral("about:blank")});
    if (!m_process.waitForStarted(zuvo::test::scaledMs(10s))) {
        m_why = QStringLiteral("firefox did not start: ") + m_process.errorString();
        return false;
    }
    int port = 0;
    zuvo::test::waitUntil(
        [&] {
            // The file may be absent or half written on a pass. Unfinished JSON parses to a
            // discarded value, the port stays 0, and the next pass reads it again.
            QFile f(profile + QStringLiteral("/WebDriverBiDiServer.json"));
            if (f.open(QIODevice::ReadOnly)) {
                const Json server = Json::parse(f.readAll().toStdString(), nullptr, false);
                if (server.is_object()) port = server.value("ws_port", 0);
            }
            return port > 0 || m_process.state() == QProcess::NotRunning;
        },
        30s);
    // The wait also ends when the process has exited, so the port is what decides.
    if (port <= 0) {
        m_why = QStringLiteral("firefox did not open its WebDriver BiDi port");
        return false;
    }
    QObject::connect(&m_socket, &QWebSocket::textMessageReceived, &m_socket, [this](const QString& message) {
        Json json = Json::parse(message.toStdString(), nullptr, false);
        // Events are not used: downloads are watched in their folder.
        if (json.is_object() && json.contains("id") && json["id"].is_number_integer())
            m_answers.emplace_back(json["id"].get<int>(), std::move(json));
    });
    m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/session").arg(port)));
    if (!zuvo::test::waitUntil([&] { return m_socket.state() == QAbstractSocket::ConnectedState; }, 20s)) {
        m_why = QStringLiteral("the WebDriver BiDi socket did not open: ") + m_socket.errorString();
        return false;
    }
    // Comes before the other commands, which the browser refuses while the connection has no
    // session.
    call(QStringLiteral("session.new"), Json{{"capabilities", Json::object()}});
    call(QStringLiteral("browser.setDownloadBehavior"),
         Json{{"downloadBehavior", {{"type", "allowed"}, {"destinationFolder", downloads.toStdString()}}}});
    const Json tree = call(QStringLiteral("browsingContext.getTree"));
    // The first top-level context is the tab opened with about:blank. Its id outlives navigations,
    // so it is fetched just once.
    m_context = QString::fromStdString(tree["contexts"][0]["context"].get<std::string>());
    return true;
}

Json Firefox::call(const QString& method, const Json& params) {
    Json answer = exchange(Json{{"method", method.toStdString()}, {"params", params}}, method);
    // Success and failure are told apart by "type", and the whole answer goes into the exception's
    // text.
    if (answer.value("type", "") != "success")
        throw std::runtime_error(method.toStdString() + ": " + answer.dump());
    return answer["result"];
}

// With "wait" set to "complete" the answer comes only after the page has loaded, so loading counts
// against the time limit in exchange().
void Firefox::open(const QString& url) {
    call(QStringLiteral("browsingContext.navigate"),
         Json{{"context", m_context.toStdString()}, {"url", url.toStdString()}, {"wait", "complete"}});
}

// The expression is wrapped in an async function, so plain values and promises take the same path:
// "1 + 1" resolves to the text "2", which is parsed back into the number 2.
Json Firefox::evaluate(const QString& expression) {
    // The value crosses as JSON text, which needs none of the protocol's own forms of values.
    const Json result = call(QStringLiteral("script.evaluate"),
                             Json{{"expression", (QStringLiteral("(async () => JSON.stringify(await (") +
                                                  expression + QStringLiteral(")))()"))
                                                     .toStdString()},
                                  {"target", {{"context", m_context.toStdString()}}},
                                  {"awaitPromise", true},
                                  {"userActivation", true}});
    // A script that throws still counts as a successful command, so call() lets it through and the
    // failure shows only in this inner "type".
    if (result.value("type", "") != "success") throw std::runtime_error("script failed: " + result.dump());
    const Json& value = result["result"];
    // JSON.stringify gives undefined, not text, for an undefined value; that becomes JSON null.
    if (value.value("type", "") != "string") return Json();
    return Json::parse(value["value"].get<std::string>());
}

// Calls the element's own click() from script, so position and scrolling play no part. The
// "userActivation" set in evaluate() lets the page treat it as a person's action. A selector that
// matches nothing throws.
void Firefox::click(const QString& selector) {
    evaluate(QStringLiteral("document.querySelector(%1).click()")
                 .arg(QString::fromStdString(Json(selector.toStdString()).dump())));
}

} // namespace zuvo::relay::test
