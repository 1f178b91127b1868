// Request bodies at the pace of real uplinks against the relay program: chunk uploads that take minutes
// are answered, a body that stops is closed, and strangers whose bodies arrive at a normal pace leave an
// honest share upload its chunks. These wait as long as the uploads take (a chunk at 40 KiB/s takes
// about 100 s), so each runs as a ctest entry of its own beside the others.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include "tools/relay/test/relay_test_support.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/share.h"

namespace zuvo::relay::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr qint64 kKiB = 1024;

QHostAddress loopback(int n) {
    return QHostAddress(quint32((127u << 24) + quint32(n)));
}

// How a paced request ended: the status answered (0 for none), or the relay closed it without one.
struct Paced {
    int status = 0;
    bool closedUnanswered = false;
};

// One HTTP request from `source` whose body (`length` bytes) is sent at `perSecond` bytes a second on a
// blocking socket, for a thread of its own. With `stopAfter` below `length` the client sends that much
// and then nothing more. Returns once the relay answered (even before the body is all sent: a refusal
// comes first), closed the connection, or `cancel` was set; gives up (nothing answered, nothing closed)
// two minutes after the body should have been sent.
Paced pacedRequest(const QHostAddress& source, quint16 port, const QByteArray& head, qint64 length,
                   qint64 perSecond, const std::atomic<bool>& cancel, qint64 stopAfter = -1) {
    Paced result;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return result;
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source.toIPv4Address());
    sockaddr_in remote = {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return result;
    }
    const QByteArray request = head + "Content-Length: " + QByteArray::number(length) + "\r\n\r\n";
    ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    const qint64 toSend = stopAfter >= 0 ? std::min(stopAfter, length) : length;
    const QByteArray slice(64 * kKiB, 'p');
    QByteArray answer;
    const Clock::time_point start = Clock::now();
    qint64 sent = 0;
    // Sends what the pace allows, then waits for the relay until the next slice is due.
    const Clock::time_point giveUp =
        start + std::chrono::seconds(toSend / std::max<qint64>(perSecond, 1)) + zuvo::test::scaled(120s);
    for (;;) {
        if (cancel || Clock::now() > giveUp) break;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const qint64 due = std::min(toSend, qint64(seconds * double(perSecond)));
        while (sent < due) {
            const ssize_t n = ::send(fd, slice.constData(),
                                     size_t(std::min<qint64>(due - sent, slice.size())), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += n;
        }
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                result.closedUnanswered = answer.isEmpty();
                break;
            }
            answer.append(buffer, n);
            if (answer.contains("\r\n")) {
                result.status = answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

QByteArray putHead(const QString& path, const QByteArray& token = {}) {
    QByteArray head = "PUT " + path.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.isEmpty()) head += "Authorization: Bearer " + token + "\r\n";
    return head;
}

class BodyPaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        relay = std::make_unique<RelayProgram>(QStringList{"--listen", "127.0.0.1:0", "--data", data.path()});
        url = relay->waitForAddress();
        ASSERT_TRUE(url.isValid());
        base = shareHttpBase(url);
    }

    // Creates a share of `files` files of one whole chunk each in `group`; the status.
    int createShare(const QString& group, const QString& id, int files) {
        RelaySendOptions create;
        Json chunks = Json::array();
        for (int f = 0; f < files; ++f)
            chunks.push_back(1);
        create.json = Json{{"expires", systemNowMs() + 3'600'000},
                           {"chunks", chunks},
                           {"size", files * kSealedChunk},
                           {"meta", QByteArray(40, 'm').toBase64().toStdString()},
                           {"own", QByteArray(60, 'o').toBase64().toStdString()},
                           {"id", ss(id)}};
        return request(base, "POST", "/g/" + group + "/shares", relayToken('s'), create).status;
    }

    QTemporaryDir data;
    std::unique_ptr<RelayProgram> relay;
    QUrl url;
    QString base;
};

// One chunk PUT at 40 KiB/s (about 100 s) and three at once at 300 KiB/s each (about 14 s) are answered
// 200 and their shares complete; a body that stops after 1 MiB is closed without an answer once nothing
// of it has arrived for 30 s. All three run at once, each from an address of its own.
TEST_F(BodyPaceTest, ChunksFromSlowUplinksAreAnsweredAndABodyThatStopsIsClosed) {
    struct Case {
        const char* name;
        int files;
        qint64 perSecond;
        qint64 stopAfter;
    };
    const std::vector<Case> cases = {
        {"one chunk at 40 KiB/s", 1, 40 * kKiB, -1},
        {"three chunks at 300 KiB/s each", 3, 300 * kKiB, -1},
        {"a chunk that stops after 1 MiB", 1, 300 * kKiB, 1024 * kKiB},
    };
    std::vector<std::vector<Paced>> results(cases.size());
    std::vector<std::thread> threads;
    const std::atomic<bool> never{false};
    for (size_t c = 0; c < cases.size(); ++c) {
        const QString group = hexId('b', int(c)), id = shareId('b', int(c));
        ASSERT_EQ(createShare(group, id, cases[c].files), 201) << cases[c].name;
        results[c].resize(size_t(cases[c].files));
        for (int f = 0; f < cases[c].files; ++f) {
            const QByteArray head =
                putHead("/g/" + group + "/shares/" + id + "/" + QString::number(f) + "/0", relayToken('s'));
            threads.emplace_back([&, c, f, head, port = relay->port()] {
                results[c][size_t(f)] = pacedRequest(loopback(2 + int(c)), port, head, kSealedChunk,
                                                     cases[c].perSecond, never, cases[c].stopAfter);
            });
        }
    }
    for (std::thread& t : threads)
        t.join();
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(cases[c].name);
        const bool stops = cases[c].stopAfter >= 0;
        for (const Paced& r : results[c]) {
            EXPECT_EQ(r.status, stops ? 0 : 200);
            EXPECT_EQ(r.closedUnanswered, stops);
        }
        const QString path = "/g/" + hexId('b', int(c)) + "/shares/" + shareId('b', int(c)) + "/complete";
        EXPECT_EQ(request(base, "POST", path, relayToken('s')).status, stops ? 409 : 200);
    }
}

// Strangers on a handful of addresses each keep 8 bodies of a chunk's size open (PUT anywhere), sent at
// 70 KiB/s (faster than the pace under which a body may give way) and opened again when they end or are
// refused. Meanwhile the share client stores a 40 MiB share from another address, three chunk PUTs in
// flight and its own tries: the share is ready.
class BodyStrangersTest : public BodyPaceTest, public ::testing::WithParamInterface<int> {};

TEST_P(BodyStrangersTest, StrangersWithBodiesAtANormalPaceLeaveAShareUploadItsChunks) {
    const int strangers = GetParam();
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> refusals(static_cast<size_t>(strangers));
    std::vector<std::thread> threads;
    for (int s = 0; s < strangers; ++s)
        for (int b = 0; b < 8; ++b)
            threads.emplace_back([&, s, port = relay->port()] {
                while (!stop) {
                    const Paced r = pacedRequest(loopback(3 + s), port, putHead(QStringLiteral("/anything")),
                                                 kSealedChunk, 70 * kKiB, stop);
                    if (r.status == 503) {
                        ++refusals[size_t(s)];
                        std::this_thread::sleep_for(200ms);
                    }
                }
            });
    const auto stopStrangers = qScopeGuard([&] {
        stop = true;
        for (std::thread& t : threads)
            t.join();
    });
    // Every stranger holds all it may once the relay refuses it more.
    ASSERT_TRUE(waitUntil(
        [&] { return std::all_of(refusals.begin(), refusals.end(), [](const auto& n) { return n > 0; }); },
        60s));

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("forty.bin"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(randomBytes(40 * 1024 * kKiB, 40)), 40 * 1024 * kKiB);
    file.close();
    const GroupKeys keys = GroupKeys::derive(QByteArray(32, 'k'));
    auto client = ShareClient::forKeys(keys, url);
    auto upload = client->create({OutgoingFile::fromPath(path)}, 1h, QStringLiteral("Ana"), QString());
    const Share stored = zuvo::test::run(upload->result(), 600s);
    EXPECT_EQ(stored.state, ShareState::ready);
    EXPECT_EQ(request(base, "GET", "/s/" + stored.id + "/meta", {}).status, 200);
    int refused = 0;
    for (const auto& n : refusals)
        refused += n;
    std::printf("%d strangers were refused %d bodies while the share was stored\n", strangers, refused);
}

INSTANTIATE_TEST_SUITE_P(Addresses, BodyStrangersTest, ::testing::Values(2, 7));

} // namespace
} // namespace zuvo::relay::test
