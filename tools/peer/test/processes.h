#pragma once

// zuvo-relay and zuvo-peer as child processes of a test, and the file helpers the multi-process tests
// compare their results with. Every wait runs the event loop with a generous limit; nothing sleeps.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

namespace zuvo::test {

using Json = nlohmann::ordered_json;

constexpr qint64 kMiB = 1024 * 1024;

// A child process that the owner always stops: killed at destruction if it still runs.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    virtual ~Child();

    qint64 pid() const { return m_process ? m_process->processId() : 0; }
    bool running() const { return m_process && m_process->state() != QProcess::NotRunning; }
    // SIGKILL, then waits until the process is gone and its output is read.
    void kill();
    // SIGSTOP: the process keeps its state but does nothing more until killed or continued.
    void pause();
    // SIGCONT after `pause`.
    void resume();
    // Waits for the process to end on its own; its exit code, or none when it did not end in time.
    std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(30));

protected:
    void launch(const QString& program, const QStringList& arguments);
    virtual void onLine(const QByteArray& line) = 0;

    std::unique_ptr<QProcess> m_process;

private:
    void readLines();
    QByteArray m_pending;
};

class RelayProcess : public Child {
public:
    // Starts zuvo-relay on 127.0.0.1:`port` (0 picks one) keeping its state in `dataDir`; waits until
    // it listens. The port it got is kept, so `start` again comes back on the same address. `options`
    // go to the program as they are (limits).
    bool start(const QString& dataDir, quint16 port = 0, const QStringList& options = {});
    const QString& url() const { return m_url; }
    quint16 port() const { return m_port; }

    // The address it listens on.
    QString host = QStringLiteral("127.0.0.1");

protected:
    void onLine(const QByteArray& line) override;

private:
    QString m_url;
    quint16 m_port = 0;
};

class PeerProcess : public Child {
public:
    using Predicate = std::function<bool(const Json&)>;

    PeerProcess(QString name, QString stateDir) : m_name(std::move(name)), m_stateDir(std::move(stateDir)) {}

    // Starts zuvo-peer against `relayUrl` and waits for its first status event.
    bool start(const QString& relayUrl);
    void command(const Json& command);
    // Writes one line as it is, JSON or not.
    void commandLine(const QByteArray& line);

    // Every event since the process was last started, in order.
    const std::vector<Json>& events() const { return m_events; }
    std::size_t mark() const { return m_events.size(); }
    // The first event from index `from` on that matches, waiting up to `limit` for it.
    std::optional<Json> waitFor(const Predicate& match, std::chrono::milliseconds limit,
                                std::size_t from = 0);
    std::optional<Json> waitForEvent(const std::string& ev, std::chrono::milliseconds limit,
                                     std::size_t from = 0);
    // Events of one kind already received.
    std::vector<Json> eventsOf(const std::string& ev) const;

    // Sends "quit" and waits for the exit code.
    std::optional<int> quit();

    const QString& name() const { return m_name; }
    const QString& stateDir() const { return m_stateDir; }
    QString incomingDir() const { return m_stateDir + QStringLiteral("/incoming"); }
    // This device's identifier, asked with "peers".
    QString id();

    // Given to the program after the usual ones (such as "--direct lan").
    QStringList arguments;
    // Runs the program through this command (such as "ip netns exec NAME") when not empty.
    QStringList wrapper;

protected:
    void onLine(const QByteArray& line) override;

private:
    QString m_name;
    QString m_stateDir;
    std::vector<Json> m_events;
};

// Pairs two started peers (the first shows the code, the second joins) and waits until each sees the
// other online. False with a test failure when any step fails.
bool pairAndMeet(PeerProcess& shower, PeerProcess& joiner);
// Waits until `peer` lists `other` as online.
bool waitOnline(PeerProcess& peer, const QString& otherId,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// Waits until `peer` reports `otherId` offline in a "peers" event from index `from` on.
bool waitSeenOffline(PeerProcess& peer, const QString& otherId, std::size_t from,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));

// A file of `size` pseudo-random bytes drawn from `seed`, with its folders.
void writeFile(const QString& path, std::int64_t size, std::uint64_t seed);
// Every regular file below `root`, by its path relative to `root`, with its size.
std::map<QString, std::int64_t> filesBelow(const QString& root);
// True when both files hold the same bytes.
bool sameBytes(const QString& a, const QString& b);
// Checks that `incomingDir` holds exactly one finished transfer with exactly the files of `sent` (a
// folder that was sent as a whole), each byte for byte equal, and an empty (or absent) ".partial".
// Gives the folder of that transfer.
void expectSingleCopy(const QString& incomingDir, const QString& sent);

} // namespace zuvo::test
