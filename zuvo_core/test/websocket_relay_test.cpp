// The WebSocket client against the in-process relay: what the relay's log shows of our requests, and
// messages and close codes through it.

#include <memory>

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/websocket.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace std::chrono_literals;
using relay::LogEntry;
using relay::RelayServer;

namespace {

// The signal handlers in openInto hold a reference to this object, so it has to stay at one
// address while the socket can still emit.
struct Client {
    std::unique_ptr<WebSocket> ws;
    QStringList texts;
    QList<QByteArray> binaries;
    // Empty until the socket reports its end, so a test can tell "still open" from any close code.
    std::optional<int> endCode;
    QString error;

    bool waitText(const QString& text) {
        return test::waitUntil([&] { return texts.contains(text); });
    }
};

// The url and headers are taken by value because the coroutine suspends at co_await and needs its
// own copies then. The client is a plain reference, which holds because connectTo keeps it alive
// until the coroutine has finished.
QCoro::Task<void> openInto(Client& c, QUrl url, HeaderList headers) {
    try {
        c.ws = co_await openWebSocket(url, headers);
        // The handlers are connected without another suspension after the socket opened, so no
        // message can be delivered by the event loop in between.
        QObject::connect(c.ws.get(), &WebSocket::textReceived, [&c](const QString& t) { c.texts << t; });
        QObject::connect(c.ws.get(), &WebSocket::binaryReceived,
                         [&c](const QByteArray& b) { c.binaries << b; });
        QObject::connect(c.ws.get(), &WebSocket::ended, [&c](int code, const QString&) { c.endCode = code; });
    } catch (const RelayHttpException& e) {
        // Keeps the status and code as one string, such as "RelayHttpException(401,
        // unauthorized)", which the refusal test compares literally.
        c.error = e.toString();
    } catch (const std::exception& e) {
        c.error = QString::fromUtf8(e.what());
    }
}

// Blocks until the opening has succeeded or failed. On failure ws is null and error holds the
// text. The Client lives on the heap so that returning it does not move the object the handlers
// refer to.
std::unique_ptr<Client> connectTo(const QUrl& url, const HeaderList& headers = {}) {
    auto c = std::make_unique<Client>();
    test::run(openInto(*c, url, headers));
    return c;
}

// 16 random bytes become 32 hex digits. The data message test turns such an id back into its 16
// raw bytes to address a device.
QString randomHexId() {
    return QString::fromLatin1(randomBytes(16).toHex());
}

GroupKeys randomGroup() {
    return GroupKeys::derive(randomBytes(32));
}

// The loop runs on after a match, so the newest upgrade wins. Returns null when the log holds
// none, which callers assert before reading the entry.
const LogEntry* lastUpgrade(const RelayServer& relay) {
    const LogEntry* found = nullptr;
    for (const auto& e : relay.log())
        if (e.kind == LogEntry::Kind::Upgrade) found = &e;
    return found;
}

// Keeps the order and spelling of the names, so comparing the list also catches a moved header or
// a changed letter case.
QList<QByteArray> headerNames(const relay::RequestHead& head) {
    QList<QByteArray> names;
    for (const auto& [name, value] : head.headers)
        names << name;
    return names;
}

} // namespace

TEST(RelaySocket, GroupRequestAsTheRelaySeesItWithAndWithoutABasePath) {
    const GroupKeys keys = randomGroup();
    const QString device = randomHexId();
    struct Case {
        QString relayBase;  // the relay's own base path
        QString clientPath; // the path of the address the client is configured with
    };
    // An empty path and "/" must both mean no base path, and one trailing slash must not matter:
    // "/base/" has to give "/base/g/...", not "/base//g/...".
    const Case cases[] = {{"", ""}, {"", "/"}, {"/base", "/base"}, {"/base", "/base/"}, {"/a/b", "/a/b/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clientPath.toStdString());
        RelayServer::Options options;
        options.basePath = c.relayBase;
        RelayServer relay(options);
        ASSERT_TRUE(relay.listen()) << relay.errorString().toStdString();
        QUrl address = relay.url();
        address.setPath(c.clientPath);
        // Checks the trimming on its own before a connection depends on it: "/a/b/" gives "/a/b"
        // and "/" gives an empty string.
        EXPECT_EQ(relayBasePath(address), c.relayBase);

        auto client = connectTo(relayGroupUrl(address, keys.groupId(), device),
                                relayGroupHeaders(keys.relayTokenText()));
        ASSERT_TRUE(client->ws) << client->error.toStdString();
        const LogEntry* up = lastUpgrade(relay);
        ASSERT_NE(up, nullptr);
        EXPECT_EQ(up->status, 101);
        EXPECT_EQ(up->request.method, "GET");
        EXPECT_EQ(up->request.target,
                  (c.relayBase + "/g/" + keys.groupId() + "?d=" + device + "&v=1").toLatin1());
        const QByteArray auth = up->request.header("Authorization");
        EXPECT_TRUE(auth.startsWith("Bearer "));
        // "Bearer " is 7 characters long, so mid(7) is the bare token.
        EXPECT_EQ(auth.mid(7).size(), 43);
        EXPECT_EQ(auth.mid(7), keys.relayTokenText().toLatin1());
        EXPECT_EQ(up->request.header("User-Agent"), "zuvo-core/1");
        EXPECT_EQ(up->request.header("Sec-WebSocket-Version"), "13");
        // Authorization stands last because it comes from the extra headers and replaces none of
        // the default ones.
        EXPECT_EQ(headerNames(up->request),
                  (QList<QByteArray>{"Host", "User-Agent", "connection", "upgrade", "Sec-WebSocket-Key",
                                     "Sec-WebSocket-Version", "Authorization"}));
        EXPECT_EQ(up->device, device);
        // The greeting is a message of its own after the upgrade, so it may not have arrived yet
        // when connectTo returns.
        ASSERT_TRUE(test::waitUntil([&] { return !client->texts.isEmpty(); }));
        EXPECT_TRUE(client->texts[0].startsWith(R"({"t":"hello")"));
    }
}

TEST(RelaySocket, PairingRoomPathCarriesNoAuthorisation) {
    RelayServer::Options options;
    options.basePath = "/base";
    RelayServer relay(options);
    ASSERT_TRUE(relay.listen());
    QUrl address = relay.url();
    address.setPath("/base/");
    const QString room = randomHexId();

    auto a = connectTo(relayRoomUrl(address, room));
    ASSERT_TRUE(a->ws) << a->error.toStdString();
    const LogEntry* up = lastUpgrade(relay);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->request.target, ("/base/j/" + room).toLatin1());
    // connectTo was called without headers here, so the room is reached by its id in the path
    // alone.
    EXPECT_FALSE(up->request.hasHeader("Authorization"));
    EXPECT_EQ(up->request.header("User-Agent"), "zuvo-core/1");

    // Both sides get "ready"; a message sent before the other side joined arrives after it.
    const QByteArray early = randomBytes(262'200);
    // The second client does not exist yet, so the relay has to hold this message until it joins.
    ASSERT_TRUE(a->ws->sendBinary(early));
    auto b = connectTo(relayRoomUrl(address, room));
    ASSERT_TRUE(b->ws);
    ASSERT_TRUE(a->waitText(R"({"t":"ready"})"));
    ASSERT_TRUE(b->waitText(R"({"t":"ready"})"));
    ASSERT_TRUE(test::waitUntil([&] { return b->binaries.size() == 1; }));
    // Comparing inside EXPECT_TRUE keeps a failure from printing both large buffers.
    EXPECT_TRUE(b->binaries[0] == early);
    ASSERT_TRUE(b->ws->sendBinary("back"));
    ASSERT_TRUE(test::waitUntil([&] { return a->binaries.size() == 1; }));
    EXPECT_EQ(a->binaries[0], "back");

    // Room expiry: "bye" and 4004 on both sides.
    ASSERT_TRUE(relay.expireRoom(room));
    // Both ends must be in before the optionals are dereferenced below.
    ASSERT_TRUE(test::waitUntil([&] { return a->endCode && b->endCode; }));
    EXPECT_EQ(*a->endCode, 4004);
    EXPECT_EQ(*b->endCode, 4004);
    EXPECT_TRUE(a->texts.contains(R"({"t":"bye","code":"expired"})"));
}

TEST(RelaySocket, RelayRefusalsReachTheCaller) {
    RelayServer relay;
    ASSERT_TRUE(relay.listen());
    const GroupKeys keys = randomGroup();
    const QString device = randomHexId();
    const QUrl url = relayGroupUrl(relay.url(), keys.groupId(), device);
    const HeaderList auth = relayGroupHeaders(keys.relayTokenText());

    // Opened without any header, so the relay finds no token.
    EXPECT_EQ(connectTo(url)->error, "RelayHttpException(401, unauthorized)");
    // Only the status is compared: the name has 18 characters and "(400," another five, which
    // makes 23.
    EXPECT_EQ(connectTo(relayGroupUrl(relay.url(), "NOTHEX", device), auth)->error.left(23),
              "RelayHttpException(400,");
    // The test relies on each forced answer serving just the next matching request, since a plain
    // connect to the same path succeeds further down.
    relay.forceResponse("/g/", 401, R"({"code":"x"})");
    EXPECT_EQ(connectTo(url, auth)->error, "RelayHttpException(401, x)");
    relay.forceResponse("/g/", 503, "<html><body>down</body></html>");
    // A body that is not JSON offers no code, which the text shows as null.
    EXPECT_EQ(connectTo(url, auth)->error, "RelayHttpException(503, null)");
    relay.forceBadAccept("/g/");
    // This failure is no HTTP refusal, so its text comes from what() without a status.
    EXPECT_EQ(connectTo(url, auth)->error, "bad Sec-WebSocket-Accept");
    // The first token binds the group; another one is refused afterwards.
    EXPECT_TRUE(connectTo(url, auth)->ws);
    // The url still names the first group and only the token is foreign. The client that bound the
    // group was destroyed at the end of its statement, so the binding has to outlast the
    // connection.
    EXPECT_EQ(connectTo(url, relayGroupHeaders(randomGroup().relayTokenText()))->error,
              "RelayHttpException(401, unauthorized)");
}

TEST(RelaySocket, DataMessagesAndCloseCodesPassThroughTheRelay) {
    RelayServer relay;
    ASSERT_TRUE(relay.listen());
    const GroupKeys keys = randomGroup();
    const QString devA = randomHexId(), devB = randomHexId();
    const HeaderList auth = relayGroupHeaders(keys.relayTokenText());
    auto a = connectTo(relayGroupUrl(relay.url(), keys.groupId(), devA), auth);
    auto b = connectTo(relayGroupUrl(relay.url(), keys.groupId(), devB), auth);
    ASSERT_TRUE(a->ws && b->ws);
    // Waits until the relay lists both devices, so that each message below has its recipient
    // online.
    ASSERT_TRUE(test::waitUntil([&] { return relay.online(keys.groupId()).size() == 2; }));

    // A data message's size, both ways: recipient id out, sender id in, payload unchanged.
    const QByteArray toB = QByteArray(1, '\x02') + randomBytes(262'200 - 17);
    const QByteArray toA = QByteArray(1, '\x02') + randomBytes(262'200 - 17);
    ASSERT_TRUE(a->ws->sendBinary(QByteArray::fromHex(devB.toLatin1()) + toB));
    ASSERT_TRUE(b->ws->sendBinary(QByteArray::fromHex(devA.toLatin1()) + toA));
    ASSERT_TRUE(test::waitUntil([&] { return a->binaries.size() == 1 && b->binaries.size() == 1; }));
    // The relay replaces the recipient's id with the sender's: what A addressed to B arrives at B
    // marked with A's id.
    EXPECT_TRUE(b->binaries[0] == QByteArray::fromHex(devA.toLatin1()) + toB);
    EXPECT_TRUE(a->binaries[0] == QByteArray::fromHex(devB.toLatin1()) + toA);

    // Codes the relay sends, and codes the client sends, as the other side sees them.
    ASSERT_TRUE(relay.closeDevice(keys.groupId(), devB, 4008));
    ASSERT_TRUE(test::waitUntil([&] { return b->endCode.has_value(); }));
    EXPECT_EQ(*b->endCode, 4008);
    a->ws->close(4000);
    ASSERT_TRUE(test::waitUntil([&] { return a->endCode.has_value(); }));
    // Reads the log anew on each call, so the same lambda serves for polling and for the final
    // comparison. Only close frames that came in from clients count.
    const auto closes = [&] {
        std::vector<std::pair<QString, int>> seen;
        for (const auto& e : relay.log())
            if (e.kind == LogEntry::Kind::Close && e.dir == LogEntry::Dir::In)
                seen.emplace_back(e.device, e.code);
        return seen;
    };
    ASSERT_TRUE(test::waitUntil([&] { return !closes().empty(); }));
    // The exact list also requires that B's end, which the relay started, left no incoming close
    // entry.
    EXPECT_EQ(closes(), (std::vector<std::pair<QString, int>>{{devA, 4000}}));
}
