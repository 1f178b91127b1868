#pragma once

// Headless firefox driven over WebDriver BiDi, for the share page's tests in a second browser. It starts
// the system's firefox-esr with a fresh profile in a folder of the test, whose settings save every
// download into one folder without asking and send any request for a host other than the loopback
// addresses to a closed port, and talks to it over one WebSocket.
//
//   Firefox firefox;
//   if (!firefox.start(dir, dir + "/saved")) GTEST_SKIP() << firefox.why();
//   firefox.open(url);
//   firefox.waitFor("document.body.dataset.state === 'ready'");
//   firefox.click("#download-all");

#include <QString>

#include "tools/relay/test/browser/devtools.h"

namespace zuvo::relay::test {

class Firefox : public PageDriver {
public:
    // The system's firefox-esr (or firefox), or empty when neither is installed.
    static QString program();

    Firefox() = default;
    ~Firefox() override;
    Firefox(const Firefox&) = delete;
    Firefox& operator=(const Firefox&) = delete;

    // Starts the browser with its profile and home under `dir`, saving downloads into `downloads`; false
    // (with why()) when it cannot.
    bool start(const QString& dir, const QString& downloads);

    // Sends a command and waits for its result; an error answer or no answer within the bound fails the
    // test (thrown).
    Json call(const QString& method, const Json& params = Json::object());

    void open(const QString& url);
    // Evaluated as if the person had just clicked in the page.
    Json evaluate(const QString& expression) override;
    void click(const QString& selector);

private:
    QString m_context;
};

} // namespace zuvo::relay::test
