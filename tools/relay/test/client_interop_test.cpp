// Our own WebSocket client against the relay: what the relay sees of its upgrade, how the relay's
// refusals reach it, and traffic and close codes between it and a Qt client.

#include "tools/relay/test/relay_test_support.h"
#include "zuvo_core/src/websocket.h"

using namespace zuvo;
using namespace zuvo::relay;
using namespace zuvo::relay::test;

namespace {

// The socket, or the text of the failure.
struct Opened {
    // Null after a failure: tryOpen assigns it only once openWebSocket has returned a socket, so
    // the tests check it for success.
    std::unique_ptr<WebSocket> ws;
    QString error;
    // Stays 0, and code stays empty, unless the relay answered the upgrade with an HTTP refusal.
    int status = 0;
    std::optional<QString> code;
};

// Takes its arguments by value because the coroutine's frame must own them while it is suspended.
// Failures come back as values, so a test can compare their text.
QCoro::Task<Opened> tryOpen(QUrl url, HeaderList headers) {
    Opened r;
    try {
        r.ws = co_await openWebSocket(url, headers);
    } catch (const RelayHttpException& e) {
        r.error = e.toString();
        r.status = e.status();
        r.code = e.code();
    } catch (const std::exception& e) {
        // Failures without an HTTP refusal, such as a wrong accept key, leave only their text.
        r.error = QString::fromUtf8(e.what());
    }
    co_return r;
}

class ClientInteropTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(relay.listen()); }

    // Runs the event loop until the attempt has succeeded or failed. An empty query or bearer is
    // left out of the request altogether.
    Opened open(const QString& path, const QString& query = {}, const QByteArray& bearer = {}) {
        QUrl url = relay.url();
        url.setPath(path);
        if (!query.isEmpty()) url.setQuery(query);
        HeaderList headers;
        if (!bearer.isEmpty()) headers.append({"Authorization", "Bearer " + bearer});
        return zuvo::test::run(tryOpen(url, headers));
    }

    RelayServer relay;
    QString group = hexId('a');
    QString devA = hexId('1'), devB = hexId('2');
    QByteArray token = relayToken('t');
};

TEST_F(ClientInteropTest, TheRelaySeesTheClientsUpgradeAndTrafficFlowsBothWays) {
    Opened a = open("/g/" + group, "d=" + devA + "&v=1", token);
    ASSERT_TRUE(a.ws) << a.error.toStdString();
    // A reference into the relay's log, so it must not be used after clearLog() below.
    const RequestHead& head = relay.log().front().request;
    EXPECT_EQ(head.path, "/g/" + group);
    EXPECT_EQ(head.query, "d=" + devA + "&v=1");
    EXPECT_EQ(head.header("User-Agent"), "zuvo-core/1");
    EXPECT_EQ(head.header("Sec-WebSocket-Version"), "13");
    // "Bearer " is 7 characters and the token 43.
    EXPECT_EQ(head.header("Authorization").size(), qsizetype(7 + 43));

    QStringList texts;
    QList<QByteArray> binaries;
    int endCode = 0;
    QObject::connect(a.ws.get(), &WebSocket::textReceived, [&](const QString& t) { texts << t; });
    QObject::connect(a.ws.get(), &WebSocket::binaryReceived, [&](const QByteArray& b) { binaries << b; });
    QObject::connect(a.ws.get(), &WebSocket::ended, [&](int code, const QString&) { endCode = code; });
    ASSERT_TRUE(waitUntil([&] { return !texts.isEmpty(); }));
    EXPECT_TRUE(texts.front().startsWith(R"({"t":"hello")"));

    Client b;
    ASSERT_TRUE(b.openGroup(relay, group, devB, token));
    // One byte of value 2 and 262,183 of filler make 262,184 bytes; with the 16-byte device id in
    // front, the message is 262,200 bytes.
    const QByteArray data = QByteArray(1, 2) + QByteArray(262'200 - 17, 'd');
    // The sender puts the recipient's id in front; the relay delivers the message with the
    // sender's id there instead.
    a.ws->sendBinary(QByteArray::fromHex(devB.toLatin1()) + data);
    b.sendTo(devA, data);
    ASSERT_TRUE(b.waitForBinaries(1));
    ASSERT_TRUE(waitUntil([&] { return !binaries.isEmpty(); }));
    EXPECT_EQ(b.binaries()[0], QByteArray::fromHex(devA.toLatin1()) + data);
    EXPECT_EQ(binaries[0], QByteArray::fromHex(devB.toLatin1()) + data);

    a.ws->sendText("ping");
    ASSERT_TRUE(waitUntil([&] { return texts.contains("pong"); }));

    relay.closeDevice(group, devA, 4008);
    // 0 stands for "not ended yet", which works because the expected code is not 0.
    ASSERT_TRUE(waitUntil([&] { return endCode != 0; }));
    EXPECT_EQ(endCode, 4008);

    Opened again = open("/g/" + group, "d=" + devA + "&v=1", token);
    ASSERT_TRUE(again.ws);
    // Drops the entries of the first connection, which had the same device id, so that the search
    // below cannot match them.
    relay.clearLog();
    again.ws->close(4000);
    // Searches afresh on each call, so no pointer is kept while the log grows. The return type is
    // spelled out because &e and nullptr would deduce different ones.
    const auto closeFromA = [&]() -> const LogEntry* {
        for (const LogEntry& e : relay.log())
            if (e.kind == LogEntry::Kind::Close && e.dir == LogEntry::Dir::In && e.device == devA) return &e;
        return nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return closeFromA() != nullptr; }));
    EXPECT_EQ(closeFromA()->code, 4000);
}

TEST_F(ClientInteropTest, RefusalsReachTheClientWithStatusAndCode) {
    // This first connection ties the group to its token; the socket closes at once, yet another
    // token is refused afterwards.
    ASSERT_TRUE(open("/g/" + group, "d=" + devA + "&v=1", token).ws);
    EXPECT_EQ(open("/g/" + group, "d=" + devA + "&v=1", relayToken('x')).error,
              "RelayHttpException(401, unauthorized)");
    EXPECT_EQ(open("/g/" + group, "d=" + devA + "&v=1").error, "RelayHttpException(401, unauthorized)");
    relay.forceResponse("/g/", 503, "<html>down</html>");
    const Opened busy = open("/g/" + group, "d=" + devA + "&v=1", token);
    EXPECT_EQ(busy.status, 503);
    // The body is HTML, so there is no code to read, but the status still arrives.
    EXPECT_EQ(busy.code, std::nullopt);
    relay.forceBadAccept("/j/");
    EXPECT_EQ(open("/j/" + hexId('c')).error, "bad Sec-WebSocket-Accept");

    // The pairing room carries no authorisation; the third socket finds it full.
    Opened first = open("/j/" + hexId('c'));
    // Both sockets must stay in scope to keep the room full for the third attempt.
    Opened second = open("/j/" + hexId('c'));
    ASSERT_TRUE(first.ws && second.ws);
    EXPECT_FALSE(relay.log().back().request.hasHeader("Authorization"));
    EXPECT_EQ(open("/j/" + hexId('c')).error, "RelayHttpException(409, room_full)");
}

} // namespace
