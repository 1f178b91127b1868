// The relay's web service: release lists, install codes, and the group credential on group paths.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "tools/relay/relay_socket.h"
#include "tools/relay/relay_web.h"
#include "tools/relay/test/relay_test_support.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/relay_http.h"

namespace zuvo::relay::test {
namespace {

using namespace std::chrono_literals;

class RelayWebTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(relay.listen());
        base = shareHttpBase(relay.url());
        web.settings().clock = clock.clock();
        installer = installerDir.filePath(QStringLiteral("zuvo-tv 1.4.apk"));
        QFile f(installer);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        for (int i = 0; i < 50'000; ++i)
            f.write(QByteArray::number(i).rightJustified(4, '.'));
        f.close();
        web.settings().installerFile = installer;
    }

    // A plain GET, as a browser or a TV's downloader sends it.
    RawResponse get(const QString& path) {
        return rawUpgrade(relay, path.toUtf8(), {{"upgrade", QByteArray()}, {"connection", QByteArray()}});
    }

    // One request; the reply whatever its status.
    RelayResponse call(QByteArray method, const QString& path,
                       std::optional<QByteArray> token = std::nullopt) {
        const RelayHttp http = RelayHttp(
            std::vector<Millis>{}, 5s,
            token ? std::optional<QString>(QString::fromLatin1(*token)) : std::nullopt,
            [](const QString& c, std::optional<int> s, std::optional<QString> m) {
                return std::make_exception_ptr(UpdateError(c, s, std::move(m)));
            },
            [](const QString& m) { return std::make_exception_ptr(UpdateNetworkError(m)); });
        auto client = http.client();
        return zuvo::test::run(http.send(*client, method, QUrl(base + path)));
    }

    RelayServer relay;
    RelayWeb web{relay};
    ManualClock clock;
    QString base;
    QTemporaryDir installerDir;
    QString installer; // the TV installer install codes lead to
};

TEST_F(RelayWebTest, ReleaseListsPublicAndPerGroup) {
    const QString group = hexId('a');
    const QByteArray token = relayToken('a');
    EXPECT_EQ(call("GET", "/version.json").status, 404);
    EXPECT_EQ(call("GET", "/version.json").code(), QStringLiteral("not_found"));

    const Json list = {{"macos", {{"version", "1.2"}, {"build", 12}}}};
    web.setReleaseList(list);
    const RelayResponse open = call("GET", "/version.json");
    EXPECT_EQ(open.status, 200);
    EXPECT_EQ(open.json(), list);

    const QString groupPath = "/g/" + group + "/update/version.json";
    EXPECT_EQ(call("GET", groupPath).status, 401);
    const RelayResponse withToken = call("GET", groupPath, token);
    EXPECT_EQ(withToken.status, 200);
    EXPECT_EQ(withToken.json(), list);
    // The first request bound the group to its token, as a first upgrade would.
    EXPECT_EQ(call("GET", groupPath, relayToken('b')).status, 401);
    EXPECT_EQ(call("GET", groupPath, relayToken('b')).code(), QStringLiteral("unauthorized"));
    EXPECT_EQ(call("GET", groupPath, "short").status, 401);
    EXPECT_EQ(call("POST", groupPath, token).status, 405);
    EXPECT_EQ(call("GET", "/g/NOTHEX/update/version.json", token).status, 400);
    EXPECT_EQ(call("GET", "/nothing", token).status, 404);
}

TEST_F(RelayWebTest, GroupPathsCheckTheTokenTheGroupSocketBound) {
    const QString group = hexId('c');
    const QByteArray token = relayToken('c');
    auto device = std::make_unique<Client>();
    ASSERT_TRUE(device->openGroup(relay, group, hexId('d'), token));
    device->ws.close();

    const QString install = "/g/" + group + "/install-code";
    EXPECT_EQ(call("POST", install, relayToken('x')).status, 401);
    EXPECT_EQ(call("POST", install).status, 401);
    EXPECT_EQ(call("POST", install, token).status, 201);

    relay.deleteGroup(group);
    const RelayResponse gone = call("POST", install, token);
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(gone.code(), QStringLiteral("group_deleted"));
    EXPECT_EQ(call("GET", "/g/" + group + "/update/version.json", token).status, 410);
    // The public list needs no group at all.
    EXPECT_EQ(call("GET", "/version.json").status, 404);
}

TEST_F(RelayWebTest, TwoAuthorizationHeadersAreRefusedAsOnTheGroupSocket) {
    const QString group = hexId('4');
    const QByteArray bearer = "Bearer " + relayToken('4');
    const QByteArray other = "Bearer " + relayToken('5');
    web.setReleaseList(Json{{"macos", {{"version", "1.2"}}}});
    using HeaderList = QList<std::pair<QByteArray, QByteArray>>;
    // A plain GET (the upgrade headers taken off) on a group path, and the group socket's upgrade.
    const auto get = [&](const HeaderList& authorization) {
        return rawUpgrade(relay, ("/g/" + group + "/update/version.json").toLatin1(),
                          HeaderList{{"upgrade", QByteArray()}, {"connection", QByteArray()}} +
                              authorization);
    };
    const auto upgrade = [&](const HeaderList& authorization) {
        return rawUpgrade(relay, groupTarget("", group, hexId('1')), authorization);
    };
    struct Case {
        const char* what;
        HeaderList authorization;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"the same token twice", {{"Authorization", bearer}, {"Authorization", bearer}}},
             {"the group's token first", {{"Authorization", bearer}, {"authorization", other}}},
             {"the group's token second", {{"Authorization", other}, {"Authorization", bearer}}},
         }) {
        SCOPED_TRACE(c.what);
        const RawResponse refused = get(c.authorization);
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.body, R"({"code":"unauthorized"})");
        EXPECT_EQ(upgrade(c.authorization).status, 401);
    }
    // Nothing was bound by the refused requests: the first single header binds the group.
    EXPECT_EQ(get({{"Authorization", bearer}}).status, 200);
    EXPECT_EQ(get({{"Authorization", other}}).status, 401);
    EXPECT_EQ(upgrade({{"Authorization", bearer}}).status, 101);
}

TEST_F(RelayWebTest, InstallCodesAreSixDigitsWithAnExpiryAndAnAddressThatServesTheInstaller) {
    const QString group = hexId('e');
    const QByteArray token = relayToken('e');
    web.settings().installCodeLifetime = 10min;
    const RelayResponse first = call("POST", "/g/" + group + "/install-code", token);
    ASSERT_EQ(first.status, 201);
    const Json body = *first.json();
    const QString code = QString::fromStdString(body["code"].get<std::string>());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]{6}$")).match(code).hasMatch())
        << code.toStdString();
    EXPECT_EQ(QString::fromStdString(body["url"].get<std::string>()), base + "/i/" + code);
    EXPECT_EQ(body["expires"].get<std::int64_t>(), clock.now() + 600'000);

    call("POST", "/g/" + group + "/install-code", token);
    const auto issued = web.installCodes(group);
    ASSERT_EQ(issued.size(), 2u);
    EXPECT_EQ(issued[0].code, code);
    EXPECT_TRUE(web.installCodes(hexId('f')).empty());

    // The code's address serves the installer while the code lives.
    const QString path = "/i/" + code;
    QFile f(installer);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    const RawResponse served = get(path);
    ASSERT_EQ(served.status, 200);
    EXPECT_TRUE(served.body == bytes) << served.body.size() << " bytes of " << bytes.size();
    EXPECT_TRUE(served.head.contains("\r\nContent-Type: application/vnd.android.package-archive\r\n"));
    EXPECT_TRUE(served.head.contains("\r\nContent-Disposition: attachment; filename=\"zuvo-tv 1.4.apk\"; "
                                     "filename*=UTF-8''zuvo-tv%201.4.apk\r\n"))
        << served.head.constData();
    EXPECT_TRUE(served.head.contains("\r\nCache-Control: no-store\r\n"));
    // Another code, or the address without one, leads nowhere.
    int other = 0;
    while (other == issued[0].code.toInt() || other == issued[1].code.toInt())
        ++other;
    EXPECT_EQ(get(QStringLiteral("/i/%1").arg(other, 6, 10, QLatin1Char('0'))).status, 404);
    EXPECT_EQ(get(QStringLiteral("/i/")).status, 404);
    EXPECT_EQ(get(path + "0").status, 404);

    // An installer with a name beyond ASCII keeps it in the exact form; the plain one replaces it.
    const QString renamed = installerDir.filePath(QStringLiteral("zuvo \"télé\".apk"));
    ASSERT_TRUE(QFile::copy(installer, renamed));
    web.settings().installerFile = renamed;
    const RawResponse named = get(path);
    ASSERT_EQ(named.status, 200);
    EXPECT_TRUE(named.head.contains("\r\nContent-Disposition: attachment; filename=\"zuvo _t_l__.apk\"; "
                                    "filename*=UTF-8''zuvo%20%22t%C3%A9l%C3%A9%22.apk\r\n"))
        << named.head.constData();

    // Expired: gone.
    clock.advance(10min);
    const RawResponse expired = get(path);
    EXPECT_EQ(expired.status, 404);
    EXPECT_EQ(expired.body, R"({"code":"not_found"})");
}

TEST_F(RelayWebTest, ExpiredInstallCodesGoAndAGroupHoldsOnlySoManyLive) {
    const QString group = hexId('7');
    const QByteArray token = relayToken('7');
    const QString path = "/g/" + group + "/install-code";
    web.settings().installCodesPerGroup = 3;
    web.settings().installCodesTotal = 5;
    relay.settings().addresses.reservePercent = 0; // every code here comes from one address
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(call("POST", path, token).status, 201);
    const RelayResponse busy = call("POST", path, token);
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.code(), QStringLiteral("rate_limited"));
    // Another group has its own three, until the relay's five are out.
    EXPECT_EQ(call("POST", "/g/" + hexId('8') + "/install-code", relayToken('8')).status, 201);
    EXPECT_EQ(call("POST", "/g/" + hexId('8') + "/install-code", relayToken('8')).status, 201);
    EXPECT_EQ(call("POST", "/g/" + hexId('8') + "/install-code", relayToken('8')).status, 429);

    // Expired codes are dropped and make room.
    clock.advance(web.settings().installCodeLifetime);
    EXPECT_TRUE(web.installCodes(group).empty());
    EXPECT_EQ(call("POST", path, token).status, 201);
    web.purgeInstallCodes();
    EXPECT_EQ(web.installCodes(group).size(), 1u);
    EXPECT_TRUE(web.installCodes(hexId('8')).empty());
}

// Without a fixed web address an install code leads to the host its device asked with: its Host header
// when that is a well-formed host and port, or from the trusted proxy the host and scheme it forwards.
// Anything that could carry more into the address (a path, a user, a space, a wildcard address) leads
// to the address the relay listens on instead.
TEST_F(RelayWebTest, InstallLinksUseTheHostTheDeviceAskedWithWhenItIsWellFormed) {
    const QString group = hexId('d');
    const QByteArray token = relayToken('d');
    web.settings().installCodesPerGroup = 1000;
    relay.settings().addresses.installCodes = 0;
    using HeaderList = QList<std::pair<QByteArray, QByteArray>>;
    // The address the code leads to, without "/i/<code>"; or the status of a refusal.
    const auto linkBase = [&](const HeaderList& headers) {
        QByteArray head = "POST /g/" + group.toLatin1() + "/install-code HTTP/1.1\r\n";
        for (const auto& [name, value] : headers)
            head += name + ": " + value + "\r\n";
        const RawResponse r = rawExchange(relay.port(), head + "Authorization: Bearer " + token +
                                                            "\r\nContent-Length: 0\r\n\r\n");
        const std::optional<Json> body = parseJsonText(QByteArrayView(r.body));
        if (r.status != 201 || !body || !body->contains("url"))
            return QStringLiteral("status %1").arg(r.status);
        const QString url = QString::fromStdString((*body)["url"].get<std::string>());
        return url.left(url.lastIndexOf("/i/"));
    };
    struct Case {
        const char* name;
        HeaderList headers;
        QString base;
    };
    const std::vector<Case> direct = {
        {"a name and a port", {{"Host", "relay.lan:8080"}}, "http://relay.lan:8080"},
        {"a name", {{"Host", "Relay-1.example.org"}}, "http://Relay-1.example.org"},
        {"an IPv4 address", {{"Host", "192.168.1.20:9000"}}, "http://192.168.1.20:9000"},
        {"an IPv6 address", {{"Host", "[fd00::1]:9000"}}, "http://[fd00::1]:9000"},
        {"a path", {{"Host", "evil.example/x"}}, base},
        {"a user", {{"Host", "user@evil.example"}}, base},
        {"a space", {{"Host", "relay.lan evil.example"}}, base},
        {"a query", {{"Host", "relay.lan?x=1"}}, base},
        {"a fragment", {{"Host", "relay.lan#x"}}, base},
        {"a port out of range", {{"Host", "relay.lan:70000"}}, base},
        {"an empty port", {{"Host", "relay.lan:"}}, base},
        {"a label ending in a hyphen", {{"Host", "relay-.lan"}}, base},
        {"an empty label", {{"Host", "relay..lan"}}, base},
        {"a wildcard address", {{"Host", "0.0.0.0:8080"}}, base},
        {"an IPv6 zone", {{"Host", "[fe80::1%25eth0]"}}, base},
        {"a percent sign", {{"Host", "relay%2Flan"}}, base},
        {"no Host", {}, base},
        {"two Host headers", {{"Host", "a.example"}, {"Host", "b.example"}}, base},
        // Only the trusted proxy's forwarded host is believed.
        {"a forwarded host from anyone",
         {{"Host", "relay.lan"}, {"X-Forwarded-Host", "evil.example"}, {"X-Forwarded-Proto", "https"}},
         "http://relay.lan"},
    };
    for (const Case& c : direct)
        EXPECT_EQ(linkBase(c.headers), c.base) << c.name;

    relay.settings().addresses.trustedProxy = QHostAddress::LocalHost;
    const std::vector<Case> proxied = {
        {"the forwarded host and scheme",
         {{"Host", "127.0.0.1:1"}, {"X-Forwarded-Host", "relay.example"}, {"X-Forwarded-Proto", "https"}},
         "https://relay.example"},
        {"the entries the nearest proxy added",
         {{"X-Forwarded-Host", "evil.example, relay.example:8443"}, {"X-Forwarded-Proto", "https, http"}},
         "http://relay.example:8443"},
        {"the Host without a forwarded host", {{"Host", "relay.lan"}}, "http://relay.lan"},
        {"a forwarded host with a path",
         {{"Host", "relay.lan"}, {"X-Forwarded-Host", "evil.example/x"}},
         base},
    };
    for (const Case& c : proxied)
        EXPECT_EQ(linkBase(c.headers), c.base) << c.name;

    // A fixed web address is used whatever the request says.
    web.settings().installBase = QStringLiteral("https://relay.example/zuvo");
    EXPECT_EQ(linkBase({{"Host", "relay.lan"}}), QStringLiteral("https://relay.example/zuvo"));
}

TEST_F(RelayWebTest, WithoutAnInstallerNoInstallCodeIsIssued) {
    const QString group = hexId('6');
    const QByteArray token = relayToken('6');
    const QString path = "/g/" + group + "/install-code";
    ASSERT_EQ(call("POST", path, token).status, 201);
    const QString live = web.installCodes(group).back().code;

    // No installer given, or the given one gone: the request says so, and a live code's address too.
    for (const QString& file :
         {QString(), installerDir.filePath(QStringLiteral("missing.apk")), installerDir.path()}) {
        SCOPED_TRACE(file.toStdString());
        web.settings().installerFile = file;
        const RelayResponse refused = call("POST", path, token);
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.code(), QStringLiteral("unavailable"));
        const RawResponse served = get("/i/" + live);
        EXPECT_EQ(served.status, 503);
        EXPECT_EQ(served.body, R"({"code":"unavailable"})");
    }
    EXPECT_EQ(web.installCodes(group).size(), 1u);
    // The group's credential is still checked first.
    EXPECT_EQ(call("POST", path, relayToken('x')).status, 401);
}

// The program hands out install codes only with an installer to lead them to, and serves it.
TEST_F(RelayWebTest, TheProgramIssuesInstallCodesOnlyWithItsInstaller) {
    const QString path = "/g/" + hexId('3') + "/install-code";
    {
        RelayProgram without({"--listen", "127.0.0.1:0"});
        base = shareHttpBase(without.waitForAddress());
        const RelayResponse refused = call("POST", path, relayToken('3'));
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.code(), QStringLiteral("unavailable"));
    }
    RelayProgram with({"--listen", "127.0.0.1:0", "--installer", installer});
    base = shareHttpBase(with.waitForAddress());
    const RelayResponse issued = call("POST", path, relayToken('3'));
    ASSERT_EQ(issued.status, 201);
    const QString url = QString::fromStdString((*issued.json())["url"].get<std::string>());
    ASSERT_TRUE(url.startsWith(base + "/i/")) << url.toStdString();
    const RelayResponse served = call("GET", url.mid(base.size()));
    EXPECT_EQ(served.status, 200);
    QFile f(installer);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(served.body == f.readAll());
    EXPECT_EQ(call("GET", url.endsWith(u"123456") ? "/i/654321" : "/i/123456").status, 404);

    // An installer that is not there stops it at the start.
    QProcess missing;
    missing.start(QStringLiteral(ZUVO_RELAY_PROGRAM), {"--listen", "127.0.0.1:0", "--installer",
                                                       installerDir.filePath(QStringLiteral("none.apk"))});
    ASSERT_TRUE(waitUntil([&] { return missing.state() == QProcess::NotRunning; }));
    EXPECT_EQ(missing.exitCode(), 2);
    EXPECT_TRUE(missing.readAllStandardError().contains("--installer"));
}

TEST_F(RelayWebTest, TheReleaseListComesFromItsFileWhileTheRelayRuns) {
    QTemporaryDir dir;
    const QString file = dir.filePath("releases.json");
    web.settings().releaseFile = file;
    const QString groupPath = "/g/" + hexId('6') + "/update/version.json";
    EXPECT_EQ(call("GET", "/version.json").status, 404); // no file yet: up to date
    const Json list = {{"macos", {{"version", "1.3"}, {"build", 13}}}};
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QByteArray::fromStdString(list.dump()));
    out.close();
    EXPECT_EQ(call("GET", "/version.json").json(), list);
    EXPECT_EQ(call("GET", groupPath, relayToken('6')).json(), list);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("not json");
    out.close();
    EXPECT_EQ(call("GET", "/version.json").status, 500);
}

// Bodies together hold at most a quarter of the memory limit (1 MiB of 4 here); past it the relay is
// busy, not full, and says so before reading a byte of the body.
TEST_F(RelayWebTest, ABodyPastTheMemoryLimitIsRefusedBeforeItIsRead) {
    relay.settings().memoryLimit = 4 << 20;
    const RelayHttp http = RelayHttp::update(std::nullopt);
    auto client = http.client();
    RelaySendOptions big;
    big.body = QByteArray(600 * 1024, 'b');
    // Two of them cannot be held at once: the second is refused while the first is held unanswered.
    web.holdAnswers(QStringLiteral("/version.json"));
    std::optional<RelayResponse> first;
    auto held = [](std::optional<RelayResponse>& into, const RelayHttp& h, RelayHttpClient& c, QUrl url,
                   RelaySendOptions o) -> QCoro::Task<void> {
        into = co_await h.send(c, "POST", url, o);
    }(first, http, *client, QUrl(base + "/version.json"), big);
    ASSERT_TRUE(waitUntil([&] { return web.heldCount() == 1; }));
    EXPECT_EQ(relay.memoryBudget().held, 600 * 1024);
    auto other = http.client();
    const RelayResponse refused =
        zuvo::test::run(http.send(*other, "POST", QUrl(base + "/version.json"), big));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.code(), QStringLiteral("busy"));
    EXPECT_EQ(web.requests().back().bodySize, 0);
    web.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return first.has_value(); }));
    EXPECT_EQ(first->status, 405);
    EXPECT_EQ(relay.memoryBudget().held, 0);
}

// A body is given time while it keeps arriving, however long it takes in all; one from which nothing
// arrived for the idle time is closed unanswered, and its bytes are no longer held.
TEST_F(RelayWebTest, ABodyIsReadWhileItKeepsArrivingAndClosedOnceItStops) {
    const std::chrono::milliseconds idle = zuvo::test::scaled(1s);
    web.settings().bodyIdle = idle;
    struct Case {
        const char* name;
        int slices; // sent one every tenth of the idle time
        int status; // 0: closed without an answer
    };
    const qint64 length = 40 * 1024;
    const std::vector<Case> cases = {
        {"arriving for four times the idle time", 40, 405},
        {"stopping halfway", 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTcpSocket tcp;
        tcp.connectToHost(QHostAddress::LocalHost, relay.port());
        tcp.write("POST /version.json HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(length) +
                  "\r\n\r\n");
        int sent = 0;
        QTimer pace;
        QObject::connect(&pace, &QTimer::timeout, [&] {
            if (sent++ < c.slices) tcp.write(QByteArray(length / 40, 'b'));
        });
        pace.start(idle / 10);
        ASSERT_TRUE(waitUntil([&] { return sent > c.slices; }, 2 * idle * c.slices / 10));
        EXPECT_TRUE(waitUntil([&] { return tcp.state() == QAbstractSocket::UnconnectedState; }, 4 * idle));
        const QByteArray answer = tcp.readAll();
        EXPECT_EQ(answer.mid(9, 3).toInt(), c.status) << answer.left(40).toStdString();
        EXPECT_EQ(relay.memoryBudget().held, 0);
    }
}

TEST_F(RelayWebTest, ForcedAnswersAndTheRequestLog) {
    WebResponse redirect;
    redirect.status = 302;
    redirect.headers.append(std::pair<QByteArray, QByteArray>("Location", "https://login.example/"));
    web.forceResponse(QStringLiteral("/version"), redirect, 1);
    const RelayResponse r = call("GET", "/version.json");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location, QStringLiteral("https://login.example/"));
    EXPECT_EQ(call("GET", "/version.json").status, 404); // used up

    ASSERT_EQ(web.requests().size(), 2u);
    EXPECT_EQ(web.requests()[0].method, "GET");
    EXPECT_EQ(web.requests()[0].path, QStringLiteral("/version.json"));
    EXPECT_EQ(web.requests()[0].status, 302);
    EXPECT_EQ(web.requests()[1].status, 404);
}

TEST(RelayWebBase, EndpointsLiveUnderTheBasePath) {
    RelayServer::Options options;
    options.basePath = QStringLiteral("/relay");
    RelayServer relay(options);
    ASSERT_TRUE(relay.listen());
    RelayWeb web(relay);
    web.setReleaseList(Json{{"macos", 1}});
    const QString base = shareHttpBase(relay.url());
    EXPECT_TRUE(base.endsWith(QLatin1String("/relay")));
    const RelayHttp http = RelayHttp::update(std::nullopt);
    auto client = http.client();
    EXPECT_EQ(zuvo::test::run(http.send(*client, "GET", QUrl(base + "/version.json"))).status, 200);
    const QString outside = base.chopped(6) + "/version.json";
    EXPECT_EQ(zuvo::test::run(http.send(*client, "GET", QUrl(outside))).status, 404);
}

} // namespace
} // namespace zuvo::relay::test
