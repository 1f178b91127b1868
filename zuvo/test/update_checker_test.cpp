// The release checker against the in-process relay's web service: phases, the stored time of the last
// check, public and group clients, and pairing changes.

#include "zuvo/app/update.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "tools/relay/relay_web.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using relay::RelayServer;
using relay::RelayWeb;
using relay::WebResponse;

// The checker is built as running this build, so the tests name releases relative to it: 21 is
// newer, 20 the same and 19 older.
constexpr std::int64_t kBuild = 20;
// A day in milliseconds, 86,400,000, the unit in which the clock's now() and the stored time are
// compared.
constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;

// One platform's entry in a release list. The default digest has the full 64 characters; tests
// pass 63 to spoil the entry or upper-case letters to see them folded.
Json release(std::int64_t build, const std::string& sha = std::string(64, 'b')) {
    return Json{
        {"version", "2.0"}, {"build", build}, {"url", "https://dl.example/zuvo.dmg"}, {"sha256", sha}};
}

// Members are destroyed in reverse order, so the checker goes before the storage, timing, clock,
// web service and relay it was built with. Keep that order when adding members: web also takes
// relay in its initialiser, so relay has to stand above it.
class UpdateCheckerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The checker below is given the relay's URL, so the relay listens first. A fatal failure
        // here keeps the test body from running.
        ASSERT_TRUE(relay.listen());
        // Two delays mean one try and two retries, three requests in all, and waits short enough
        // for a test.
        timing.updateRetryDelays = {5ms, 5ms};
        storage = std::make_shared<AppStorage>(QDir(home.path()).filePath(QStringLiteral("zuvo_state.json")));
        checker = std::make_unique<UpdateChecker>(kBuild, relay.url(), storage, clock.clock(), timing);
        QObject::connect(checker.get(), &UpdateChecker::changed, [this] { ++told; });
    }

    // The client is made once and captured, so the provider hands out the same object at each call
    // and results can be compared by pointer. This swaps the provider without telling the checker;
    // a test that needs that calls pairingChanged itself.
    void pair() {
        auto client = UpdateClient::forKeys(keys, relay.url(), timing);
        checker->setClientProvider([client] { return client; });
    }
    void unpair() {
        checker->setClientProvider([] { return std::shared_ptr<UpdateClient>(); });
    }

    // Reads the state file's value through the storage rather than the checker, and gives a null
    // Json when no time was stored.
    Json storedTime() { return test::run(storage->readApp(QStringLiteral("updateCheckedAt"))); }
    // Counts exact path matches; each comparison adds 0 or 1.
    std::size_t requestsTo(const QString& path) const {
        std::size_t n = 0;
        for (const auto& r : web.requests())
            n += r.path == path;
        return n;
    }
    QString groupPath() const { return "/g/" + keys.groupId() + "/update/version.json"; }

    test::TestHome home;
    RelayServer relay;
    RelayWeb web{relay};
    ManualClock clock;
    WebTiming timing;
    GroupKeys keys = GroupKeys::derive(QByteArray(32, 'u'));
    std::shared_ptr<AppStorage> storage;
    std::unique_ptr<UpdateChecker> checker;
    int told = 0;
};

TEST_F(UpdateCheckerTest, NoReleaseListIsUpToDateAndStoresTheTime) {
    EXPECT_EQ(checker->phase(), UpdatePhase::idle);
    test::run(checker->check());
    EXPECT_EQ(checker->phase(), UpdatePhase::upToDate);
    EXPECT_FALSE(checker->entry());
    EXPECT_FALSE(checker->err());
    // Exact equality works because the manual clock stands still unless a test advances it.
    EXPECT_EQ(storedTime(), Json(clock.now()));
    EXPECT_EQ(told, 2); // checking, then the result
    EXPECT_EQ(checker->resultClient(), checker->publicClient());
    EXPECT_EQ(requestsTo(QStringLiteral("/version.json")), 1u);
}

TEST_F(UpdateCheckerTest, PhaseFromTheMacosEntry) {
    const struct {
        const char* what;
        Json list;
        UpdatePhase phase;
    } cases[] = {
        {"newer build", Json{{"macos", release(kBuild + 1)}}, UpdatePhase::available},
        {"same build", Json{{"macos", release(kBuild)}}, UpdatePhase::upToDate},
        {"older build", Json{{"macos", release(kBuild - 1)}}, UpdatePhase::upToDate},
        {"no macos", Json{{"tv", release(kBuild + 5)}}, UpdatePhase::upToDate},
        {"upper-case digest", Json{{"macos", release(kBuild + 1, std::string(64, 'F'))}},
         UpdatePhase::available},
    };
    // One checker runs through the cases in turn, each result replacing the last. The final case
    // has to be an available one, since the lines after the loop read its entry.
    for (const auto& c : cases) {
        web.setReleaseList(c.list);
        test::run(checker->check());
        EXPECT_EQ(checker->phase(), c.phase) << c.what;
    }
    // The last case sent 64 capital F's, so lower-case letters here show that the digest is
    // normalised.
    EXPECT_EQ(checker->entry()->sha256, QString(64, QLatin1Char('f')));
    EXPECT_EQ(checker->version(), QStringLiteral("2.0"));
}

TEST_F(UpdateCheckerTest, AListWithoutAGoodEntryFailsAndStoresNothing) {
    web.setReleaseList(Json{{"macos", release(kBuild + 1)}});
    test::run(checker->check());
    ASSERT_EQ(checker->phase(), UpdatePhase::available);
    const Json before = storedTime();

    // Without this step a failed check that wrongly stored the time would write the same value as
    // before, and the comparison below would still pass.
    clock.advance(1h);
    web.setReleaseList(Json{{"macos", release(kBuild + 2, std::string(63, 'a'))}});
    test::run(checker->check());
    EXPECT_EQ(checker->phase(), UpdatePhase::failed);
    EXPECT_EQ(checker->err(), QStringLiteral("Could not check for updates."));
    EXPECT_EQ(checker->entry()->build, kBuild + 1); // the last good result stays
    EXPECT_EQ(storedTime(), before);

    // Server errors to the last try are an ordinary failure too.
    web.forceResponse(QString(), WebResponse::code(503, "down"), 3);
    // The three forced answers use up the first try and both retries.
    test::run(checker->check());
    EXPECT_EQ(checker->phase(), UpdatePhase::failed);
}

TEST_F(UpdateCheckerTest, AnAnswerWhoseTimeCannotBeStoredLeavesThePreviousResult) {
    web.setReleaseList(Json{{"macos", release(kBuild + 1)}});
    test::run(checker->check());
    ASSERT_EQ(checker->phase(), UpdatePhase::available);
    const auto before = checker->resultClient();

    // The state file can no longer be replaced: a folder stands where it was.
    const QString state = QDir(home.path()).filePath(QStringLiteral("zuvo_state.json"));
    ASSERT_TRUE(QFile::remove(state));
    ASSERT_TRUE(QDir().mkpath(state));
    // Switching to the group client gives this check a different client from the first one.
    // Otherwise the last comparison would hold even if the failed check had replaced the result's
    // client.
    pair();
    web.setReleaseList(Json{{"macos", release(kBuild + 2)}});
    test::run(checker->check());
    EXPECT_EQ(checker->phase(), UpdatePhase::failed);
    EXPECT_EQ(checker->err(), QStringLiteral("Could not check for updates."));
    EXPECT_EQ(checker->entry()->build, kBuild + 1);
    EXPECT_EQ(checker->resultClient(), before);
}

TEST_F(UpdateCheckerTest, CheckIfDueAfter24Hours) {
    // The limit is inclusive: 86,340,000 ms ago is too soon, 86,400,000 ms ago is due. A time in
    // the future counts as recent. The real number equals the present time, so the check it causes
    // shows that a value of the wrong type is treated as no time.
    const struct {
        const char* what;
        Json stored;
        bool checks;
    } cases[] = {
        {"23 h 59 min ago", Json(clock.now() - kDay + 60'000), false},
        {"24 h ago", Json(clock.now() - kDay), true},
        {"in the future", Json(clock.now() + 5 * kDay), false},
        {"not an integer", Json("yesterday"), true},
        {"a real number", Json(double(clock.now())), true},
        {"never", Json(), true},
    };
    for (const auto& c : cases) {
        test::run(storage->writeApp(QStringLiteral("updateCheckedAt"), c.stored));
        // A check in one case must not count in the next; the time it stored is overwritten by the
        // write above.
        web.clearRequests();
        test::run(checker->checkIfDue());
        EXPECT_EQ(web.requests().size(), c.checks ? 1u : 0u) << c.what;
    }
}

TEST_F(UpdateCheckerTest, PublicWhenUnpairedGroupWhenPaired) {
    unpair();
    test::run(checker->check());
    EXPECT_EQ(requestsTo(QStringLiteral("/version.json")), 1u);
    EXPECT_FALSE(checker->checkedPaired());

    pair();
    test::run(checker->check());
    EXPECT_EQ(requestsTo(groupPath()), 1u);
    EXPECT_TRUE(checker->checkedPaired());
}

TEST_F(UpdateCheckerTest, TwoChecksAtOnceSendOneRequest) {
    // Both calls are started before either is waited for, so the second finds the first under way
    // and joins it. Waiting for the second first shows that it finishes without the caller having
    // awaited the first.
    auto first = checker->check();
    auto second = checker->check();
    test::run(std::move(second));
    test::run(std::move(first));
    EXPECT_EQ(web.requests().size(), 1u);
    EXPECT_EQ(checker->phase(), UpdatePhase::upToDate);
}

TEST_F(UpdateCheckerTest, UnpairingForgetsOnlyAGroupResult) {
    web.setReleaseList(Json{{"macos", release(kBuild + 1)}});
    test::run(checker->check()); // public
    // This result came from the public client, so it still holds without a pairing.
    checker->pairingChanged(false);
    EXPECT_EQ(checker->phase(), UpdatePhase::available);

    pair();
    test::run(checker->check());
    ASSERT_TRUE(checker->checkedPaired());
    // Taken after the check, so that the last line counts just the signal for dropping the result:
    // phase, entry and client go together in one change.
    const int before = told;
    checker->pairingChanged(false);
    EXPECT_EQ(checker->phase(), UpdatePhase::idle);
    EXPECT_FALSE(checker->entry());
    EXPECT_FALSE(checker->resultClient());
    EXPECT_EQ(told, before + 1);
}

TEST_F(UpdateCheckerTest, BehindTheGatewayUntilPairedThenThroughTheGroup) {
    web.setReleaseList(Json{{"macos", release(kBuild + 1)}});
    // A redirect to a login page answers the public request. With the public client this means
    // that pairing is needed, and no time is stored.
    WebResponse redirect;
    redirect.status = 302;
    redirect.headers.append(std::pair<QByteArray, QByteArray>("Location", "https://x.access.zuvo.invalid/"));
    web.forceResponse(QStringLiteral("/version.json"), redirect);
    test::run(checker->check());
    EXPECT_EQ(checker->phase(), UpdatePhase::needsPairing);
    EXPECT_EQ(checker->err(), QStringLiteral("Pair this device to get updates in the app."));
    EXPECT_TRUE(storedTime().is_null());

    pair();
    // Pairing out of needsPairing starts a check by itself. The phase is already checking when the
    // call returns, while the answer needs the event loop, hence the wait.
    checker->pairingChanged(true);
    EXPECT_EQ(checker->phase(), UpdatePhase::checking);
    ASSERT_TRUE(test::waitUntil([&] { return checker->phase() != UpdatePhase::checking; }));
    EXPECT_EQ(checker->phase(), UpdatePhase::available);
    EXPECT_EQ(requestsTo(groupPath()), 1u);

    // While a result stands, pairing again starts nothing.
    checker->pairingChanged(true);
    EXPECT_EQ(checker->phase(), UpdatePhase::available);

    // Login required from a group client is an ordinary failure.
    web.forceResponse(groupPath(), redirect);
    // The same redirect now gives failed instead of needsPairing, because the device is already
    // paired.
    test::run(checker->check());
    EXPECT_EQ(checker->phase(), UpdatePhase::failed);
}

TEST_F(UpdateCheckerTest, DownloadAndInstallChangesNothing) {
    web.setReleaseList(Json{{"macos", release(kBuild + 1)}});
    test::run(checker->check());
    // Read after the check, whose own signals would otherwise be counted.
    const int before = told;
    test::run(checker->downloadAndInstall());
    EXPECT_EQ(checker->phase(), UpdatePhase::available);
    EXPECT_EQ(checker->progress(), 0.0);
    EXPECT_EQ(told, before);
}

} // namespace
} // namespace zuvo
