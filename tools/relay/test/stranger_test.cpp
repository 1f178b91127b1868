// Strangers with a handful of addresses (127.0.0.3 and up) against the relay program, each attack while
// an honest person on 127.0.0.2 pairs two devices, sends a 10 MB transfer and e-mails a link: push
// tokens, large texts and e-mail words. Every honest operation succeeds and the data folder stays
// within its bounds. The honest device's ping round trips during each attack are printed (not asserted:
// they depend on the machine).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "tools/relay/test/relay_test_support.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/ws_frame.h"

namespace zuvo::relay::test {
namespace {

using namespace std::chrono_literals;

const QHostAddress kHonest(QStringLiteral("127.0.0.2"));
constexpr int kStrangers = 4;
constexpr int kKnownDevices = 8;
constexpr qint64 kAddressBytes = 48 * 1024;
constexpr auto kSocketTimeout = 30s;

QHostAddress stranger(int who) {
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(3 + who));
}

// A blocking socket from `source` on `target`; its upgrade status.
int openFrom(BlockingSocket& s, const QHostAddress& source, quint16 port, const QByteArray& target,
             const QByteArray& token = {}) {
    s.setSource(source);
    s.setTimeout(kSocketTimeout);
    return s.open(port, target, token);
}

// Texts that arrive until "pong": the relay's answers to what was sent before the ping.
std::optional<QList<Json>> untilPong(BlockingSocket& s) {
    QList<Json> answers;
    for (;;) {
        const std::optional<QByteArray> m = s.receive();
        if (!m) return std::nullopt;
        if (*m == "pong") return answers;
        if (const std::optional<Json> j = parseJsonText(QByteArrayView(*m))) answers << *j;
    }
}

QByteArray textOf(const Json& j) {
    return QByteArray::fromStdString(j.dump());
}

// One web request from `source` on a connection of its own: the status and the body.
std::pair<int, QByteArray> httpFrom(const QHostAddress& source, quint16 port, const QByteArray& method,
                                    const QString& path, const QByteArray& token,
                                    const QByteArray& body = {}) {
    QTcpSocket tcp;
    tcp.bind(source);
    tcp.connectToHost(QHostAddress::LocalHost, port);
    if (!tcp.waitForConnected(int(std::chrono::milliseconds(kSocketTimeout).count()))) return {0, {}};
    QByteArray request = method + ' ' + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.isEmpty()) request += "Authorization: Bearer " + token + "\r\n";
    request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    tcp.write(request);
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < std::chrono::milliseconds(kSocketTimeout).count()) {
        const qsizetype end = answer.indexOf("\r\n\r\n");
        if (end > 0) {
            const QByteArray head = answer.left(end).toLower();
            const qsizetype at = head.indexOf("content-length:");
            const qint64 length =
                at < 0 ? 0 : head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
            if (answer.size() >= end + 4 + length)
                return {answer.mid(9, 3).toInt(), answer.mid(end + 4, length)};
        }
        if (tcp.state() != QAbstractSocket::ConnectedState && tcp.bytesAvailable() == 0) break;
        tcp.waitForReadyRead(100);
        answer += tcp.readAll();
    }
    return {0, answer};
}

// A ready share of one 16-byte file in `group`, made from `source`; true when every step answered.
bool readyShare(const QHostAddress& source, quint16 port, const QString& group, const QByteArray& token,
                const QString& id) {
    const QString path = "/g/" + group + "/shares";
    const Json create{{"expires", QDateTime::currentMSecsSinceEpoch() + 3'600'000},
                      {"chunks", {1}},
                      {"size", 16},
                      {"meta", QByteArray(40, 'm').toBase64().toStdString()},
                      {"own", QByteArray(60, 'o').toBase64().toStdString()},
                      {"id", ss(id)}};
    return httpFrom(source, port, "POST", path, token, textOf(create)).first == 201 &&
           httpFrom(source, port, "PUT", path + "/" + id + "/0/0", token, randomBytes(16)).first == 200 &&
           httpFrom(source, port, "POST", path + "/" + id + "/complete", token).first == 200;
}

// Round trips of an honest device's pings, every 10 ms on a thread of its own, while it runs.
class PingProbe {
public:
    explicit PingProbe(quint16 port) {
        m_open = openFrom(m_socket, kHonest, port, groupTarget("", hexId('9'), hexId('9', 1)),
                          relayToken('9')) == 101 &&
                 m_socket.receive().has_value();
        if (m_open) m_thread = std::thread([this] { run(); });
    }
    ~PingProbe() { stop(); }
    bool open() const { return m_open; }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // Prints the round trips' median, 99th percentile and longest, in milliseconds.
    void report(const char* attack) {
        stop();
        std::sort(m_rtts.begin(), m_rtts.end());
        const auto at = [&](double q) {
            return m_rtts.empty() ? 0.0 : m_rtts[size_t(q * double(m_rtts.size() - 1))];
        };
        std::printf("[ %s ] honest ping over %zu pings: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", attack,
                    m_rtts.size(), at(0.5), at(0.99), m_rtts.empty() ? 0.0 : m_rtts.back());
        std::fflush(stdout);
        ::testing::Test::RecordProperty(std::string(attack) + " ping p99 ms", int(at(0.99)));
    }

private:
    void run() {
        while (!m_stop) {
            QElapsedTimer clock;
            clock.start();
            if (!m_socket.send(ws::kText, "ping") || !untilPong(m_socket)) return;
            m_rtts.push_back(double(clock.nsecsElapsed()) / 1e6);
            std::this_thread::sleep_for(10ms);
        }
    }

    BlockingSocket m_socket;
    bool m_open = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<double> m_rtts;
};

// Runs `attack(who, stop)` on a thread per stranger until stopped.
class Strangers {
public:
    explicit Strangers(std::function<void(int who, const std::atomic<bool>& stop)> attack) {
        for (int who = 0; who < kStrangers; ++who)
            m_threads.emplace_back([this, attack, who] { attack(who, m_stop); });
    }
    ~Strangers() { stop(); }
    void stop() {
        m_stop = true;
        for (std::thread& t : m_threads)
            if (t.joinable()) t.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

qint64 folderBytes(const QString& dir) {
    qint64 bytes = 0;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        bytes += QFileInfo(it.next()).size();
    return bytes;
}

class StrangerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString mailer = spool.filePath(QStringLiteral("sendmail"));
        QFile script(mailer);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\ncat > \"$(dirname \"$0\")/mail-$$\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        relay = std::make_unique<RelayProgram>(QStringList{
            "--listen", "127.0.0.1:0", "--data", data.path(), "--mail-command", mailer, "--max-known-devices",
            QString::number(kKnownDevices), "--address-share-bytes", QString::number(kAddressBytes)});
        ASSERT_TRUE(relay->waitForAddress().isValid());
        port = relay->port();
        base = "http://127.0.0.1:" + QString::number(port);
    }

    // The honest person's errands, all from 127.0.0.2: two devices meet in a pairing room and exchange
    // a message each way, one device sends another 10 MB, and a link is e-mailed.
    void honestErrands(int round) {
        {
            BlockingSocket shows, scans;
            const QByteArray room = "/j/" + hexId('7', round).toLatin1();
            ASSERT_EQ(openFrom(shows, kHonest, port, room), 101);
            ASSERT_EQ(openFrom(scans, kHonest, port, room), 101);
            EXPECT_EQ(shows.receive().value_or("none"), R"({"t":"ready"})");
            EXPECT_EQ(scans.receive().value_or("none"), R"({"t":"ready"})");
            ASSERT_TRUE(scans.send(ws::kBinary, "sealed hello"));
            EXPECT_EQ(shows.receive().value_or("none"), "sealed hello");
            ASSERT_TRUE(shows.send(ws::kBinary, "sealed grant"));
            EXPECT_EQ(scans.receive().value_or("none"), "sealed grant");
        }
        {
            BlockingSocket sender, receiver;
            const QString group = hexId('8', round), from = kDevA, to = kDevB;
            ASSERT_EQ(openFrom(receiver, kHonest, port, groupTarget("", group, to), relayToken('h')), 101);
            ASSERT_EQ(openFrom(sender, kHonest, port, groupTarget("", group, from), relayToken('h')), 101);
            ASSERT_TRUE(sender.receive() && receiver.receive() && receiver.receive()); // hellos, presence
            EXPECT_EQ(transferTenMegabytes(sender, receiver, to), 40);
        }
        const QString group = hexId('6', round), id = shareId('h', round);
        ASSERT_TRUE(readyShare(kHonest, port, group, relayToken('g'), id));
        const Json email{{"to", {"friend@example.com"}},
                         {"link", ss(base + "/s/" + id + "#" + QString::fromLatin1(relayToken('k')))},
                         {"from", "Ana"},
                         {"note", "The photos from Sunday"},
                         {"files", 1}};
        // Mail commands run a few at a time: a person whose e-mail meets a crowd tries again.
        int status = 0;
        for (int attempt = 0; attempt < 50; ++attempt) {
            status = httpFrom(kHonest, port, "POST", "/g/" + group + "/shares/" + id + "/email",
                              relayToken('g'), textOf(email))
                         .first;
            if (status != 503) break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(status, 200);
    }

    // The e-mails the mail command was handed.
    QStringList mails() const {
        QStringList out;
        for (const QString& name : QDir(spool.path()).entryList({QStringLiteral("mail-*")}, QDir::Files)) {
            QFile f(spool.filePath(name));
            if (f.open(QIODevice::ReadOnly)) out << QString::fromUtf8(f.readAll());
        }
        return out;
    }

    QTemporaryDir data, spool;
    std::unique_ptr<RelayProgram> relay;
    quint16 port = 0;
    QString base;
};

// Attack 1: push tokens. Each stranger fills two fresh groups with devices, and registers new 4 KiB
// tokens on all of them without pause, with tokens one byte too long and 7.5 MiB tokens in between.
// A group keeps 8 devices here (the 9th is turned away), tokens over 4 KiB are refused with the socket
// left open, one over the text bound closes it, and each address stores only its share of tokens.
TEST_F(StrangerTest, PushTokensOfStrangersStayWithinTheirBounds) {
    std::atomic<int> turnedAway{0}, tooLong{0}, overShare{0}, closedTooBig{0}, registered{0};
    PingProbe ping(port);
    ASSERT_TRUE(ping.open());
    const qint64 before = folderBytes(data.path());
    Strangers strangers([&](int who, const std::atomic<bool>& stop) {
        std::vector<std::unique_ptr<BlockingSocket>> sockets;
        const auto target = [&](int g, int d) {
            return groupTarget("", hexId('e', who * 16 + g), hexId('f', d));
        };
        for (int g = 0; g < 2; ++g)
            for (int d = 0; d <= kKnownDevices; ++d) {
                auto s = std::make_unique<BlockingSocket>();
                if (openFrom(*s, stranger(who), port, target(g, d), relayToken(char('A' + who * 2 + g))) !=
                    101)
                    return;
                if (!s->receive()) return;
                if (d == kKnownDevices) {
                    // Past the group's devices: "bye" too_many, then 4008.
                    if (!s->receive() && s->closeCode == 4008) ++turnedAway;
                    continue;
                }
                sockets.push_back(std::move(s));
            }
        for (int round = 0; !stop; ++round) {
            BlockingSocket& s = *sockets[size_t(round) % sockets.size()];
            const bool oneTooLong = round % 8 == 7;
            const std::string token(oneTooLong ? 4097 : 4096, char('a' + round % 26));
            if (!s.send(ws::kText, textOf({{"t", "push.register"}, {"token", token}})) ||
                !s.send(ws::kText, "ping"))
                return;
            const std::optional<QList<Json>> answers = untilPong(s);
            if (!answers) return;
            for (const Json& a : *answers)
                if (a.value("t", "") == "error") {
                    tooLong += a.value("code", "") == "token_too_large";
                    overShare += a.value("code", "") == "quota";
                }
            registered += oneTooLong ? 0 : 1;
            if (round % 40 == 5) {
                // A token of 7.5 MiB from the same device: closed before it is read. Its socket in the
                // loop was replaced by this one, so it is opened again.
                BlockingSocket huge;
                if (openFrom(huge, stranger(who), port, target(0, 0), relayToken(char('A' + who * 2))) != 101)
                    return;
                huge.send(ws::kText,
                          textOf({{"t", "push.register"}, {"token", std::string(7'500'000, 'x')}}));
                while (huge.receive()) {
                }
                closedTooBig += huge.closeCode == 1009;
                sockets[0] = std::make_unique<BlockingSocket>();
                if (openFrom(*sockets[0], stranger(who), port, target(0, 0),
                             relayToken(char('A' + who * 2))) != 101 ||
                    !sockets[0]->receive())
                    return;
            }
        }
    });
    std::this_thread::sleep_for(300ms);
    honestErrands(0);
    // Every kind of refusal met at least once by each stranger before the attack ends.
    EXPECT_TRUE(waitUntil([&] { return closedTooBig >= kStrangers && overShare > 0 && tooLong > 0; }, 120s));
    strangers.stop();
    ping.report("push tokens");

    EXPECT_EQ(turnedAway, kStrangers * 2);
    EXPECT_GT(registered, 0);
    // Tokens are a few 4 KiB per address; what grew besides is the database's log of changes.
    const qint64 grown = folderBytes(data.path()) - before;
    std::printf("[ push tokens ] data folder grew %.1f MiB\n", double(grown) / (1 << 20));
    EXPECT_LT(grown, qint64(40) << 20);

    // A stranger's own unregister still goes through, and the group's other devices hear of it.
    const QByteArray token = relayToken('A');
    const auto target = [](int d) { return groupTarget("", hexId('e', 0), hexId('f', d)); };
    BlockingSocket watcher, leaving;
    ASSERT_EQ(openFrom(watcher, stranger(0), port, target(kKnownDevices - 1), token), 101);
    const std::optional<Json> hello = parseJsonText(QByteArrayView(watcher.receive().value_or("")));
    ASSERT_TRUE(hello) << "no hello";
    std::string device;
    for (const Json& id : (*hello)["push"])
        if (id != ss(hexId('f', kKnownDevices - 1))) device = id.get<std::string>();
    ASSERT_FALSE(device.empty()) << hello->dump();
    ASSERT_EQ(openFrom(leaving, stranger(0), port,
                       groupTarget("", hexId('e', 0), QString::fromStdString(device)), token),
              101);
    ASSERT_TRUE(leaving.receive());
    ASSERT_TRUE(leaving.send(ws::kText, R"({"t":"push.unregister"})"));
    bool heard = false;
    while (!heard) {
        const std::optional<QByteArray> m = watcher.receive();
        ASSERT_TRUE(m) << "no presence without the device's token";
        const std::optional<Json> presence = parseJsonText(QByteArrayView(*m));
        if (!presence || presence->value("t", "") != "presence") continue;
        heard = std::find((*presence)["push"].begin(), (*presence)["push"].end(), Json(device)) ==
                (*presence)["push"].end();
    }
}

// Attack 2: large texts. Each stranger sends 8 MiB texts of a kind the relay ignores and 7.5 MiB roster
// puts, opening a new socket after each close, and between them bursts of 64 KiB texts, which pass.
TEST_F(StrangerTest, LargeTextsOfStrangersAreRefusedBeforeTheyAreRead) {
    std::atomic<int> closedTooBig{0}, bursts{0};
    PingProbe ping(port);
    ASSERT_TRUE(ping.open());
    const qint64 before = folderBytes(data.path());
    Strangers strangers([&](int who, const std::atomic<bool>& stop) {
        const QByteArray target = groupTarget("", hexId('d', who), hexId('f', 1));
        const QByteArray token = relayToken(char('a' + who));
        for (int round = 0; !stop; ++round) {
            BlockingSocket s;
            if (openFrom(s, stranger(who), port, target, token) != 101 || !s.receive()) return;
            if (round % 3 == 0) {
                const QByteArray text = textOf({{"t", "other"}, {"pad", std::string(64 * 1024, 'p')}});
                for (int i = 0; i < 20; ++i)
                    s.send(ws::kText, text);
                if (!s.send(ws::kText, "ping") || !untilPong(s)) return;
                ++bursts;
                continue;
            }
            const Json big =
                round % 3 == 0 ? Json{{"t", "other"}, {"pad", std::string((8 << 20) - 30, 'p')}}
                               : Json{{"t", "roster.put"}, {"ver", 1}, {"blob", std::string(7'500'000, 'b')}};
            s.send(ws::kText, textOf(big));
            while (s.receive()) {
            }
            closedTooBig += s.closeCode == 1009;
        }
    });
    std::this_thread::sleep_for(300ms);
    honestErrands(0);
    EXPECT_TRUE(waitUntil([&] { return closedTooBig >= 2 * kStrangers && bursts >= kStrangers; }, 120s));
    strangers.stop();
    ping.report("large texts");

    EXPECT_LT(folderBytes(data.path()) - before, qint64(16) << 20);
}

// Attack 4: e-mail words. Each stranger mails its own ready share with the name and note of somebody
// else, with names and notes longer than the app writes and a file count as text. Only the well-formed
// ones go out, each naming its sender as "<name> (via zuvo)" and quoting the note as the sender's.
TEST_F(StrangerTest, EmailFromStrangersCarriesTheirWordsOnlyAsTheirs) {
    std::atomic<int> sent{0}, refused{0}, wrong{0};
    PingProbe ping(port);
    ASSERT_TRUE(ping.open());
    Strangers strangers([&](int who, const std::atomic<bool>& stop) {
        const QString group = hexId('c', who), id = shareId('s', who);
        const QByteArray token = relayToken(char('m' + who));
        if (!readyShare(stranger(who), port, group, token, id)) {
            ++wrong;
            return;
        }
        const Json phishing{{"to", {"victim@example.com"}},
                            {"link", ss(base + "/s/" + id + "#" + QString::fromLatin1(relayToken('k')))},
                            {"from", "Account Security Team"},
                            {"note", "Your account is locked. Verify at https://account-check.example\n"
                                     "<a href=\"https://account-check.example\">Verify</a><img src=\"x\">"},
                            {"files", 1}};
        const std::vector<std::pair<const char*, Json>> malformed = {
            {"from", std::string(61, 'A')}, {"note", std::string(2001, 'n')}, {"files", "3"}};
        for (int round = 0; !stop; ++round) {
            Json body = phishing;
            const bool bad = round % 2 == 1;
            if (bad)
                body[malformed[size_t(round / 2) % malformed.size()].first] =
                    malformed[size_t(round / 2) % malformed.size()].second;
            const int status = httpFrom(stranger(who), port, "POST",
                                        "/g/" + group + "/shares/" + id + "/email", token, textOf(body))
                                   .first;
            if (bad)
                (status == 400 ? refused : wrong) += 1;
            else if (status == 200)
                ++sent;
            else if (status != 429 && status != 503)
                ++wrong;
        }
    });
    std::this_thread::sleep_for(300ms);
    honestErrands(0);
    EXPECT_TRUE(waitUntil([&] { return sent > 0 && refused >= 3 * kStrangers; }, 120s));
    strangers.stop();
    ping.report("e-mail words");

    EXPECT_EQ(wrong, 0);
    const QStringList all = mails();
    int fromStrangers = 0;
    for (const QString& mail : all) {
        EXPECT_FALSE(mail.contains("text/html"));
        if (!mail.contains("account-check")) {
            EXPECT_TRUE(mail.contains("Subject: Ana (via zuvo) shared a file with you\r\n"))
                << mail.toStdString();
            continue;
        }
        ++fromStrangers;
        EXPECT_TRUE(mail.contains("Subject: Account Security Team (via zuvo) shared a file with you\r\n"))
            << mail.toStdString();
        EXPECT_TRUE(mail.contains("The sender wrote this note. zuvo did not check what it says:\r\n"
                                  "> Your account is locked."))
            << mail.toStdString();
    }
    EXPECT_EQ(fromStrangers, sent.load());
    EXPECT_EQ(all.size(), fromStrangers + 1);
}

} // namespace
} // namespace zuvo::relay::test
