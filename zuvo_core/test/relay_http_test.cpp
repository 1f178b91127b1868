// The web-service client: request building, caps, timeouts and retries against the in-process relay's
// web service, and the pure rules (base address, HTML sniffing, error words, access gateway).

#include <memory>

#include <QTcpServer>

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "tools/relay/relay_web.h"
#include "zuvo_core/src/relay_http.h"
#include "zuvo_core/src/timers.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace std::chrono_literals;
using relay::RelayServer;
using relay::RelayWeb;
using relay::WebResponse;
using Json = nlohmann::ordered_json;

namespace {

// Waits short enough for tests; the production values are checked on their own below.
WebTiming quickTiming() {
    // Only the lengths of the waits shrink. The number of entries matches the production lists,
    // two and four, because the tests count tries: one more than there are delays, so 3 and 5.
    WebTiming t;
    t.updateRetryDelays = {10ms, 30ms};
    t.shareRetryDelays = {10ms, 20ms, 40ms, 80ms};
    t.updateTimeout = 5s;
    t.shareTimeout = 5s;
    return t;
}

// An address where nothing listens: a port that was free a moment ago.
QUrl refusedUrl() {
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    // The port has to be read while the probe still listens; after close() the server reports 0.
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1/version.json").arg(port));
}

// What one run through retryInto left behind: a reply or an error, and the number of times a send
// was started. A reply with a 5xx status is still a reply here, not an error.
struct Outcome {
    std::optional<RelayResponse> reply;
    std::exception_ptr error;
    int tries = 0;

    // An exception_ptr can only be inspected by rethrowing it, so the type check is a catch
    // clause. No error, or one of another type, falls through to false.
    bool networkFailure() const {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const RelayNetworkFailure&) {
            return true;
        } catch (...) {
        }
        return false;
    }

    // The error as E; fails the test (and gives E("none")) when there is none or it is of another type.
    template <typename E> E errorAs() const {
        // The handler for E has to stand before the one for std::exception, which would otherwise
        // take the wanted error too. ADD_FAILURE does not leave the function, hence the
        // placeholder results. Nothing is consumed, so a test may call this several times on one
        // Outcome.
        try {
            if (error) std::rethrow_exception(error);
        } catch (const E& e) {
            return e;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "another error: " << e.what();
            return E(QStringLiteral("none"));
        }
        ADD_FAILURE() << "no error";
        return E(QStringLiteral("none"));
    }
};

// Turns the result of a retried send into plain data, so that a test can look at an exception
// instead of being ended by it. out, http and client are references and must live until the task
// is done; method, uri and options are copies kept in the coroutine's frame.
QCoro::Task<void> retryInto(Outcome& out, const RelayHttp& http, RelayHttpClient& client, QByteArray method,
                            QUrl uri, RelaySendOptions options, std::optional<Completion<bool>> cancelled) {
    try {
        auto task = http.retry(
            [&out, &http, &client, method, uri, options]() {
                // Counted before the send, so a try that never reaches the service counts as well.
                // It stays 0 when retry gives up before calling this at all.
                ++out.tries;
                return http.send(client, method, uri, options);
            },
            cancelled);
        out.reply = co_await std::move(task);
    } catch (...) {
        out.error = std::current_exception();
    }
}

// Gives each test its own relay with the web service on top. web is built from relay and so has to
// be declared after it; destruction then runs the other way round, web first. base is known only
// once the relay listens, so at() is of use only after SetUp.
class RelayHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(relay.listen());
        base = shareHttpBase(relay.url());
    }

    QUrl at(const QString& path) const { return QUrl(base + path); }

    // Runs a request under the full retry policy of http and blocks until it has ended. The
    // references handed to retryInto stay valid because run returns only after the task is
    // finished; the client is new for each call and shared by its tries.
    Outcome retry(const RelayHttp& http, QByteArray method, const QUrl& uri, RelaySendOptions options = {},
                  std::optional<Completion<bool>> cancelled = std::nullopt) {
        Outcome out;
        auto client = http.client();
        test::run(retryInto(out, http, *client, method, uri, options, cancelled));
        return out;
    }

    // Sends with the timeout and token of http but without its retries: an empty delay list leaves
    // a single try. Errors are still made by http, so a share policy gives a ShareError and an
    // update policy an UpdateError. The lambdas refer to http, which outlives single.
    Outcome once(const RelayHttp& http, QByteArray method, const QUrl& uri, RelaySendOptions options = {}) {
        RelayHttp single(
            std::vector<Millis>{}, http.defaultTimeout(), http.bearerToken(),
            [&http](const QString& c, std::optional<int> s, std::optional<QString> m) {
                return http.error(c, s, std::move(m));
            },
            [&http](const QString& m) { return http.networkError(m); });
        return retry(single, method, uri, options);
    }

    RelayServer relay;
    RelayWeb web{relay};
    QString base;
};

// ws becomes http and wss becomes https, while other schemes stay as they are. All trailing
// slashes go, not just one: "/x//" gives "/x", and a lone "/" gives an empty path. An explicit
// port is kept, even 80 for http.
TEST(ShareHttpBase, KeepsSchemeHostPortAndPathOnly) {
    const struct {
        const char* relay;
        const char* base;
    } cases[] = {
        // User information never reaches the base: it would end up in every share link.
        {"wss://u:p@h:8443/x//?q#f", "https://h:8443/x"},
        {"wss://relay.example/", "https://relay.example"},
        {"ws://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"ws://h/a/b/", "http://h/a/b"},
        {"https://h/a", "https://h/a"},
        {"ftp://h//", "ftp://h"},
        {"ws://[::1]:80/r", "http://[::1]:80/r"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shareHttpBase(QUrl(QString::fromLatin1(c.relay))), QString::fromLatin1(c.base)) << c.relay;
}

// The mark counts towards the 512 bytes. With it, 508 blanks put the "<" at byte 3 + 508 + 1 =
// 512, still inside; 509 blanks put it at 513, outside. Without the mark the same border lies
// between 511 and 512 blanks. A body of blanks alone is not HTML.
TEST(LooksLikeHtml, ByteOrderMarkBlanksAndTheFirst512Bytes) {
    const QByteArray bom("\xEF\xBB\xBF");
    const struct {
        QByteArray body;
        bool html;
    } cases[] = {
        {"<!doctype html>", true},
        {bom + "\r\n\n \t<html>", true},
        {"\n\n{\"code\":\"x\"}", false},
        {"", false},
        {bom, false},
        {"  ", false},
        {QByteArray(511, ' ') + "<", true},
        {QByteArray(512, ' ') + "<", false},
        {bom + QByteArray(508, '\n') + "<", true},
        {bom + QByteArray(509, '\n') + "<", false},
        {"\xEF\xBB<", false}, // not a whole mark
    };
    for (const auto& c : cases)
        EXPECT_EQ(looksLikeHtml(c.body), c.html)
            << c.body.left(20).toStdString() << " size " << c.body.size();
}

TEST(RelayResponseTest, DerivedValues) {
    RelayResponse r;
    r.status = 200;
    r.body = "{\"code\":\"rate_limited\"}";
    EXPECT_EQ(r.code(), QStringLiteral("rate_limited"));
    EXPECT_FALSE(r.isHtml());
    // A code counts only as a string member of an object: a number gives none, and neither does an
    // array that merely holds the word.
    r.body = "{\"code\":12}";
    EXPECT_EQ(r.code(), std::nullopt);
    r.body = "[\"code\"]";
    EXPECT_EQ(r.code(), std::nullopt);
    r.body = "{\"code\":\"\xff\"}"; // not UTF-8
    EXPECT_EQ(r.json(), std::nullopt);
    r.body = "<p>hi</p>";
    EXPECT_TRUE(r.isHtml());
    // The body is still the HTML paragraph, but a content type that is present decides alone. The
    // body is looked at only when there is none, as in the check before; the last case shows the
    // reverse, JSON text declared as HTML.
    r.contentType = QStringLiteral("text/plain");
    EXPECT_FALSE(r.isHtml());
    r.contentType = QStringLiteral("text/html");
    r.body = "{}";
    EXPECT_TRUE(r.isHtml());
}

// The delays lie between tries, so update makes at most 3 tries with 4 s of waiting in total, and
// share at most 5 with 1 + 2 + 4 + 8 = 15 s. The timeouts apply to each request.
TEST(RelayHttpPolicies, TheProductionWaits) {
    const RelayHttp update = RelayHttp::update(std::nullopt);
    EXPECT_EQ(update.retryDelays(), (std::vector<Millis>{1s, 3s}));
    EXPECT_EQ(update.defaultTimeout(), 20s);
    const RelayHttp share = RelayHttp::share(QStringLiteral("t"));
    EXPECT_EQ(share.retryDelays(), (std::vector<Millis>{1s, 2s, 4s, 8s}));
    EXPECT_EQ(share.defaultTimeout(), 120s);
}

// The two policies name the same status differently: 410 is group_deleted for update but gone for
// share, and 507 is quota for share only, while update files it with the other 5xx as server. A
// status without a word of its own, such as 418, ends up as bad_response.
TEST(ErrorWords, StatusTablesAndTheServicesOwnCode) {
    const AccessGateway gateway;
    const struct {
        int status;
        const char* update;
        const char* share;
    } cases[] = {
        {400, "bad_request", "bad_request"},
        {401, "unauthorized", "unauthorized"},
        {404, "not_found", "not_found"},
        {405, "method_not_allowed", "bad_response"},
        {409, "bad_response", "conflict"},
        {410, "group_deleted", "gone"},
        {413, "bad_response", "too_large"},
        {429, "rate_limited", "rate_limited"},
        {418, "bad_response", "bad_response"},
        {302, "bad_response", "bad_response"},
        {500, "server", "server"},
        {503, "server", "server"},
        {507, "server", "quota"},
        {599, "server", "server"},
    };
    for (const auto& c : cases) {
        RelayResponse r;
        r.status = c.status;
        r.contentType = QStringLiteral("application/json");
        // The JSON content type and the true for hasGroup keep the gateway rules out of this
        // table; without a group a 401 would read login_required instead of unauthorized.
        const UpdateError u = updateErrorFor(r, true, gateway);
        EXPECT_EQ(u.code(), QLatin1String(c.update)) << c.status;
        EXPECT_EQ(u.status(), c.status);
        EXPECT_EQ(u.message(), std::nullopt);
        EXPECT_EQ(shareErrorFor(r).code(), QLatin1String(c.share)) << c.status;
    }
    // Only the e-mail endpoint reads a 503 as "cannot send e-mail now".
    RelayResponse busy;
    busy.status = 503;
    EXPECT_EQ(shareErrorFor(busy, ShareEndpoint::email).code(), QStringLiteral("email_unavailable"));
    busy.status = 500;
    EXPECT_EQ(shareErrorFor(busy, ShareEndpoint::email).code(), QStringLiteral("server"));
    // A JSON "code" wins over the status with both policies, even on a final 500.
    RelayResponse coded;
    coded.status = 500;
    coded.body = "{\"code\":\"group_deleted\"}";
    EXPECT_EQ(updateErrorFor(coded, true, gateway).code(), QStringLiteral("group_deleted"));
    EXPECT_EQ(shareErrorFor(coded).code(), QStringLiteral("group_deleted"));
    // The text carries the status as "HTTP n" when there is one; the next check has no status, so
    // its message follows the code after a colon.
    EXPECT_STREQ(updateErrorFor(coded, true, gateway).what(), "UpdateError(group_deleted, HTTP 500)");
    EXPECT_STREQ(ShareError(QStringLiteral("io"), std::nullopt, QStringLiteral("disk")).what(),
                 "ShareError(io: disk)");
}

// A redirect means login when its host is the gateway domain or a subdomain of it, whatever the
// letter case, or when its path is the login path on any host. A host that merely ends in the same
// letters does not match. An HTML page with status 200 means login too, but with 404 the status
// wins. A bare 401 or 403 means login only without a group; with one, the status table applies.
TEST(AccessGatewayTest, RedirectsAndPagesOfTheGateway) {
    AccessGateway gateway;
    gateway.domain = QStringLiteral("Gate.Example");
    gateway.loginPath = QStringLiteral("/gate/login");
    const auto reply = [](int status, std::optional<QString> location, std::optional<QString> type,
                          QByteArray body) {
        RelayResponse r;
        r.status = status;
        r.location = std::move(location);
        r.contentType = std::move(type);
        r.body = std::move(body);
        return r;
    };
    const struct {
        RelayResponse reply;
        bool hasGroup;
        const char* code;
        const char* message; // "" for none
    } cases[] = {
        {reply(302, QStringLiteral("https://team.gate.example/x"), {}, {}), true, "login_required",
         "redirected to https://team.gate.example/x"},
        {reply(302, QStringLiteral("https://gate.example"), {}, {}), false, "login_required",
         "redirected to https://gate.example"},
        {reply(307, QStringLiteral("https://other.example/gate/login?r=1"), {}, {}), true, "login_required",
         "redirected to https://other.example/gate/login?r=1"},
        {reply(302, QStringLiteral("https://notgate.example/"), {}, {}), true, "bad_response", ""},
        {reply(302, std::nullopt, {}, {}), false, "bad_response", ""},
        {reply(200, std::nullopt, QStringLiteral("text/html"), "<html>"), true, "login_required",
         "an HTML page came back"},
        {reply(404, std::nullopt, QStringLiteral("text/html"), "<html>"), false, "not_found", ""},
        {reply(403, std::nullopt, {}, "{}"), false, "login_required", "an HTML page came back"},
        {reply(401, std::nullopt, {}, "{}"), false, "login_required", "an HTML page came back"},
        {reply(403, std::nullopt, {}, "{}"), true, "bad_response", ""},
        {reply(401, std::nullopt, {}, "{}"), true, "unauthorized", ""},
    };
    for (const auto& c : cases) {
        const UpdateError e = updateErrorFor(c.reply, c.hasGroup, gateway);
        EXPECT_EQ(e.code(), QLatin1String(c.code)) << e.what();
        // value_or maps a missing message to an empty string, which is how the table writes
        // "none".
        EXPECT_EQ(e.message().value_or(QString()), QLatin1String(c.message)) << e.what();
    }
}

TEST_F(RelayHttpTest, ThreeServerErrorsGiveTheThirdReply) {
    web.forceResponse(QStringLiteral("/version.json"), WebResponse::code(503, "first"), 2);
    // Forced replies are used up in the order they were queued, so tries one and two get "first"
    // and the last gets "third". The different code proves that the reply of the final try is
    // returned, not an earlier one.
    web.forceResponse(QStringLiteral("/version.json"), WebResponse::code(503, "third"), 1);
    const Outcome out = retry(RelayHttp::update(std::nullopt, quickTiming()), "GET", at("/version.json"));
    ASSERT_TRUE(out.reply);
    EXPECT_EQ(out.tries, 3);
    EXPECT_EQ(out.reply->status, 503);
    EXPECT_EQ(out.reply->code(), QStringLiteral("third"));
    EXPECT_EQ(web.requests().size(), 3u);
}

TEST_F(RelayHttpTest, FinalAtOnceBelow500AndFor507) {
    // 407 too: the service's answer, even though Qt files it under proxy errors.
    for (const int status : {507, 404, 302, 409, 407}) {
        // The log is emptied for each status, since the check at the end of the loop expects
        // exactly one request.
        web.clearRequests();
        WebResponse r = WebResponse::code(status, "x");
        // Every status gets the header, not just 302, so the location check below holds for all of
        // them.
        r.headers.append(std::pair<QByteArray, QByteArray>("Location", "/elsewhere"));
        web.forceResponse(QStringLiteral("/version.json"), r, 1);
        // The share policy would allow four more tries, so a single one shows that the status
        // itself ended the run.
        const Outcome out =
            retry(RelayHttp::share(QStringLiteral("t"), quickTiming()), "GET", at("/version.json"));
        ASSERT_TRUE(out.reply) << status;
        EXPECT_EQ(out.reply->status, status);
        EXPECT_EQ(out.tries, 1) << status;
        // A redirect comes back as it is, never followed.
        EXPECT_EQ(out.reply->location, QStringLiteral("/elsewhere"));
        EXPECT_EQ(web.requests().size(), 1u);
    }
}

TEST_F(RelayHttpTest, AServerErrorThenSuccessAndAFinal500WithItsCode) {
    // This is the regular answer of the path. It shows through once the single forced 502 is used
    // up, which gives the 200 on the second try.
    web.setReleaseList(Json{{"macos", 1}});
    web.forceResponse(QStringLiteral("/version.json"), WebResponse::code(502, "x"), 1);
    Outcome out = retry(RelayHttp::update(std::nullopt, quickTiming()), "GET", at("/version.json"));
    ASSERT_TRUE(out.reply);
    EXPECT_EQ(out.tries, 2);
    EXPECT_EQ(out.reply->status, 200);
    EXPECT_EQ(out.reply->contentType, QStringLiteral("application/json"));

    // Three forced replies match the three tries of the update policy, so no regular answer can
    // slip in. The last 500 comes back as a reply, not as an exception, and the caller turns it
    // into an error with the service's own code.
    web.forceResponse(QStringLiteral("/version.json"), WebResponse::code(500, "maintenance"), 3);
    out = retry(RelayHttp::update(std::nullopt, quickTiming()), "GET", at("/version.json"));
    ASSERT_TRUE(out.reply);
    EXPECT_EQ(out.reply->status, 500);
    EXPECT_EQ(updateErrorFor(*out.reply, false, AccessGateway()).code(), QStringLiteral("maintenance"));
}

TEST_F(RelayHttpTest, NetworkFailuresAreTriedFiveTimesUnderTheSharePolicy) {
    const Outcome out = retry(RelayHttp::share(QStringLiteral("t"), quickTiming()), "GET", refusedUrl());
    EXPECT_EQ(out.tries, 5);
    ASSERT_TRUE(out.error);
    const auto e = out.errorAs<ShareError>();
    EXPECT_EQ(e.code(), QStringLiteral("network"));
    EXPECT_EQ(e.status(), std::nullopt);
    EXPECT_TRUE(e.message() && !e.message()->isEmpty());
    // errorAs has already matched this same exception as a ShareError, so a network error is both
    // the policy's own type and a RelayNetworkFailure. Callers can catch either.
    EXPECT_TRUE(out.networkFailure());

    const Outcome update = retry(RelayHttp::update(std::nullopt, quickTiming()), "GET", refusedUrl());
    EXPECT_EQ(update.tries, 3);
    EXPECT_EQ(update.errorAs<UpdateError>().code(), QStringLiteral("network"));
}

TEST_F(RelayHttpTest, CancelledBeforeTheFirstTrySendsNothing) {
    Completion<bool> cancelled;
    // Completed before the run starts, so retry has to look at it ahead of the first send and not
    // only between tries.
    cancelled.complete(true);
    const Outcome out = retry(RelayHttp::share(QStringLiteral("t"), quickTiming()), "PUT",
                              at("/version.json"), {}, cancelled);
    EXPECT_EQ(out.tries, 0);
    const auto e = out.errorAs<ShareError>();
    EXPECT_EQ(e.code(), QStringLiteral("cancelled"));
    EXPECT_EQ(e.status(), std::nullopt);
    EXPECT_EQ(e.message(), std::nullopt);
    EXPECT_TRUE(web.requests().empty());
}

TEST_F(RelayHttpTest, CancelledDuringTheWaitStopsRetrying) {
    WebTiming slow = quickTiming();
    // The waits are far longer than a test should take, so the run ends quickly only if the
    // cancellation cuts the first wait short.
    slow.shareRetryDelays = {60s, 60s, 60s, 60s};
    Completion<bool> cancelled;
    web.forceResponse(QStringLiteral("/version.json"), WebResponse::code(503, "busy"), 5);
    // The first request seen by the service triggers the cancellation. The lambda holds its own
    // copy of the Completion, which shares its state with the one passed to retry, and that copy
    // stays valid for as long as the connection does.
    QObject::connect(&web, &RelayWeb::requested,
                     [cancelled](const relay::WebLogEntry&) mutable { cancelled.complete(true); });
    const Outcome out =
        retry(RelayHttp::share(QStringLiteral("t"), slow), "GET", at("/version.json"), {}, cancelled);
    EXPECT_EQ(out.tries, 1);
    EXPECT_EQ(out.errorAs<ShareError>().code(), QStringLiteral("cancelled"));
}

// A body of exactly 262144 bytes passes and one more byte fails. The second request goes through
// retry rather than once, because only there does a count of one try show that no retry followed.
// The error keeps status 200 and is no network failure, since the service did answer.
TEST_F(RelayHttpTest, BodyCapIsInclusive) {
    const qint64 cap = 262'144;
    WebResponse exact;
    exact.body = QByteArray(cap, 'a');
    web.forceResponse(QStringLiteral("/version.json"), exact, 1);
    RelaySendOptions options;
    options.maxBody = cap;
    const RelayHttp http = RelayHttp::update(std::nullopt, quickTiming());
    Outcome out = once(http, "GET", at("/version.json"), options);
    ASSERT_TRUE(out.reply);
    EXPECT_EQ(out.reply->body.size(), cap);

    WebResponse over;
    over.body = QByteArray(cap + 1, 'a');
    web.forceResponse(QStringLiteral("/version.json"), over, 1);
    out = retry(http, "GET", at("/version.json"), options);
    EXPECT_EQ(out.tries, 1); // over the cap is final
    const auto e = out.errorAs<UpdateError>();
    EXPECT_EQ(e.code(), QStringLiteral("bad_response"));
    EXPECT_EQ(e.status(), 200);
    EXPECT_EQ(e.message(), QStringLiteral("response over 262144 bytes"));
    EXPECT_FALSE(out.networkFailure());
}

TEST_F(RelayHttpTest, ARequestPastItsTimeoutIsANetworkError) {
    WebResponse silent;
    silent.silent = true;
    web.forceResponse(QStringLiteral("/version.json"), silent, 1);
    RelaySendOptions options;
    // A timeout in the options replaces the policy's own, here 5 s from quickTiming, and the error
    // message names the value that was used. once matters as well: only one silent answer is
    // queued, so a second try would not meet it.
    options.timeout = 1s;
    Outcome out =
        once(RelayHttp::share(QStringLiteral("t"), quickTiming()), "GET", at("/version.json"), options);
    EXPECT_EQ(out.errorAs<ShareError>().code(), QStringLiteral("network"));
    EXPECT_EQ(out.errorAs<ShareError>().message(), QStringLiteral("timeout after 1 s"));

    // A body that is announced and never comes runs into the same limit.
    WebResponse stalled = WebResponse::code(200, "x");
    stalled.stall = true;
    web.forceResponse(QStringLiteral("/version.json"), stalled, 1);
    out = once(RelayHttp::update(std::nullopt, quickTiming()), "GET", at("/version.json"), options);
    EXPECT_EQ(out.errorAs<UpdateError>().message(), QStringLiteral("timeout after 1 s"));
}

// The policies' own durations, on timers the test moves: the update policy waits 20 s for a reply and
// the share policy 120 s; the client's 15 s idle limit applies to unused connections only.
TEST_F(RelayHttpTest, EachPolicyWaitsItsOwnTimeoutForAReply) {
    // The held requests are answered with this once they are released, which gives the 200 checked
    // below.
    web.setReleaseList(Json{{"macos", 1}});
    struct Case {
        bool share;
        Millis answerAfter; // none: the service never answers
        std::optional<QString> failure;
    };
    // 17 s is past the client's 15 s idle limit but short of the 20 s timeout, so a reply at that
    // point shows that the idle limit leaves a waiting request alone. 119 s does the same just
    // below the share limit.
    for (const Case& c : {Case{false, 17s, std::nullopt}, Case{false, 0s, "timeout after 20 s"},
                          Case{true, 119s, std::nullopt}, Case{true, 0s, "timeout after 120 s"}}) {
        SCOPED_TRACE(testing::Message() << (c.share ? "share " : "update ") << c.answerAfter.count());
        auto timers = std::make_shared<ManualTimers>();
        // Left at its defaults apart from the timers, because the production timeouts are under
        // test; quickTiming would replace them with 5 s.
        WebTiming timing;
        timing.timers = timers;
        const RelayHttp http =
            c.share ? RelayHttp::share(QStringLiteral("t"), timing) : RelayHttp::update(std::nullopt, timing);
        const Millis limit = c.share ? 120s : 20s;
        web.holdAnswers(QStringLiteral("/version.json"));
        auto client = http.client();
        Outcome out;
        bool done = false;
        // The lambda captures nothing and takes all it needs as parameters. The closure is a
        // temporary that is gone after this statement, while the coroutine goes on and keeps its
        // parameters in its own frame; captures would dangle. The objects behind the references
        // are declared before task and so outlive it.
        auto task = [](Outcome& result, bool& finished, const RelayHttp& sender, RelayHttpClient& open,
                       QUrl uri) -> QCoro::Task<void> {
            try {
                result.reply = co_await sender.send(open, "GET", uri);
            } catch (...) {
                result.error = std::current_exception();
            }
            finished = true;
        }(out, done, http, *client, at("/version.json"));
        // Time may move only once the request has reached the service; the advances below are
        // meant to hit a request that is waiting for its reply.
        ASSERT_TRUE(test::waitUntil([&] { return web.heldCount() == 1; }));

        if (c.answerAfter > 0s) {
            timers->advance(c.answerAfter);
            test::drainEvents();
            EXPECT_FALSE(done);
            web.releaseHeld();
            ASSERT_TRUE(test::waitUntil([&] { return done; }));
            ASSERT_TRUE(out.reply) << (out.networkFailure() ? "network failure" : "");
            EXPECT_EQ(out.reply->status, 200);
        } else {
            // Pins the limit to the millisecond: for update the request is still open at 19,999 ms
            // and fails at 20,000 ms.
            timers->advance(limit - 1ms);
            test::drainEvents();
            EXPECT_FALSE(done);
            timers->advance(1ms);
            ASSERT_TRUE(test::waitUntil([&] { return done; }));
            EXPECT_TRUE(out.networkFailure());
            QString code;
            std::optional<QString> message;
            try {
                std::rethrow_exception(out.error);
            } catch (const RelayServiceError& e) {
                code = e.code();
                message = e.message();
            } catch (...) {
            }
            EXPECT_EQ(code, QStringLiteral("network"));
            EXPECT_EQ(message, c.failure);
            // Lets go of the request that was never answered, so that the next round can again
            // wait for a held count of one.
            web.releaseHeld();
        }
    }
}

TEST_F(RelayHttpTest, RequestHeadersAndBodies) {
    web.forceResponse(QString(), WebResponse::code(200, "ok"), 4);
    const RelayHttp http = RelayHttp::share(QStringLiteral("tok"), quickTiming());
    once(http, "POST", at("/a"));
    once(http, "GET", at("/b"));
    once(http, "DELETE", at("/c"));
    RelaySendOptions json;
    json.json = Json{{"b", 1}, {"a", "é"}};
    once(http, "POST", at("/d"), json);
    // Has to be an ASSERT: the header lambda indexes the log without a check of its own.
    ASSERT_EQ(web.requests().size(), 4u);
    const auto header = [&](int i, const char* name) -> std::optional<QByteArray> {
        for (const auto& [n, v] : web.requests()[i].headers)
            if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
        return std::nullopt;
    };
    // A POST without a body still announces a length of 0, while GET and DELETE send no such
    // header at all. The optional keeps a missing header apart from an empty one.
    EXPECT_EQ(header(0, "content-length"), QByteArray("0"));
    EXPECT_EQ(header(1, "content-length"), std::nullopt);
    EXPECT_EQ(header(2, "content-length"), std::nullopt);
    EXPECT_EQ(web.requests()[2].method, "DELETE");
    EXPECT_EQ(header(3, "content-type"), QByteArray("application/json; charset=utf-8"));
    EXPECT_EQ(web.requests()[3].bodySize, qsizetype(QByteArray("{\"b\":1,\"a\":\"é\"}").size()));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(header(i, "user-agent"), QByteArray("zuvo-core/1"));
        EXPECT_EQ(header(i, "authorization"), QByteArray("Bearer tok"));
    }
    // The public release client sends no credential.
    web.forceResponse(QString(), WebResponse::code(200, "ok"), 1);
    once(RelayHttp::update(std::nullopt, quickTiming()), "GET", at("/e"));
    // Gathered over all headers of the latest request, since absence can be claimed only after the
    // whole list has been seen.
    bool hasAuth = false;
    for (const auto& [n, v] : web.requests().back().headers)
        hasAuth = hasAuth || n.compare("authorization", Qt::CaseInsensitive) == 0;
    EXPECT_FALSE(hasAuth);
}

TEST_F(RelayHttpTest, ClosingTheClientEndsItsRequests) {
    WebResponse silent;
    silent.silent = true;
    web.forceResponse(QStringLiteral("/version.json"), silent, 1);
    const RelayHttp http = RelayHttp::update(std::nullopt, quickTiming());
    auto client = http.client();
    Outcome out;
    // Started by hand instead of through once, because the test has to act while the request is
    // open. As above, the coroutine gets everything as parameters, so it does not depend on the
    // temporary closure.
    auto task = [](Outcome& result, const RelayHttp& sender, RelayHttpClient& open,
                   QUrl uri) -> QCoro::Task<void> {
        try {
            result.reply = co_await sender.send(open, "GET", uri);
        } catch (...) {
            result.error = std::current_exception();
        }
    }(out, http, *client, at("/version.json"));
    // Closing makes sense only after the request has arrived; otherwise the test would not show
    // that a running request is ended.
    ASSERT_TRUE(test::waitUntil([&] { return web.requests().size() == 1; }));
    client->close();
    // Waits until the coroutine has stored its result, so out is complete before it is read. The
    // closed request surfaces as an ordinary network error of the policy, not as a cancellation.
    test::run(std::move(task));
    EXPECT_EQ(out.errorAs<UpdateError>().code(), QStringLiteral("network"));
}

} // namespace
