/*
 * Runs the relay and peer programs as child processes for the tests, and compares the files a
 * transfer left behind with the files sent. Standard output is cut into lines; the relay's yield
 * its address, the peer's are parsed as JSON and appended to an event list. Commands go the other
 * way, as lines on standard input. A test takes a mark before it acts and passes it to the waits,
 * so that an older event cannot satisfy them. A peer needs the address of a relay, so the relay
 * starts first where the two must talk.
 */
#include "tools/peer/test/processes.h"

#include <csignal>
#include <random>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "zuvo_core/testsupport/testsupport.h"

using namespace std::chrono_literals;

namespace zuvo::test {

namespace {

std::string text(const QString& s) {
    return s.toStdString();
}

} // namespace

// ---- Child ----

Child::~Child() {
    kill();
}

void Child::launch(const QString& program, const QStringList& arguments) {
    m_process = std::make_unique<QProcess>();
    // Half a line left by an earlier run would otherwise be glued to the first line of the new
    // one.
    m_pending.clear();
    m_process->setProgram(program);
    m_process->setArguments(arguments);
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    m_process->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, [this] { readLines(); });
    m_process->start();
}

// Output arrives in arbitrary pieces, so only what ends in a newline is handed on. Reading
// `{"ev":"a"}\n{"ev` gives one onLine call and leaves `{"ev` in m_pending until the rest comes.
void Child::readLines() {
    m_pending += m_process->readAllStandardOutput();
    qsizetype end;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        onLine(line);
    }
}

// Also ends a paused process, since SIGKILL works on a stopped one. The last read keeps what the
// process wrote before it died, so tests can still look at those events.
void Child::kill() {
    if (!running()) return;
    m_process->kill();
    m_process->waitForFinished(30000);
    readLines();
}

void Child::pause() {
    // The check matters: processId() is 0 when there is no process, and a signal to pid 0 would
    // stop the test's own process group.
    if (running()) ::kill(pid_t(m_process->processId()), SIGSTOP);
}

void Child::resume() {
    if (running()) ::kill(pid_t(m_process->processId()), SIGCONT);
}

// Gives the exit code only for a normal exit. Never launched, still running at the limit and ended
// by a signal all come back as nullopt, so comparing with 0 rules out each of them.
std::optional<int> Child::waitForExit(std::chrono::milliseconds limit) {
    if (!m_process) return std::nullopt;
    if (!waitUntil([this] { return m_process->state() == QProcess::NotRunning; }, limit)) return std::nullopt;
    readLines();
    if (m_process->exitStatus() != QProcess::NormalExit) return std::nullopt;
    return m_process->exitCode();
}

// ---- RelayProcess ----

bool RelayProcess::start(const QString& dataDir, quint16 port, const QStringList& options) {
    // Cleared so that the wait below sees the address of this run and not that of the one before.
    m_url.clear();
    launch(QStringLiteral(ZUVO_RELAY_PROGRAM),
           QStringList{QStringLiteral("--listen"),
                       QStringLiteral("%1:%2").arg(host).arg(port ? port : m_port), QStringLiteral("--data"),
                       dataDir} +
               options);
    // Ends early when the relay exits, so a failed start does not use up the 30 s.
    if (!waitUntil([this] { return !m_url.isEmpty() || !running(); }, 30s) || m_url.isEmpty()) return false;
    m_port = quint16(m_url.section(QLatin1Char(':'), -1).section(QLatin1Char('/'), 0, 0).toUInt());
    return true;
}

void RelayProcess::onLine(const QByteArray& line) {
    if (line.startsWith("listening ")) m_url = QString::fromUtf8(line.mid(10)).trimmed();
}

// ---- PeerProcess ----

bool PeerProcess::start(const QString& relayUrl) {
    // Marks index this list, so one taken before a restart does not fit the events after it.
    m_events.clear();
    const QStringList usual{QStringLiteral("--relay"), relayUrl, QStringLiteral("--state"),      m_stateDir,
                            QStringLiteral("--name"),  m_name,   QStringLiteral("--short-waits")};
    // A wrapper's first entry is the program to run; its other entries come before the peer
    // program and the peer's own arguments.
    if (wrapper.isEmpty())
        launch(QStringLiteral(ZUVO_PEER_PROGRAM), usual + arguments);
    else
        launch(wrapper.first(),
               wrapper.mid(1) + QStringList{QStringLiteral(ZUVO_PEER_PROGRAM)} + usual + arguments);
    return waitForEvent("status", 30s).has_value();
}

void PeerProcess::onLine(const QByteArray& line) {
    // Caught here because an exception must not pass through Qt's signal delivery, from which this
    // is called.
    try {
        m_events.push_back(Json::parse(line.constBegin(), line.constEnd()));
    } catch (const std::exception&) {
        ADD_FAILURE() << text(m_name) << " wrote a line that is not JSON: " << line.toStdString();
    }
}

// dump() escapes newlines inside strings, so a command stays one line. The assertion only leaves
// this function; the caller carries on.
void PeerProcess::command(const Json& command) {
    ASSERT_TRUE(running()) << text(m_name) << " is not running";
    m_process->write(QByteArray::fromStdString(command.dump() + "\n"));
}

void PeerProcess::commandLine(const QByteArray& line) {
    ASSERT_TRUE(running()) << text(m_name) << " is not running";
    m_process->write(line + '\n');
}

// Looks at events already received from `from` on as well as new ones, and returns a copy of the
// first match. It gives up at the limit or as soon as the process has ended.
std::optional<Json> PeerProcess::waitFor(const Predicate& match, std::chrono::milliseconds limit,
                                         std::size_t from) {
    std::optional<Json> found;
    auto scan = [&] {
        for (std::size_t i = from; i < m_events.size(); ++i)
            if (match(m_events[i])) {
                found = m_events[i];
                return true;
            }
        return false;
    };
    waitUntil([&] { return scan() || !running(); }, limit);
    if (!found) scan(); // a process that ended may still have had the event in its last lines
    return found;
}

std::optional<Json> PeerProcess::waitForEvent(const std::string& ev, std::chrono::milliseconds limit,
                                              std::size_t from) {
    return waitFor([&](const Json& e) { return e.value("ev", "") == ev; }, limit, from);
}

std::vector<Json> PeerProcess::eventsOf(const std::string& ev) const {
    std::vector<Json> out;
    for (const Json& e : m_events)
        if (e.value("ev", "") == ev) out.push_back(e);
    return out;
}

std::optional<int> PeerProcess::quit() {
    if (!running()) return std::nullopt;
    command({{"cmd", "quit"}});
    return waitForExit(30s);
}

QString PeerProcess::id() {
    // Marked before asking, so the answer to an earlier "peers" command is not taken for this one.
    const auto from = mark();
    command({{"cmd", "peers"}});
    const auto peers = waitForEvent("peers", 30s, from);
    return peers ? QString::fromStdString((*peers)["self"]["id"].get<std::string>()) : QString();
}

// Sends no command and waits for a "peers" event that lists the other device as offline; a list
// without that device does not count. `from` must be marked before the device goes away, or the
// event may be missed.
bool waitSeenOffline(PeerProcess& peer, const QString& otherId, std::size_t from,
                     std::chrono::milliseconds limit) {
    return peer
        .waitFor(
            [&](const Json& e) {
                if (e.value("ev", "") != "peers") return false;
                for (const Json& p : e["peers"])
                    if (p["id"] == otherId.toStdString()) return p["online"] == false;
                return false;
            },
            limit, from)
        .has_value();
}

bool waitOnline(PeerProcess& peer, const QString& otherId, std::chrono::milliseconds limit) {
    const auto from = peer.mark();
    // Asked once, so that a device already online is reported too; later "peers" events count as
    // well.
    peer.command({{"cmd", "peers"}});
    return peer
        .waitFor(
            [&](const Json& e) {
                if (e.value("ev", "") != "peers") return false;
                for (const Json& p : e["peers"])
                    if (p["id"] == otherId.toStdString() && p["online"] == true) return true;
                return false;
            },
            limit, from)
        .has_value();
}

bool pairAndMeet(PeerProcess& shower, PeerProcess& joiner) {
    // Both processes may have paired before, and their old "code" and "join" events must not
    // count.
    const auto a0 = shower.mark(), b0 = joiner.mark();
    shower.command({{"cmd", "show-code"}});
    const auto code = shower.waitForEvent("code", 30s, a0);
    if (!code) {
        ADD_FAILURE() << "no join code from " << text(shower.name());
        return false;
    }
    joiner.command({{"cmd", "join"}, {"code", (*code)["code"]}});
    const auto joined = joiner.waitForEvent("join", 60s, b0);
    const auto shown = shower.waitForEvent("join", 60s, a0);
    if (!joined || !shown) {
        ADD_FAILURE() << "pairing did not end";
        return false;
    }
    for (const Json* e : {&*joined, &*shown})
        if ((*e)["outcome"] != "joined" && (*e)["outcome"] != "granted") {
            ADD_FAILURE() << "pairing failed: " << e->dump();
            return false;
        }
    const QString showerId = shower.id(), joinerId = joiner.id();
    if (!waitOnline(shower, joinerId) || !waitOnline(joiner, showerId)) {
        ADD_FAILURE() << "the paired devices do not see each other online";
        return false;
    }
    return true;
}

// ---- Files ----

void writeFile(const QString& path, std::int64_t size, std::uint64_t seed) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << text(path);
    // The standard fixes this generator's sequence, so a seed gives the same bytes on each run,
    // and different seeds make mixed-up files show.
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(1 << 17); // 1 MiB
    for (std::int64_t left = size; left > 0;) {
        for (auto& word : block)
            word = random();
        // The last block is cut to what is left: 1 MiB + 5 is written as 1048576 bytes, then 5.
        // With size 0 the loop is skipped and opening alone has created the empty file.
        const auto n = std::min<std::int64_t>(left, std::int64_t(block.size() * 8));
        ASSERT_EQ(file.write(reinterpret_cast<const char*>(block.data()), n), n);
        left -= n;
    }
}

std::map<QString, std::int64_t> filesBelow(const QString& root) {
    std::map<QString, std::int64_t> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        it.next();
        files[base.relativeFilePath(it.filePath())] = it.fileInfo().size();
    }
    return files;
}

bool sameBytes(const QString& a, const QString& b) {
    QFile fa(a), fb(b);
    // Comparing sizes first means both files reach their end in the same round of the loop.
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    while (!fa.atEnd()) {
        const QByteArray x = fa.read(1 << 20), y = fb.read(1 << 20);
        if (x != y) return false;
    }
    return fb.atEnd();
}

void expectSingleCopy(const QString& incomingDir, const QString& sent) {
    const QDir incoming(incomingDir);
    const QStringList partial = QDir(incoming.filePath(QStringLiteral(".partial")))
                                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    EXPECT_TRUE(partial.isEmpty()) << ".partial still holds " << text(partial.join(QStringLiteral(", ")));
    // Listed without QDir::Hidden, so `.partial` itself is not counted as a transfer.
    const QStringList transfers = incoming.entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    ASSERT_EQ(transfers.size(), 1) << "transfers in " << text(incomingDir) << ": "
                                   << text(transfers.join(QStringLiteral(", ")));
    const QString landed = incoming.filePath(transfers.first());
    const QString top = QFileInfo(sent).fileName();
    const auto expected = filesBelow(sent);
    // A transfer lands under the name of the folder sent: for `out/alpha`, the file
    // `a/b/c/deep.txt` is expected as `alpha/a/b/c/deep.txt`. Comparing whole maps catches missing
    // files, extra files and wrong sizes before the bytes are compared.
    std::map<QString, std::int64_t> prefixed;
    for (const auto& [rel, size] : expected)
        prefixed[top + QLatin1Char('/') + rel] = size;
    EXPECT_EQ(filesBelow(landed), prefixed);
    for (const auto& [rel, size] : expected)
        EXPECT_TRUE(sameBytes(sent + QLatin1Char('/') + rel,
                              landed + QLatin1Char('/') + top + QLatin1Char('/') + rel))
            << text(rel) << " differs";
}

} // namespace zuvo::test
