#pragma once

// A headless browser driven over its DevTools protocol, for tests of pages the relay serves. It starts
// the system's chromium with a fresh profile in a folder of the test, lets it resolve no host but the
// loopback addresses, and talks to it over one WebSocket: commands wait for their answers (on the
// event loop, with a bound), events are kept in order for the test to wait on.
//
//   Browser browser;
//   if (!browser.start(dir)) GTEST_SKIP() << browser.why();
//   browser.allowDownloads(dir + "/saved");
//   browser.open(url);
//   browser.waitFor("document.body.dataset.state === 'ready'");
//   browser.click("#download-all");

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QWebSocket>

#include <nlohmann/json.hpp>

namespace zuvo::relay::test {

using Json = nlohmann::ordered_json;

// What a test asks of the page in either browser: the value of a script, and the waits and reads made
// of it.
class PageDriver {
public:
    virtual ~PageDriver() = default;

    // The value of a script expression (JSON-serialisable, a promise is awaited), evaluated in the page.
    virtual Json evaluate(const QString& expression) = 0;
    // Runs the event loop until `pred` holds or `limit` passes.
    virtual bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit);
    // Waits until the expression is true in the page.
    bool waitFor(const QString& expression, std::chrono::milliseconds limit = std::chrono::seconds(20));
    QString text(const QString& selector);
    // Why start() failed.
    const QString& why() const { return m_why; }

protected:
    // Sends a command (`message`, which gets its "id" here) and waits for the answer of that id; no
    // answer within the bound fails the test (thrown).
    Json exchange(Json message, const QString& method);
    // Ends the browser: asked over its socket to close (`closeCommand`), so that it ends its helper
    // processes before the test's folder is removed; terminated when it does not.
    void end(const QString& closeCommand);

    QProcess m_process;
    QWebSocket m_socket;
    QString m_why;
    int m_nextId = 1;
    std::vector<std::pair<int, Json>> m_answers; // by id, kept until exchange() takes them
};

class Browser : public PageDriver {
public:
    // A host name the browser resolves to 127.0.0.1 without knowing it for this machine: a page from
    // it is not in a secure context, as one from another machine over plain http is not.
    static constexpr const char* kOtherHost = "relay.zuvo.test";

    // The system's chromium, or empty when it is not installed.
    static QString program();

    Browser() = default;
    ~Browser() override;
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Starts the browser with its profile, home and caches under `dir` and opens one page; false (with
    // why()) when it cannot.
    bool start(const QString& dir);

    // Sends a command (to the page unless `browserLevel`) and waits for its result; an error answer
    // or no answer within the bound fails the test (thrown).
    Json call(const QString& method, const Json& params = Json::object(), bool browserLevel = false);

    // Downloads go to `dir` under the names the page gives them; download events are kept.
    void allowDownloads(const QString& dir);
    void open(const QString& url);
    Json evaluate(const QString& expression) override;
    // A left click at the middle of the element, as the mouse gives it.
    void click(const QString& selector);
    QByteArray screenshot();

    // Runs the event loop until `pred` holds or `limit` passes, waking for each message of the browser
    // (and every 50 ms) rather than spinning, so the browser and the relay keep the processor.
    bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) override;

    // Every event received, in order ({"method", "params"}); cleared by clearEvents().
    const std::vector<Json>& events() const { return m_events; }
    void clearEvents() { m_events.clear(); }
    // The last progress state of each download begun since clearEvents ("inProgress", "completed",
    // "canceled"), with its suggested name and the address it came from.
    struct Download {
        QString guid;
        QString name;
        QString url;
        QString state;
        std::int64_t received = 0;
    };
    std::vector<Download> downloads() const;

private:
    void onMessage(const QString& text);

    QString m_session;
    std::vector<Json> m_events;
};

} // namespace zuvo::relay::test
