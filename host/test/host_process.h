#pragma once

// The host as a process for tests: a private X server, and the host test program whose JSON lines are
// read back as they come.

#include <memory>
#include <optional>

#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zuvo::test {

// A private X server (Xvfb) on a free display, for as long as it lives.
class XServer {
public:
    XServer();
    ~XServer();
    // False when Xvfb is missing or did not start: the test then skips.
    bool running() const { return m_running; }
    QString display() const { return m_display; }
    // Starts openbox on the display and waits until it manages windows.
    bool startWindowManager();

private:
    QProcess m_xvfb;
    QProcess m_wm;
    QString m_display;
    bool m_running = false;
};

// Runs a command to its end and gives its standard output (none when it failed).
std::optional<QString> runTool(const QString& program, const QStringList& arguments,
                               const QProcessEnvironment& environment);

class HostProcess {
public:
    HostProcess(const QProcessEnvironment& environment, const QStringList& arguments);
    ~HostProcess();

    QProcess& process() { return m_process; }
    // The JSON lines printed so far.
    const std::vector<QJsonObject>& lines();
    // Waits until a line holds `key` (with `value` when given); the line, or none.
    std::optional<QJsonObject> waitForLine(const QString& key, const QString& value = {},
                                           int limitMs = 20000);
    // The calls of `method` the host made on the application so far.
    int count(const QString& method);
    // Makes a call of the application on the host and waits for its answer.
    std::optional<QJsonObject> call(const QString& method, const QJsonValue& arguments = {});
    // Waits for the process to end; its exit code, or none.
    std::optional<int> waitForExit(int limitMs = 20000);
    QString standardError();

private:
    void readOut();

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
    QTemporaryDir home;
    std::unique_ptr<XServer> x;
    QProcessEnvironment environment;

    void SetUp() override;
    std::unique_ptr<HostProcess> start(const QStringList& arguments = {},
                                       const QProcessEnvironment* env = nullptr);
    // Starts a host and waits until it runs.
    std::unique_ptr<HostProcess> running(const QStringList& arguments = {},
                                         const QProcessEnvironment* env = nullptr);
};

} // namespace zuvo::test
