// What a share link's recipient reaches on the relay: the page with its headers and its own files,
// the sealed list (counted as an opening) and the sealed chunks, served only while the share is
// complete, not expired and not deleted.

#include <gtest/gtest.h>

#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "tools/relay/relay_recipient.h"
#include "tools/relay/relay_share.h"
#include "tools/relay/relay_socket.h"
#include "tools/relay/relay_web.h"
#include "tools/relay/test/relay_test_support.h"
#include "tools/relay/test/share_fixture.h"
#include "zuvo_core/src/share.h"

namespace zuvo::relay::test {
namespace {

using namespace std::chrono_literals;

// The status stays 0 when no complete head arrived, which no expected status matches. Of several
// headers with one name, the last is kept.
struct HttpAnswer {
    int status = 0;
    std::map<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

// One request over a fresh connection, read until the relay closes it.
HttpAnswer fetchFrom(const RelayServer& relay, const QByteArray& method, const QString& path,
                     const QByteArray& body = {}, const QByteArray& token = {}) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, relay.port());
    EXPECT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    // "Connection: close" makes the end of the connection the end of the answer, so the loop below
    // need not work out the body's length.
    QByteArray head = method + ' ' + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.isEmpty()) head += "Authorization: Bearer " + token + "\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    socket.write(head + body);
    QByteArray all;
    waitUntil(
        [&] {
            // The condition collects bytes as a side effect each time it is tried, so a large
            // answer is drained while the relay is still sending it.
            all += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        20s);
    // Picks up what arrived between the last read and the moment the state was looked at.
    all += socket.readAll();
    HttpAnswer answer;
    const qsizetype end = all.indexOf("\r\n\r\n");
    if (end < 0) return answer;
    const QList<QByteArray> lines = all.left(end).split('\n');
    // "HTTP/1.1 404 Not Found" splits into words, of which the second is 404. value() gives an
    // empty array for a missing word, which reads as 0.
    answer.status = lines.value(0).split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // The split is at the first colon, so a value may contain others; trimming also removes
        // the carriage return left by splitting at line feeds.
        if (colon > 0) answer.headers[lines[i].left(colon).toLower()] = lines[i].mid(colon + 1).trimmed();
    }
    answer.body = all.mid(end + 4);
    return answer;
}

// Adds real files to upload to the share fixture, whose relay, client, store, web and clock the
// tests use together: a share goes in through the client and is read back over plain HTTP.
class RecipientTest : public ShareServiceTest {
protected:
    OutgoingFile file(const QString& name, std::int64_t size) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, 'z'));
        return OutgoingFile::fromPath(path);
    }

    // Two files chosen for their edges. An empty file still takes one chunk, and 4194305 bytes is
    // 4 MiB and one byte, so the second file takes two.
    Share makeShare() {
        auto upload =
            client->create({file(QStringLiteral("a.txt"), 0), file(QStringLiteral("b.bin"), 4'194'305)},
                           std::chrono::days(1), QStringLiteral("Ana"), {});
        return zuvo::test::run(upload->result(), 60s);
    }

    QTemporaryDir dir;
};

TEST_F(RecipientTest, ThePageAndItsOwnFilesComeWithTheirHeaders) {
    // No share was made in this test: the page is served for an identifier the store does not
    // hold, and it is left to /meta to tell whether there is a share.
    const HttpAnswer page = fetchFrom(relay, "GET", QStringLiteral("/s/AAAAAAAAAAAAAAAAAAAAAA"));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
    // The whole policy is compared, so loosening any one directive fails here. A header that is
    // missing makes at() throw, which fails the test as well.
    EXPECT_EQ(page.headers.at("content-security-policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
              "connect-src 'self'; worker-src 'self'; frame-src 'self'; base-uri 'none'; form-action 'none'; "
              "frame-ancestors 'none'");
    EXPECT_EQ(page.headers.at("referrer-policy"), "no-referrer");
    EXPECT_EQ(page.headers.at("x-content-type-options"), "nosniff");
    EXPECT_EQ(page.headers.at("cache-control"), "no-store");
    // The names are relative: from /s/ID the browser asks for /s/page.js. That is why the assets
    // are fetched under /s/ below, and why /s/ID/ must not serve the page, as page.js would then
    // be sought under /s/ID/.
    EXPECT_TRUE(page.body.contains("<script src=\"page.js\""));
    EXPECT_TRUE(page.body.contains("<link rel=\"stylesheet\" href=\"page.css\">"));

    // Everything the page loads is the relay's own, and nothing in it points elsewhere.
    const std::vector<std::pair<QString, QByteArray>> assets = {
        {QStringLiteral("page.js"), "text/javascript; charset=utf-8"},
        {QStringLiteral("zip.js"), "text/javascript; charset=utf-8"},
        {QStringLiteral("download/sw.js"), "text/javascript; charset=utf-8"},
        {QStringLiteral("page.css"), "text/css; charset=utf-8"},
        {QStringLiteral("outfit-400.woff2"), "font/woff2"},
        {QStringLiteral("outfit-500.woff2"), "font/woff2"},
        {QStringLiteral("outfit-600.woff2"), "font/woff2"},
        {QStringLiteral("outfit-700.woff2"), "font/woff2"},
    };
    for (const auto& [name, type] : assets) {
        SCOPED_TRACE(name.toStdString());
        const HttpAnswer a = fetchFrom(relay, "GET", QStringLiteral("/s/") + name);
        ASSERT_EQ(a.status, 200);
        EXPECT_EQ(a.headers.at("content-type"), type);
        EXPECT_EQ(a.headers.at("x-content-type-options"), "nosniff");
        // A right type over an empty or stub body would otherwise pass.
        EXPECT_GT(a.body.size(), 100);
        // Font files are binary and may hold an address in their own metadata, so only the text
        // assets are searched.
        if (!type.startsWith("font")) {
            EXPECT_FALSE(a.body.contains("://"));
        }
    }
    EXPECT_FALSE(page.body.contains("://"));
    EXPECT_EQ(fetchFrom(relay, "GET", QStringLiteral("/s/other.js")).status, 404);
    EXPECT_EQ(fetchFrom(relay, "GET", QStringLiteral("/s/AAAAAAAAAAAAAAAAAAAAAA/")).status, 404);
}

TEST_F(RecipientTest, TheListAndChunksAreServedOnlyWhileTheShareIsLive) {
    // Not complete yet: its completion is held back.
    web.holdAnswers(QStringLiteral("/g/") + keys.groupId() + QStringLiteral("/shares/"));
    auto upload = client->create({file(QStringLiteral("a.txt"), 0), file(QStringLiteral("b.bin"), 4'194'305)},
                                 std::chrono::days(1), QStringLiteral("Ana"), {});
    // A held answer shows that the upload has reached its last step, so the 404 below is due to
    // the missing completion and not to missing chunks.
    ASSERT_TRUE(waitUntil([&] { return web.heldCount() > 0; }));
    const QString id = upload->id();
    const QString at = QStringLiteral("/s/") + id;
    EXPECT_EQ(fetchFrom(relay, "GET", at + QStringLiteral("/meta")).status, 404);
    // The upload cannot finish while its answer is held, so the release has to come before waiting
    // for the result.
    web.releaseHeld();
    const Share share = zuvo::test::run(upload->result(), 60s);

    // A copy of the record from before the first opening. Its fixed fields serve the comparisons
    // below, while the number of openings is looked up afresh each time.
    const std::optional<StoredShare> s = stored.store().find(id);
    ASSERT_TRUE(s);
    for (int n = 1; n <= 2; ++n) {
        const HttpAnswer meta = fetchFrom(relay, "GET", at + QStringLiteral("/meta"));
        ASSERT_EQ(meta.status, 200);
        EXPECT_EQ(meta.headers.at("cache-control"), "no-store");
        const Json json = Json::parse(meta.body.toStdString());
        EXPECT_EQ(json["meta"], ss(s->meta));
        // One number per file, in upload order: one chunk for the empty a.txt, two for b.bin.
        EXPECT_EQ(json["chunks"], Json::array({1, 2}));
        EXPECT_EQ(json["created"], s->created);
        EXPECT_EQ(json["expires"], s->expires);
        // Each fetch of the list counts once, so the record says 1 after the first round and 2
        // after the second.
        EXPECT_EQ(stored.store().find(id)->opens, n);
    }
    const auto listed = zuvo::test::run(client->list());
    ASSERT_EQ(listed.size(), 1u);
    // The owner's listing shows the same count as the store.
    EXPECT_EQ(listed[0].opens, 2);

    for (const auto& [file, chunk] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{1, 1}}) {
        const HttpAnswer a = fetchFrom(relay, "GET", at + QStringLiteral("/%1/%2").arg(file).arg(chunk));
        ASSERT_EQ(a.status, 200);
        EXPECT_EQ(a.headers.at("content-type"), "application/octet-stream");
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of sealed bytes.
        EXPECT_TRUE(a.body == stored.store().readChunk(id, file, chunk));
    }
    // Nothing beyond the share's chunks, no identifier but the canonical one, and no index but the
    // plain decimal one (as an upload's).
    for (const QString& path :
         {at + QStringLiteral("/0/1"), at + QStringLiteral("/2/0"),
          QStringLiteral("/s/") + id.chopped(1) + QStringLiteral("B/meta"), at + QStringLiteral("/00/0"),
          at + QStringLiteral("/0/00"), at + QStringLiteral("/01/1"), at + QStringLiteral("/1/01")}) {
        // In the identifier ending in B, 22 base64url characters carry 132 bits for 16 bytes, or
        // 128. The last four bits must be zero, and B sets one of them, so a lenient decoder could
        // take it for another spelling of a real identifier.
        const HttpAnswer a = fetchFrom(relay, "GET", path);
        EXPECT_EQ(a.status, 404) << qPrintable(path);
        // One body for all of them, so the answer does not tell which part of the path was wrong.
        EXPECT_EQ(a.body, R"({"code":"not_found"})");
    }

    // Deleted, or expired: gone for the list and the chunks alike, and not counted.
    ASSERT_TRUE(zuvo::test::run(client->deleteShare(share.id)));
    EXPECT_EQ(fetchFrom(relay, "GET", at + QStringLiteral("/meta")).status, 404);
    EXPECT_EQ(fetchFrom(relay, "GET", at + QStringLiteral("/1/1")).status, 404);
    const Share later = makeShare();
    const QString laterAt = QStringLiteral("/s/") + later.id;
    // Served first, so the refusals after the clock moves can only come from the share's age.
    EXPECT_EQ(fetchFrom(relay, "GET", laterAt + QStringLiteral("/1/1")).status, 200);
    // The share was made for one day; two days put it clearly past its end.
    clock.advance(std::chrono::days(2));
    EXPECT_EQ(fetchFrom(relay, "GET", laterAt + QStringLiteral("/meta")).status, 404);
    EXPECT_EQ(fetchFrom(relay, "GET", laterAt + QStringLiteral("/1/1")).status, 404);
}

TEST_F(RecipientTest, ChunksNobodyReadsHoldOnePieceEachAndPastTheMemoryLimitTheAnswerIsBusy) {
    const Share share = makeShare();
    const QString path = QStringLiteral("/s/") + share.id + QStringLiteral("/1/0"); // a whole 4 MiB chunk
    const std::optional<QByteArray> sealed = stored.store().readChunk(share.id, 1, 0);
    // A full chunk is 4194304 bytes of content and 16 more from sealing, 4194320 as stored and
    // sent.
    ASSERT_TRUE(sealed && sealed->size() == 4'194'304 + 16);
    constexpr qint64 kLimit = 1 << 20;
    // Lowered after the upload, which therefore runs under the fixture's own limit. One MiB is
    // less than a single chunk, so the answers can only be sent in pieces.
    relay.settings().memoryLimit = kLimit;
    ASSERT_EQ(relay.memoryBudget().held, 0);

    // Clients that ask for the chunk and never read: each holds one piece of it in the relay, until
    // the next would pass the limit; those are answered "busy" with the page's headers.
    std::vector<std::unique_ptr<UnreadRequest>> stuck;
    for (int i = 0; i < 30; ++i)
        stuck.push_back(std::make_unique<UnreadRequest>(relay.port(), path.toLatin1()));
    ASSERT_TRUE(waitUntil([&] {
        // status() is 0 until a status line has arrived, so this waits until each of the thirty
        // has been either served or refused.
        return std::all_of(stuck.begin(), stuck.end(), [](const auto& r) { return r->status() != 0; });
    }));
    int sending = 0;
    for (const auto& r : stuck) {
        // A busy answer is short enough to be seen whole in 4096 bytes, which lets its end be
        // checked below.
        const QByteArray answer = r->peek(4096);
        if (r->status() == 200) {
            ++sending;
            continue;
        }
        EXPECT_EQ(r->status(), 503);
        EXPECT_TRUE(answer.contains("\r\nCache-Control: no-store\r\n"));
        EXPECT_TRUE(answer.endsWith("\r\n\r\n{\"code\":\"busy\"}")) << answer.toStdString();
    }
    EXPECT_GT(sending, 0);
    EXPECT_LT(sending, 30);
    EXPECT_LE(relay.memoryBudget().held, kLimit);
    // With the upper bound above, this brackets the budget: if 5 clients are being served, at
    // least 5 pieces are accounted for, and never more than 1048576 bytes in all.
    EXPECT_GE(relay.memoryBudget().held, sending * RelayWeb::kAnswerPiece);
    EXPECT_EQ(fetchFrom(relay, "GET", path).status, 503);

    // Once they go, what they held is free again, and a client that reads gets the chunk whole.
    stuck.clear();
    // Closing the sockets frees nothing by itself: the relay has to notice each loss first, so the
    // budget is waited for.
    ASSERT_TRUE(waitUntil([&] { return relay.memoryBudget().held == 0; }));
    const HttpAnswer whole = fetchFrom(relay, "GET", path);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == *sealed);
    EXPECT_EQ(relay.memoryBudget().held, 0);
}

TEST_F(RecipientTest, AnotherGroupCannotTakeTheIdentifierOfALink) {
    const Share share = makeShare();
    const GroupKeys other = GroupKeys::derive(QByteArray(32, 'o'));
    // The request carries the other group's own valid token and a complete body, so the identifier
    // already in use is what is left to refuse.
    const Json body{{"expires", clock.now() + 60'000},
                    {"chunks", {1}},
                    {"size", 16},
                    {"meta", ss(QString::fromLatin1(QByteArray(28, 'm').toBase64()))},
                    {"own", ss(QString::fromLatin1(QByteArray(60, 'o').toBase64()))},
                    {"id", ss(share.id)}};
    const HttpAnswer a =
        fetchFrom(relay, "POST", QStringLiteral("/g/") + other.groupId() + QStringLiteral("/shares"),
                  QByteArray::fromStdString(body.dump()), other.relayTokenText().toLatin1());
    EXPECT_EQ(a.status, 409);
    // The refusal must not leave a half-made share behind in the other group.
    EXPECT_TRUE(stored.shares(other.groupId()).empty());
}

} // namespace
} // namespace zuvo::relay::test
