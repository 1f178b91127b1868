// The install-code controller against the in-process relay's web service, and the texts of install
// codes.

#include "zuvo/app/install_code.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "tools/relay/relay_web.h"
#include "zuvo/app/messages.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using relay::RelayServer;
using relay::RelayWeb;
using relay::WebResponse;

// Each test gets its own relay, web service and manual clock. A test builds a controller through
// `controller`, runs `request` and then reads the controller's state; `told` counts the change
// signals of all controllers made in that test.
class InstallCodeControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(relay.listen());
        // The service and the controllers read the same manual clock, so a code ages only when a
        // test advances it.
        web.settings().clock = clock.clock();
        web.settings().installCodeLifetime = 90s;
        // Any file stands in for the TV installer: nothing downloads it.
        web.settings().installerFile = QCoreApplication::applicationFilePath();
        // Two delays mean up to three tries for a request that may be retried; the tests that
        // force three replies rely on this number.
        timing.updateRetryDelays = {5ms, 5ms};
        timing.updateTimeout = 300ms;
    }

    // The clients share the fixture's keys, so they ask for the same group and differ only in the
    // relay they reach.
    std::shared_ptr<UpdateClient> clientOf(const QUrl& relayUrl) {
        return UpdateClient::forKeys(keys, relayUrl, timing);
    }

    // A controller whose provider hands out the given clients one request after the other.
    std::unique_ptr<InstallCodeController> controller(std::vector<std::shared_ptr<UpdateClient>> clients) {
        // The provider holds the queue through a shared pointer, so it can remove clients although
        // its captures are const, and copies of it would draw from the same queue.
        auto queue = std::make_shared<std::vector<std::shared_ptr<UpdateClient>>>(std::move(clients));
        auto c = std::make_unique<InstallCodeController>(
            [queue]() -> std::shared_ptr<UpdateClient> {
                // An empty list makes the provider return null, which is how a test plays an
                // unpaired device.
                if (queue->empty()) return nullptr;
                auto next = queue->front();
                // The last client stays in the queue, so a controller given one client can make
                // further requests with it.
                if (queue->size() > 1) queue->erase(queue->begin());
                return next;
            },
            DeviceKind::mac, clock.clock(), 10ms);
        // The connection ends with the controller, which the tests hold as a local, so the
        // captured fixture outlives it.
        QObject::connect(c.get(), &InstallCodeController::changed, [this] { ++told; });
        return c;
    }

    // Gives the address of a port that was just free and is closed again, so a connection is
    // refused at once instead of running into the timeout.
    static QUrl refusedRelay() {
        QTcpServer probe;
        EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        // Read before closing: a server that no longer listens reports port 0.
        const quint16 port = probe.serverPort();
        probe.close();
        return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port));
    }

    RelayServer relay;
    // Built on `relay`, so it must be declared after it and is destroyed before it.
    RelayWeb web{relay};
    ManualClock clock;
    WebTiming timing;
    GroupKeys keys = GroupKeys::derive(QByteArray(32, 'i'));
    int told = 0;
};

TEST_F(InstallCodeControllerTest, AValidCodeIsReadyWithItsCountdownUntilItExpires) {
    auto c = controller({clientOf(relay.url())});
    EXPECT_EQ(c->state(), InstallCodeState::loading);
    EXPECT_TRUE(web.requests().empty()); // nothing before `request`

    test::run(c->request());
    ASSERT_EQ(c->state(), InstallCodeState::ready) << c->errorText().toStdString();
    EXPECT_EQ(c->code()->code, web.installCodes(keys.groupId()).back().code);
    // Exact equality holds because the manual clock stands still between issuing the code and
    // reading it.
    EXPECT_EQ(c->remaining(), 90s);
    EXPECT_EQ(c->worksFor(), QStringLiteral("Works for 1:30"));
    EXPECT_TRUE(c->isTicking());

    // Every tick tells the listeners, so the countdown refreshes.
    const int before = told;
    // Ticks come every 10 ms of real time while the manual clock stands still, so the signals
    // repeat even though the remaining time does not change.
    ASSERT_TRUE(test::waitUntil([&] { return told >= before + 2; }));
    EXPECT_EQ(c->state(), InstallCodeState::ready);

    clock.advance(85s);
    EXPECT_EQ(c->worksFor(), QStringLiteral("Works for 0:05"));
    // 85 + 5 = 90 s is exactly the lifetime: a code with nothing left already counts as expired.
    // The wait gives a tick time to notice it.
    clock.advance(5s);
    ASSERT_TRUE(test::waitUntil([&] { return c->state() == InstallCodeState::expired; }));
    EXPECT_FALSE(c->isTicking());
    EXPECT_EQ(c->remaining(), 0s);
}

TEST_F(InstallCodeControllerTest, RepliesThatFail) {
    // `tries` is the number of forced replies. The 500 is retried, so it needs three; a fourth
    // column entry of 1 also shows that a reply is not retried, since a second try would reach the
    // real service and get a valid code. The first case has a success status but a code that is
    // not a string.
    const struct {
        const char* what;
        WebResponse reply;
        int tries;
        const char* error;
    } cases[] = {
        {"code as a number",
         WebResponse::json(201, Json{{"code", 12345}, {"url", "https://g.example/i"}, {"expires", 1}}), 1,
         "Something went wrong. Try again."},
        {"rate limited", WebResponse::json(429, Json::object()), 1,
         "zuvo is busy right now. Try again in a few minutes."},
        {"server", WebResponse::json(500, Json::object()), 3, "The zuvo server had a problem. Try again."},
        {"the service's own word", WebResponse::code(403, "group_deleted"), 1,
         "Your devices were unpaired. Pair again to continue."},
    };
    for (const auto& c : cases) {
        web.forceResponse(QStringLiteral("/g/"), c.reply, c.tries);
        auto ctl = controller({clientOf(relay.url())});
        test::run(ctl->request());
        EXPECT_EQ(ctl->state(), InstallCodeState::failed) << c.what;
        EXPECT_EQ(ctl->errorText(), QLatin1String(c.error)) << c.what;
        EXPECT_FALSE(ctl->isTicking()) << c.what;
    }
}

TEST_F(InstallCodeControllerTest, ACodeAlreadyPastItsExpiryIsExpiredWithoutATimer) {
    // Forced, because a code issued by the service itself would start with its full 90 s.
    web.forceResponse(QStringLiteral("/g/"),
                      WebResponse::json(201, Json{{"code", "123456"},
                                                  {"url", "https://g.example:8443/i/123456?k=1#f"},
                                                  {"expires", clock.now() - 1}}));
    auto c = controller({clientOf(relay.url())});
    test::run(c->request());
    EXPECT_EQ(c->state(), InstallCodeState::expired);
    EXPECT_FALSE(c->isTicking());
    // The address to type drops the scheme, the query `?k=1` and the fragment `#f`, but keeps the
    // port.
    EXPECT_EQ(c->address(), QStringLiteral("g.example:8443/i/123456"));
}

TEST_F(InstallCodeControllerTest, NoClientAndNoNetwork) {
    auto unpaired = controller({});
    test::run(unpaired->request());
    EXPECT_EQ(unpaired->state(), InstallCodeState::failed);
    EXPECT_EQ(unpaired->errorText(), QStringLiteral("Pair a device first."));
    // Without a client the request fails locally and nothing reaches the service.
    EXPECT_TRUE(web.requests().empty());

    auto offline = controller({clientOf(refusedRelay())});
    test::run(offline->request());
    EXPECT_EQ(offline->state(), InstallCodeState::failed);
    EXPECT_EQ(offline->errorText(), QStringLiteral("Needs the internet."));
}

TEST_F(InstallCodeControllerTest, OnlyTheNewestOfOverlappingRequestsApplies) {
    // The first answer is late (a timeout) and the second is good: the late failure changes nothing.
    RelayServer second;
    // A second relay lets the forced silence hit the first request only.
    ASSERT_TRUE(second.listen());
    RelayWeb secondWeb(second);
    secondWeb.settings().installerFile = web.settings().installerFile;
    WebResponse silent;
    silent.silent = true;
    // Three silent replies cover the first try and both retries.
    web.forceResponse(QStringLiteral("/g/"), silent, 3);
    auto c = controller({clientOf(relay.url()), clientOf(second.url())});
    // A request takes its client from the queue as soon as it is called, so the order of these two
    // calls decides which relay each one gets.
    auto late = c->request();
    auto newest = c->request();
    test::run(std::move(newest));
    ASSERT_EQ(c->state(), InstallCodeState::ready);
    const QString code = c->code()->code;
    test::run(std::move(late));
    EXPECT_EQ(c->state(), InstallCodeState::ready);
    EXPECT_EQ(c->code()->code, code);
    // Each request raises the generation by one, whether or not its answer is applied.
    EXPECT_EQ(c->generation(), 2);

    // The first succeeds and the second fails: failed, whichever answer comes first.
    auto d = controller({clientOf(relay.url()), clientOf(refusedRelay())});
    auto good = d->request();
    auto bad = d->request();
    test::run(std::move(good));
    test::run(std::move(bad));
    // The older request's valid code is dropped, because the newer request decides the state even
    // when it fails.
    EXPECT_EQ(d->state(), InstallCodeState::failed);
    EXPECT_EQ(d->errorText(), QStringLiteral("Needs the internet."));
}

TEST_F(InstallCodeControllerTest, AnAnswerAfterDisposeTellsNoListener) {
    auto c = controller({clientOf(relay.url())});
    auto task = c->request();
    // The call runs up to its first wait at once, so `loading` is announced before the task is
    // awaited.
    EXPECT_EQ(told, 1); // loading
    c->dispose();
    // The task still has to run to its end; its answer must leave the state, the timer and the
    // listeners untouched.
    test::run(std::move(task));
    EXPECT_EQ(told, 1);
    EXPECT_EQ(c->state(), InstallCodeState::loading);
    EXPECT_FALSE(c->isTicking());
    EXPECT_TRUE(c->isDisposed());
}

// The two pairing errors must read the same as the connection status sentences, and codes without
// a sentence of their own fall back to the general one.
TEST(InstallCodeTexts, SentencesStepsAndCountdown) {
    const struct {
        const char* code;
        QString sentence;
    } cases[] = {
        {"network", QStringLiteral("Needs the internet.")},
        {"rate_limited", QStringLiteral("zuvo is busy right now. Try again in a few minutes.")},
        {"unauthorized", statusSentence(ConnectionStatus::unauthorized, DeviceKind::tv)},
        {"group_deleted", statusSentence(ConnectionStatus::groupDeleted, DeviceKind::tv)},
        {"not_paired", QStringLiteral("Pair a device first.")},
        {"server", QStringLiteral("The zuvo server had a problem. Try again.")},
        {"login_required", QStringLiteral("Something went wrong. Try again.")},
        {"not_found", QStringLiteral("Something went wrong. Try again.")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(installCodeErrorSentence(QString::fromLatin1(c.code), DeviceKind::tv), c.sentence)
            << c.code;
    // This sentence names the device it is shown on, so the kind has to be passed through.
    EXPECT_NE(installCodeErrorSentence(QStringLiteral("unauthorized"), DeviceKind::tv),
              installCodeErrorSentence(QStringLiteral("unauthorized"), DeviceKind::mac));

    const QStringList mac = installCodeSteps(DeviceKind::mac);
    // An assertion that stops the test, since the lines below index up to 3.
    ASSERT_EQ(mac.size(), 4);
    EXPECT_EQ(mac[0], QStringLiteral("On the TV, open the Downloader app or a browser."));
    EXPECT_EQ(mac[3], QStringLiteral("Open zuvo on the TV and pair it with your phone."));
    // Only the phone can pair the TV itself; the Mac's last step sends the user to the phone.
    EXPECT_EQ(installCodeSteps(DeviceKind::phone)[3],
              QStringLiteral("Open zuvo on the TV and pair it from here."));

    EXPECT_EQ(installCodeWorksFor(90s), QStringLiteral("Works for 1:30"));
    EXPECT_EQ(installCodeWorksFor(5s), QStringLiteral("Works for 0:05"));
    // A time already past is shown as zero, not as a negative countdown.
    EXPECT_EQ(installCodeWorksFor(-3s), QStringLiteral("Works for 0:00"));
}

} // namespace
} // namespace zuvo
