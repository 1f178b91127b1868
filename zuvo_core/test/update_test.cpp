// The release and install-code client: the release list's rules, install codes, and both requests
// against the in-process relay's web service.

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "tools/relay/relay_web.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/node.h"
#include "zuvo_core/src/node_core.h"
#include "zuvo_core/src/update.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace std::chrono_literals;
using relay::RelayServer;
using relay::RelayWeb;
using relay::WebResponse;
using Json = nlohmann::ordered_json;

namespace {

// As many hex digits as a SHA-256 digest has, in lower case, the form in which parsed entries are
// expected to hold it.
const std::string kDigest(64, 'a');

// A whole, valid entry. Tests change one part of it, so a refusal can be traced to that part.
Json entry(std::int64_t build, std::string url = "https://dl.example/zuvo-1.2.dmg") {
    return Json{{"version", "1.2"}, {"build", build}, {"url", url}, {"sha256", kDigest}, {"size", 1000}};
}

TEST(ReleaseEntryTest, RulesOfTheReleaseList) {
    // Returns the valid entry with one key replaced, or with the key erased when the value is
    // discarded.
    const auto with = [](const char* key, Json value) {
        Json e = entry(12);
        if (value.is_discarded())
            e.erase(key);
        else
            e[key] = std::move(value);
        return e;
    };
    // A discarded value marks removal because it is distinct from JSON null, which would be stored
    // under the key like other values.
    const Json removed = Json::value_t::discarded;
    // A bad version, build, url or digest drops the entry, but a bad size does not: -5, "12", 1.5
    // and a missing size are all kept with size 0. The build has to be a JSON integer, so even
    // 12.0 is refused.
    const struct {
        const char* what;
        Json value;
        bool kept;
        std::int64_t size;
    } cases[] = {
        {"whole", entry(12), true, 1000},
        {"upper-case digest", with("sha256", std::string(64, 'A')), true, 1000},
        {"63 digits", with("sha256", std::string(63, 'a')), false, 0},
        {"not hex", with("sha256", std::string(64, 'g')), false, 0},
        {"size -5", with("size", -5), true, 0},
        {"size \"12\"", with("size", "12"), true, 0},
        {"size 1.5", with("size", 1.5), true, 0},
        {"no size", with("size", removed), true, 0},
        {"ftp url", with("url", "ftp://dl.example/z.dmg"), false, 0},
        {"url without host", with("url", "https:///z.dmg"), false, 0},
        {"build 12.0", with("build", 12.0), false, 0},
        {"build \"12\"", with("build", "12"), false, 0},
        {"no version", with("version", removed), false, 0},
        {"not an object", Json::array(), false, 0},
    };
    for (const auto& c : cases) {
        const auto parsed = ReleaseEntry::parse(c.value);
        // This has to be an ASSERT, since the lines below dereference the result when an entry was
        // kept.
        ASSERT_EQ(parsed.has_value(), c.kept) << c.what;
        if (!parsed) continue;
        EXPECT_EQ(parsed->size, c.size) << c.what;
        // Holds for the upper-case row too, which shows that parsing lowers the digest.
        EXPECT_EQ(parsed->sha256, QString(64, QLatin1Char('a'))) << c.what;
    }
    const auto e = *ReleaseEntry::parse(entry(12));
    // The name comes from the last path segment of the URL.
    EXPECT_EQ(e.fileName(), QStringLiteral("zuvo-1.2.dmg"));
    EXPECT_EQ(e.toString(), QStringLiteral("ReleaseEntry(1.2, build 12, zuvo-1.2.dmg)"));
    // ordered_json compares objects in key order, so this checks the order of the written fields
    // as well as their values.
    EXPECT_EQ(e.toJson(), entry(12));
}

// Entries are judged one by one: the ftp address removes tv, while macos and phone stay in list
// order. A list in which nothing survives gives no ReleaseInfo at all, the same as an empty object
// or an array.
TEST(ReleaseInfoTest, KeepsTheGoodEntriesAndNeedsOne) {
    Json list = {{"macos", entry(3)}, {"tv", entry(4, "ftp://x/y")}, {"phone", entry(5)}};
    const auto info = ReleaseInfo::parse(list);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->entries().size(), 2u);
    EXPECT_EQ(info->entry(QStringLiteral("macos"))->build, 3);
    EXPECT_FALSE(info->entry(QStringLiteral("tv")));
    EXPECT_EQ(
        info->toString(),
        QStringLiteral("ReleaseInfo(ReleaseEntry(1.2, build 3, zuvo-1.2.dmg), ReleaseEntry(1.2, build 5, "
                       "zuvo-1.2.dmg))"));
    EXPECT_FALSE(ReleaseInfo::parse(Json{{"macos", entry(4, "ftp://x/y")}}));
    EXPECT_FALSE(ReleaseInfo::parse(Json::object()));
    EXPECT_FALSE(ReleaseInfo::parse(Json::array()));
}

TEST(InstallCodeTest, AddressKeepsAnExplicitPortAndDropsQueryAndFragment) {
    const struct {
        const char* url;
        const char* address;
    } cases[] = {
        {"https://get.example:8443/i/123456?x=1#top", "get.example:8443/i/123456"},
        {"http://get.example/i/123456", "get.example/i/123456"},
        {"https://get.example", "get.example"},
    };
    for (const auto& c : cases) {
        const InstallCode code{QStringLiteral("123456"), QUrl(QString::fromLatin1(c.url)),
                               QDateTime::fromMSecsSinceEpoch(1'700'000'090'000)};
        EXPECT_EQ(code.address(), QLatin1String(c.address));
        EXPECT_EQ(code.toString(), QStringLiteral("InstallCode(") + QLatin1String(c.address) + ")");
    }
    const InstallCode code{QStringLiteral("123456"), QUrl(QStringLiteral("https://g.example/i")),
                           QDateTime::fromMSecsSinceEpoch(1'700'000'090'000)};
    // The code expires 90,000 ms after the given time, hence 90s. The next check lies 10,000 ms
    // past the expiry and gets zero, not a negative duration.
    EXPECT_EQ(code.remaining(1'700'000'000'000), 90s);
    EXPECT_EQ(code.remaining(1'700'000'100'000), 0s);
    EXPECT_EQ(code.toJson(), (Json{{"code", "123456"},
                                   {"url", "https://g.example/i"},
                                   {"address", "g.example/i"},
                                   {"expires", 1'700'000'090'000}}));
}

// Runs a relay and its web service in the test process and builds clients against them. Tests set
// what the service answers through web, make a request through outcome(), and then look at the
// result or at the requests that web recorded.
class UpdateClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clients are built from relay.url(), so the relay listens before a test can ask for
        // one.
        ASSERT_TRUE(relay.listen());
        // Short delays keep a request that is retried from holding up the test.
        timing.updateRetryDelays = {5ms, 5ms};
        // Any file stands in for the TV installer: nothing downloads it.
        web.settings().installerFile = QCoreApplication::applicationFilePath();
    }

    // Makes a client from the fixture's current keys, URL and timing at each call, so changes to
    // timing must come first.
    std::shared_ptr<UpdateClient> groupClient() { return UpdateClient::forKeys(keys, relay.url(), timing); }
    std::shared_ptr<UpdateClient> openClient() { return UpdateClient::publicClient(relay.url(), timing); }

    // Runs the task to its end and returns either its value or its UpdateError, so exactly one of
    // the two is set. Other exceptions pass through and fail the test.
    template <typename T>
    std::pair<std::optional<T>, std::optional<UpdateError>> outcome(QCoro::Task<T> task) {
        try {
            return {test::run(std::move(task)), std::nullopt};
        } catch (const UpdateError& e) {
            return {std::nullopt, e};
        }
    }

    RelayServer relay;
    // Built from relay and therefore declared after it: members are constructed in this order and
    // destroyed in reverse.
    RelayWeb web{relay};
    GroupKeys keys = GroupKeys::derive(QByteArray(32, 'k'));
    WebTiming timing;
};

TEST_F(UpdateClientTest, ReleaseListThroughTheGroupAndThePublicEndpoint) {
    const auto pub = openClient();
    // The result is an optional inside an optional. The outer one says that no error was thrown,
    // the inner one whether there is a list, so a 404 is a normal answer here and not a failure.
    auto [none, err] = outcome(pub->latest());
    ASSERT_FALSE(err) << err->what();
    EXPECT_FALSE(*none); // 404: no release list

    web.setReleaseList(Json{{"macos", entry(7)}});
    const auto group = groupClient();
    EXPECT_EQ(group->versionUri().path(), "/g/" + keys.groupId() + "/update/version.json");
    auto [info, err2] = outcome(group->latest());
    // Both layers are checked before the entry is read. The error text is guarded because there is
    // no error when just the inner layer is empty.
    ASSERT_TRUE(info && *info) << (err2 ? err2->what() : "");
    EXPECT_EQ((*info)->entry(QStringLiteral("macos"))->build, 7);
    // The recorded path proves that the request went to the group's own endpoint, not the public
    // one.
    EXPECT_EQ(web.requests().back().path, "/g/" + keys.groupId() + "/update/version.json");
}

TEST_F(UpdateClientTest, ReleaseListFailures) {
    const auto pub = openClient();
    // The only entry has an ftp address, so no valid entry is left and the whole reply counts as
    // bad, even with status 200.
    web.setReleaseList(Json{{"macos", entry(7, "ftp://x/y")}});
    auto [a, bad] = outcome(pub->latest());
    ASSERT_TRUE(bad);
    EXPECT_STREQ(bad->what(), "UpdateError(bad_response, HTTP 200: not a version.json)");

    // An HTML page in place of JSON is reported as a needed login, not as a bad response.
    WebResponse page;
    page.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "text/html; charset=UTF-8"));
    page.body = "<html>sign in</html>";
    web.forceResponse(QStringLiteral("/version.json"), page);
    auto [b, html] = outcome(pub->latest());
    ASSERT_TRUE(html);
    EXPECT_EQ(html->code(), QStringLiteral("login_required"));
    EXPECT_EQ(html->message(), QStringLiteral("an HTML page came back"));

    // A redirect is reported as login_required too, and the message carries its target.
    WebResponse redirect;
    redirect.status = 302;
    redirect.headers.append(
        std::pair<QByteArray, QByteArray>("Location", "https://team.access.zuvo.invalid/login"));
    web.forceResponse(QStringLiteral("/version.json"), redirect);
    auto [c, gate] = outcome(pub->latest());
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->code(), QStringLiteral("login_required"));
    EXPECT_EQ(gate->message(), QStringLiteral("redirected to https://team.access.zuvo.invalid/login"));
    EXPECT_EQ(web.requests().back().status, 302); // one request: the redirect was not followed

    // A group client whose token the relay does not know for this group.
    relay.deleteGroup(keys.groupId());
    auto [d, deleted] = outcome(groupClient()->latest());
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->code(), QStringLiteral("group_deleted"));
    EXPECT_EQ(deleted->status(), 410);
}

TEST_F(UpdateClientTest, InstallCodeReplies) {
    // A client without a group fails before it sends anything. The check for an empty request list
    // works because no request came earlier in this test.
    EXPECT_THROW(test::run(openClient()->installCode()), StateError);
    EXPECT_TRUE(web.requests().empty());

    // The relay's own answer: 201 with a fresh code.
    auto [code, err] = outcome(groupClient()->installCode());
    // The streamed text is evaluated only when the assertion fails, which is when err is set.
    ASSERT_TRUE(code) << err->what();
    EXPECT_EQ(code->code, web.installCodes(keys.groupId()).back().code);
    EXPECT_EQ(web.requests().back().method, "POST");

    // The parameters are Json so that a row can give a field the wrong type, such as the number
    // 12345 for the code.
    const auto body = [](Json codeValue, Json url, Json expires) {
        return Json{{"code", codeValue}, {"url", url}, {"expires", expires}};
    };
    // Both 200 and 201 are accepted. The code must be text of exactly six digits, so the leading
    // zero of 012345 survives, the URL must be http or https, and expires must be an integer. An
    // expiry long past, such as 1, does not make the reply invalid.
    const struct {
        const char* what;
        int status;
        Json body;
        bool ok;
    } cases[] = {
        {"200", 200, body("012345", "https://g.example/i/012345", 1'700'000'000'000), true},
        {"201", 201, body("012345", "http://g.example:81/i", 1), true},
        {"five digits", 201, body("12345", "https://g.example/i", 1), false},
        {"seven digits", 201, body("1234567", "https://g.example/i", 1), false},
        {"a number", 201, body(12345, "https://g.example/i", 1), false},
        {"letters", 201, body("12a456", "https://g.example/i", 1), false},
        {"ftp url", 201, body("123456", "ftp://g.example/i", 1), false},
        {"expires as text", 201, body("123456", "https://g.example/i", "1"), false},
        {"expires 1.5", 201, body("123456", "https://g.example/i", 1.5), false},
        {"an array", 200, Json::array(), false},
    };
    for (const auto& c : cases) {
        // Set anew for each row, before the request that is to receive it.
        web.forceResponse(QStringLiteral("/g/"), WebResponse::json(c.status, c.body));
        auto [got, failure] = outcome(groupClient()->installCode());
        EXPECT_EQ(got.has_value(), c.ok) << c.what;
        if (!c.ok) {
            ASSERT_TRUE(failure) << c.what;
            EXPECT_EQ(failure->code(), QStringLiteral("bad_response")) << c.what;
            // The error keeps the HTTP status of the reply, here a success status, since it was
            // the body that failed.
            EXPECT_EQ(failure->status(), c.status) << c.what;
            EXPECT_EQ(failure->message(), QStringLiteral("not an install code")) << c.what;
        }
    }

    web.forceResponse(QStringLiteral("/g/"), WebResponse::code(429, "rate_limited"));
    auto [none, limited] = outcome(groupClient()->installCode());
    ASSERT_TRUE(limited);
    // The code sent with the 429 reaches the caller unchanged instead of becoming bad_response.
    EXPECT_EQ(limited->code(), QStringLiteral("rate_limited"));
}

// Clients are shared per keys object, compared by identity and not by secret, and replaced when
// the relay address changes.
TEST(UpdateClientCache, OnePerKeysObjectWhileTheRelayStays) {
    auto keys = std::make_shared<const GroupKeys>(GroupKeys::derive(QByteArray(32, 'c')));
    ZuvoConfig config(QUrl(QStringLiteral("wss://relay.example/r/")), QString());
    const auto first = UpdateClient::forGroup(keys, config);
    // The web address is derived from the relay's: wss becomes https, the path stays, and the
    // trailing slash is dropped.
    EXPECT_EQ(first->base(), QStringLiteral("https://relay.example/r"));
    EXPECT_EQ(first->http().bearerToken(), keys->relayTokenText());
    EXPECT_EQ(UpdateClient::forGroup(keys, config), first);

    // Another keys object with the same secret gets its own client.
    auto same = std::make_shared<const GroupKeys>(GroupKeys::derive(QByteArray(32, 'c')));
    EXPECT_NE(UpdateClient::forGroup(same, config), first);

    // The same keys with another relay give a new client, which later lookups then return.
    config.relay = QUrl(QStringLiteral("wss://other.example"));
    const auto moved = UpdateClient::forGroup(keys, config);
    EXPECT_NE(moved, first);
    EXPECT_EQ(moved->base(), QStringLiteral("https://other.example"));
    EXPECT_EQ(UpdateClient::forGroup(keys, config), moved);

    // The entry goes with its keys object.
    std::weak_ptr<UpdateClient> weak = moved;
    keys.reset();
    same.reset();
    const auto unrelated = std::make_shared<const GroupKeys>(GroupKeys::derive(QByteArray(32, 'd')));
    // The result is not needed. The count is read only after this further lookup, so the test does
    // not promise that the old entry is gone as soon as its keys are.
    UpdateClient::forGroup(unrelated, config);
    EXPECT_EQ(weak.use_count(), 1); // only `moved` itself still holds it
}

// With empty storage the node has no group after init, and updates() gives null. Callers must
// check for that.
TEST(NodeUpdates, TheGroupsClientOrNoneWithoutAGroup) {
    auto config = std::make_shared<ZuvoConfig>(QUrl(QStringLiteral("ws://127.0.0.1:9/")), QString());
    auto storage = std::make_shared<MemoryStorage>();
    ZuvoNode unpaired(config, storage);
    test::run(unpaired.init(DeviceKind::mac, QStringLiteral("Desk")));
    EXPECT_EQ(unpaired.updates(), nullptr);

    auto pairedStorage = std::make_shared<MemoryStorage>();
    // The stored group key is the base64 text of 32 bytes, put in place before init so that the
    // node comes up with a group.
    pairedStorage->values[kGroupKey] = QString::fromLatin1(QByteArray(32, 'p').toBase64());
    ZuvoNode paired(config, pairedStorage);
    test::run(paired.init(DeviceKind::mac, QStringLiteral("Desk")));
    ASSERT_TRUE(paired.updates());
    EXPECT_EQ(paired.updates()->groupHex(), paired.groupId());
    // Repeated calls return the same client, not an equal new one.
    EXPECT_EQ(paired.updates(), paired.updates());
    // A plain ws relay gives http, and the explicit port is kept.
    EXPECT_EQ(paired.updates()->base(), QStringLiteral("http://127.0.0.1:9"));
}

} // namespace
