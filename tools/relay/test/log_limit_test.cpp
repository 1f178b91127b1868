// The relay program's write-ahead log while changes come back to back: two clients create shares
// without a pause for a minute, and the log file never passes its limit. It runs for that minute, so it
// is a ctest entry of its own beside the others.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <QDir>
#include <QTemporaryDir>

#include "tools/relay/test/relay_test_support.h"

namespace zuvo::relay::test {
namespace {

using namespace std::chrono_literals;

// A POST on a blocking socket of its own from `source` (127.0.0.n); the status answered, 0 for none.
int logLimitPost(quint32 source, quint16 port, const QByteArray& path, const QByteArray& token,
                 const QByteArray& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) + source);
    sockaddr_in remote = {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int status = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
        const QByteArray request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                   token + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                                   "\r\n\r\n" + body;
        QByteArray answer;
        if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
            char buffer[1024];
            for (ssize_t n; !answer.contains("\r\n") && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                answer.append(buffer, n);
        }
        if (answer.startsWith("HTTP/1.1 ")) status = answer.mid(9, 3).toInt();
    }
    ::close(fd);
    return status;
}

TEST(RelayLog, TwoClientsCreatingSharesForAMinuteNeverTakeTheLogPastItsLimit) {
    QTemporaryDir data;
    // The largest margin (64 MiB): the log is checkpointed at 16 MiB and never passes 32 MiB.
    constexpr qint64 kLimit = qint64(32) << 20;
    RelayProgram relay({"--listen", "127.0.0.1:0", "--data", data.path(), "--disk-margin", "64MiB",
                        "--address-groups-per-hour", "0", "--address-share-bytes", "0", "--group-shares",
                        "0"});
    const QUrl url = relay.waitForAddress();
    ASSERT_TRUE(url.isValid());
    const QByteArray wal = QFile::encodeName(QDir(data.path()).filePath("relay.db-wal"));

    // Each create commits a share's rows and a manifest of 16 KiB (a page of the log, and more).
    const QByteArray meta = randomBytes(12 * 1024, 8).toBase64();
    std::atomic<bool> stop = false;
    std::atomic<int> created = 0, refused = 0;
    const auto client = [&](int n) {
        const QString group = hexId('c', n);
        const QByteArray token = relayToken(char('k' + n));
        const QByteArray path = ("/g/" + group + "/shares").toLatin1();
        for (int made = 0; !stop; ++made) {
            QByteArray id(16, char(n));
            id[12] = char(made >> 16);
            id[13] = char(made >> 8);
            id[14] = char(made);
            const Json body{
                {"id",
                 id.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString()},
                {"expires", systemNowMs() + 3'600'000},
                {"chunks", Json::array({1})},
                {"size", 1016},
                {"meta", meta.toStdString()},
                {"own", QByteArray(60, 'o').toBase64().toStdString()}};
            // Eight source addresses each, so that closed connections never use up the local ports.
            const int status = logLimitPost(quint32(10 + 8 * n + made % 8), url.port(), path, token,
                                            QByteArray::fromStdString(body.dump()));
            ++(status == 201 ? created : refused);
        }
    };
    std::thread first(client, 1), second(client, 2);
    qint64 largest = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        struct stat file = {};
        if (::stat(wal.constData(), &file) == 0) largest = std::max<qint64>(largest, file.st_size);
        std::this_thread::sleep_for(1ms);
    }
    stop = true;
    first.join();
    second.join();

    EXPECT_LE(largest, kLimit) << created;
    // The stream did write the log past its checkpoint size many times over.
    EXPECT_GT(qint64(created) * 16 * 1024, kLimit) << created;
    EXPECT_EQ(refused, 0);
    ASSERT_TRUE(relay.stop());
}

} // namespace
} // namespace zuvo::relay::test
