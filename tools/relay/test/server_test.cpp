// The server around the endpoints: base paths, forced answers, lasting state and the zuvo-relay program.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "tools/relay/test/relay_test_support.h"

using namespace zuvo::relay;
using namespace zuvo::relay::test;

namespace {

// Checks the relay from outside, through loopback sockets: first as a RelayServer inside the test
// process, then as the separate program started with command-line options. Clients open groups and
// rooms, while raw requests show the bare HTTP answers that a Client would hide. The restart tests
// share one pattern: change state on a data folder, wait until the relay shows the change is done,
// then start another relay on that folder or on a copy. That wait matters, because without it the
// second relay could be checked for something the first had not yet processed.
TEST(RelayServerTest, BasePathPrefixesEveryEndpoint) {
    // Both spellings must come to the same prefix: "/zr/" also gives an address ending in "/zr"
    // and a logged path of "/zr/g/..." without a doubled slash.
    for (const QString base : {"/zr", "/zr/"}) {
        SCOPED_TRACE(base.toStdString());
        RelayServer::Options options;
        options.basePath = base;
        RelayServer relay(options);
        ASSERT_TRUE(relay.listen());
        EXPECT_EQ(relay.url().toString(), "ws://127.0.0.1:" + QString::number(relay.port()) + "/zr");
        Client a;
        ASSERT_TRUE(a.openGroup(relay, kGroup, kDevA, relayToken('t')));
        EXPECT_EQ(relay.log().front().request.path, "/zr/g/" + kGroup);
        Client r;
        EXPECT_TRUE(r.openRoom(relay, hexId('c')));
        // The token is the one this group has just accepted, so the 404 comes from the missing
        // prefix and not from authorization.
        EXPECT_EQ(rawUpgrade(relay, groupTarget("", kGroup, kDevB),
                             {{"Authorization", "Bearer " + relayToken('t')}})
                      .status,
                  404);
    }
}

TEST(RelayServerTest, ForcedAnswers) {
    RelayServer relay;
    ASSERT_TRUE(relay.listen());
    const QByteArray target = groupTarget("", kGroup, kDevA);
    const QList<std::pair<QByteArray, QByteArray>> auth = {{"Authorization", "Bearer " + relayToken('t')}};

    // The request carries good credentials, so the 503 can only be the forced answer. The final 2
    // is how many matching requests get it.
    relay.forceResponse("/g/", 503, "<html>busy</html>", 2);
    for (int i = 0; i < 2; ++i) {
        const RawResponse r = rawUpgrade(relay, target, auth);
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, "<html>busy</html>");
    }
    Client a;
    EXPECT_TRUE(a.openGroup(relay, kGroup, kDevA, relayToken('t'))); // the third goes through
    EXPECT_EQ(relay.log().back().kind, LogEntry::Kind::Text);

    // A body that is announced and never sent: the head arrives, the socket stays open.
    relay.forceStalledBody("/j/", 401);
    const RawResponse stalled = rawUpgrade(relay, ("/j/" + hexId('c')).toLatin1(), {}, false);
    EXPECT_EQ(stalled.status, 401);
    EXPECT_TRUE(stalled.head.contains("Content-Length: 64"));
    EXPECT_TRUE(stalled.body.isEmpty());

    // 101 with an accept key that does not match the request's key.
    relay.forceBadAccept("/j/");
    const RawResponse bad = rawUpgrade(relay, ("/j/" + hexId('c')).toLatin1());
    EXPECT_EQ(bad.status, 101);
    EXPECT_TRUE(bad.head.contains("Sec-WebSocket-Accept: "));
    EXPECT_FALSE(bad.head.contains("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")); // the right answer for the fixed key
    // No count was given for the stalled or the bad answer, yet the same room now opens: each was
    // used up by one request.
    Client room;
    EXPECT_TRUE(room.openRoom(relay, hexId('c')));
}

// A plain GET; everything that came back once the answer ends with `last`.
QByteArray plainGet(const RelayServer& relay, const QByteArray& target, const QByteArray& last) {
    QTcpSocket tcp;
    tcp.connectToHost(QHostAddress::LocalHost, relay.port());
    // Written before the connection is up: QTcpSocket buffers the bytes and sends them once
    // connected, while the wait below runs.
    tcp.write("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray answer;
    // The answer may arrive in pieces, so they are gathered until the end mark shows. The result
    // of the wait is ignored: if the mark never comes, the caller gets what did arrive and its own
    // check fails on that.
    waitUntil([&] {
        answer += tcp.readAll();
        return answer.endsWith(last);
    });
    return answer;
}

TEST(RelayServerTest, RequestsThatAreNotUpgradesGoToTheHttpHandler) {
    RelayServer relay;
    ASSERT_TRUE(relay.listen());
    EXPECT_TRUE(plainGet(relay, "/version.json", "}").startsWith("HTTP/1.1 404"));

    QByteArray seenPath;
    relay.setHttpHandler([&](const RequestHead& head, QTcpSocket* socket) {
        seenPath = head.target;
        // Takes the request head off the socket; the handler owns the whole exchange from here,
        // including the closing.
        socket->read(head.size);
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        // Closes only after the pending bytes are written, so the answer is not cut short.
        socket->disconnectFromHost();
    });
    EXPECT_TRUE(plainGet(relay, "/version.json", "ok").startsWith("HTTP/1.1 200"));
    EXPECT_EQ(seenPath, "/version.json");
}

// The folder as a crash leaves it: the running relay's files (database and write-ahead log) copied as
// they are.
TEST(RelayServerTest, DataFolderOfARelayThatNeverStoppedHoldsEveryAnsweredChange) {
    QTemporaryDir dir, copy;
    RelayServer::Options options;
    options.dataDir = dir.path();
    // This relay stays alive to the end of the test, so nothing it might write while shutting down
    // can reach the copy.
    RelayServer relay(options);
    ASSERT_TRUE(relay.listen());
    Client a;
    ASSERT_TRUE(a.openGroup(relay, kGroup, kDevA, relayToken('t')));
    a.sendJson({{"t", "roster.put"}, {"ver", 1}, {"blob", "AAAA"}});
    ASSERT_TRUE(a.waitForJson("roster"));
    Client b;
    ASSERT_TRUE(b.openGroup(relay, hexId('b'), kDevB, relayToken('u')));
    // Every file is taken, since a recent change may be in the write-ahead log and not yet in the
    // database file.
    for (const QString& name : QDir(dir.path()).entryList(QDir::Files))
        ASSERT_TRUE(QFile::copy(dir.filePath(name), copy.filePath(name)));

    options.dataDir = copy.path();
    RelayServer again(options);
    ASSERT_TRUE(again.listen()) << again.errorString().toStdString();
    EXPECT_EQ(again.roster(kGroup), std::optional(std::pair<qint64, QString>(1, "AAAA")));
    EXPECT_EQ(again.knownDevices(hexId('b')), QStringList({kDevB}));
    EXPECT_TRUE(again.knownDevices(hexId('c')).isEmpty());
    // Device B is known to this group, so only the token can be at fault: the copy also holds the
    // token the group was first opened with.
    EXPECT_EQ(rawUpgrade(again, groupTarget("", hexId('b'), kDevB),
                         {{"Authorization", "Bearer " + relayToken('x')}})
                  .status,
              401);
}

TEST(RelayServerTest, DataFolderKeepsGroupStateAcrossRestarts) {
    QTemporaryDir dir;
    RelayServer::Options options;
    options.dataDir = dir.path();
    const QString deleted = hexId('b');
    {
        RelayServer relay(options);
        ASSERT_TRUE(relay.listen());
        Client a;
        ASSERT_TRUE(a.openGroup(relay, kGroup, kDevA, relayToken('t')));
        a.sendJson({{"t", "roster.put"}, {"ver", 3}, {"blob", "Um9zdGVy"}});
        a.sendJson({{"t", "push.register"}, {"token", "push-a"}});
        ASSERT_TRUE(a.waitForJson("roster"));
        // The roster answer says nothing about the push token, so the relay itself is asked until
        // it has it.
        ASSERT_TRUE(waitUntil([&] { return relay.pushToken(kGroup, kDevA).has_value(); }));
        Client b;
        ASSERT_TRUE(b.openGroup(relay, deleted, kDevB, relayToken('u')));
        b.sendJson({{"t", "group.delete"}});
        // The end of the socket shows that the deletion was handled before the scope closes and
        // destroys the relay.
        ASSERT_TRUE(b.waitForEnd());
    }
    EXPECT_FALSE(QDir(dir.path()).entryList(QDir::Files).filter(".tmp").size() > 0);

    RelayServer relay(options);
    ASSERT_TRUE(relay.listen());
    // With enrollment closed, a device is let in only if the relay remembers it, which is what
    // tells A from B below.
    relay.setEnrollmentOpen(kGroup, false);
    const auto refusal = [&](const QString& group, const QString& device, char token) {
        return rawUpgrade(relay, groupTarget("", group, device),
                          {{"Authorization", "Bearer " + relayToken(token)}})
            .status;
    };
    EXPECT_EQ(refusal(kGroup, kDevA, 'x'), 401); // the first token is still the group's
    EXPECT_EQ(refusal(kGroup, kDevB, 't'), 403); // B was never seen
    // Even the group's former device and token get 410, not a fresh group: the deletion itself is
    // remembered.
    EXPECT_EQ(refusal(deleted, kDevB, 'u'), 410);
    Client a;
    ASSERT_TRUE(a.openGroup(relay, kGroup, kDevA, relayToken('t')));
    const Json hello = a.json("hello").front();
    // A has not registered again since the restart, so its push entry can only come from the
    // folder.
    EXPECT_EQ(hello["push"], Json::array({ss(kDevA)}));
    EXPECT_EQ(hello["roster"].dump(), R"({"ver":3,"blob":"Um9zdGVy"})");
}

// --- the program ------------------------------------------------------------------------------------

using Program = RelayProgram;

// Appends to the relay's own path so that a base survives: "/relay" becomes "/relay/g/" and the
// group. False if the socket does not open or no "hello" follows.
bool openGroupAt(Client& c, const QUrl& relay, const QByteArray& token) {
    QUrl url = relay;
    url.setPath(relay.path() + "/g/" + kGroup);
    url.setQuery("d=" + kDevA + "&v=1");
    return c.open(url, token) && c.waitForJson("hello");
}

TEST(RelayProgramTest, PrintsItsAddressAndServesUntilStopped) {
    // Port 0 lets the system pick a free port, so the printed address is the only way to learn it.
    Program relay({"--listen", "127.0.0.1:0", "--base", "/relay"});
    const QUrl url = relay.waitForAddress();
    ASSERT_TRUE(url.isValid());
    EXPECT_EQ(url.scheme(), "ws");
    EXPECT_EQ(url.host(), "127.0.0.1");
    EXPECT_GT(url.port(), 0);
    EXPECT_EQ(url.path(), "/relay");
    Client a;
    ASSERT_TRUE(openGroupAt(a, url, relayToken('t')));
    EXPECT_TRUE(relay.stop());
    EXPECT_TRUE(a.waitForEnd());
}

TEST(RelayProgramTest, DataFolderSurvivesARestart) {
    QTemporaryDir dir;
    {
        Program relay({"--listen", "127.0.0.1:0", "--data", dir.path()});
        const QUrl url = relay.waitForAddress();
        Client a;
        ASSERT_TRUE(openGroupAt(a, url, relayToken('t')));
        a.sendJson({{"t", "roster.put"}, {"ver", 1}, {"blob", "AAAA"}});
        ASSERT_TRUE(a.waitForJson("roster"));
        EXPECT_TRUE(relay.stop());
    }
    EXPECT_TRUE(QFile::exists(dir.filePath("relay.db")));
    Program relay({"--listen", "127.0.0.1:0", "--data", dir.path()});
    const QUrl url = relay.waitForAddress();
    Client other;
    // A wrong address would fail here too; the good token succeeding on the same one below rules
    // that out.
    EXPECT_FALSE(openGroupAt(other, url, relayToken('x')));
    Client a;
    ASSERT_TRUE(openGroupAt(a, url, relayToken('t')));
    EXPECT_EQ(a.json("hello").front()["roster"]["ver"], 1);
    EXPECT_TRUE(relay.stop());
}

TEST(RelayProgramTest, RefusesABadListenAddress) {
    QProcess p;
    p.start(QStringLiteral(ZUVO_RELAY_PROGRAM), {"--listen", "nowhere"});
    ASSERT_TRUE(waitUntil([&] { return p.state() == QProcess::NotRunning; }));
    EXPECT_NE(p.exitCode(), 0);
    // The message must name the option, so a failure for some other reason does not pass.
    EXPECT_TRUE(p.readAllStandardError().contains("--listen"));
}

} // namespace

namespace {

TEST(RelayServerTest, GoesAwayCleanlyWithSocketsInEveryState) {
    // Held by pointer so the relay can be destroyed while its clients are still connected.
    auto relay = std::make_unique<RelayServer>();
    ASSERT_TRUE(relay->listen());
    Client a, b, room;
    ASSERT_TRUE(a.openGroup(*relay, kGroup, kDevA, relayToken('t')));
    ASSERT_TRUE(b.openGroup(*relay, kGroup, kDevB, relayToken('t')));
    ASSERT_TRUE(room.openRoom(*relay, hexId('c')));
    relay->holdBinary(kGroup, kDevA, kDevB);
    a.sendTo(kDevB, "\x01held");
    QTcpSocket halfHead;
    halfHead.connectToHost(QHostAddress::LocalHost, relay->port());
    halfHead.write("GET /g/");
    // Once the binary message is logged the relay has received it, so the reset happens with a
    // message still held for B.
    ASSERT_TRUE(waitUntil(
        [&] { return !relay->log().empty() && relay->log().back().kind == LogEntry::Kind::Binary; }));
    relay.reset();
    EXPECT_TRUE(a.waitForEnd());
    EXPECT_TRUE(b.waitForEnd());
    EXPECT_TRUE(room.waitForEnd());
}

} // namespace
