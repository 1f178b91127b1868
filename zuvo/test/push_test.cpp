// The background receive path: stop policy, progress reports, notifications, the push token, and
// whole runs through scripted native channels, with the run's clock moved by hand.

#include "zuvo/push/push.h"

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "zuvo/test/app_environment.h"
#include "zuvo/test/fake_native.h"
#include "zuvo/test/files.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/node.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using test::run;
using test::waitUntil;

// Tests the background receive code at three levels: a stop policy and report functions fed with
// plain numbers, channel adapters whose native side is a FakeChannel, and whole runs against a
// relay in the same process. In the whole runs the receiver reads a ManualClock while its steps
// follow the real event loop, so a test sets the clock, spins the loop and then reads what
// FakeHost or FakeChannel recorded. run() takes a coroutine to its end, whereas spawn() leaves a
// run going while the test moves the clock. The controller has to be started before a receiver is
// built on it.
const QByteArray kPushSecret = QByteArray(32, '\x47');

// A notifier that shows nothing.
QCoro::Task<void> silent(int, QString, QString) {
    // The co_return makes this a coroutine; without it the function would run off its end and
    // return no task.
    co_return;
}

// ---- Stop policy ----

TEST(StopPolicy, WhenARunEnds) {
    // Offline throughout: 45 s after the start; a wake at 40 s moves it to 85 s.
    {
        StopPolicy p(0);
        // The arguments are the number of running transfers, the time in milliseconds, whether the
        // node is online and whether a retry is waiting. An offline observation at 1 s does not
        // restart the wait, so the limit stays 0 + 45,000.
        p.observe(0, 1000, false, false);
        EXPECT_FALSE(p.shouldStop(44'999));
        EXPECT_TRUE(p.shouldStop(45'000));
        p.wake(40'000);
        EXPECT_FALSE(p.shouldStop(84'999));
        EXPECT_TRUE(p.shouldStop(85'000));
    }
    // Online and idle: 20 s after the first online observation.
    {
        StopPolicy p(0);
        p.observe(0, 3000, false, false);
        // The offline observation at 3,000 does not count as idle time. The first online one is at
        // 5,000, so the run may end at 5,000 + 20,000 = 25,000.
        p.observe(0, 5000, true, false);
        p.observe(0, 6000, true, false); // idleness does not start again
        EXPECT_FALSE(p.shouldStop(24'999));
        EXPECT_TRUE(p.shouldStop(25'000));
    }
    // A live transfer, or a retry waiting for its sender, keeps the run going; idleness starts when it
    // ends.
    for (const bool transfer : {true, false}) {
        StopPolicy p(0);
        // The flag picks the reason to stay: true gives one transfer and no retry, false gives no
        // transfer and a waiting retry. Both must hold the run well past the 20 s and 45 s limits.
        p.observe(transfer ? 1 : 0, 1000, true, !transfer);
        EXPECT_FALSE(p.shouldStop(500'000)) << transfer;
        // With the reason gone, idleness counts from this observation and not from the one at
        // 1,000, so the limit is 600,000 + 20,000.
        p.observe(0, 600'000, true, false);
        EXPECT_FALSE(p.shouldStop(619'999)) << transfer;
        EXPECT_TRUE(p.shouldStop(620'000)) << transfer;
    }
    // A yield stops at the first idle step, never during a transfer.
    {
        StopPolicy p(0);
        p.requestYield();
        p.observe(1, 1000, true, false);
        EXPECT_FALSE(p.shouldStop(1000));
        // A retry is still waiting here, which would otherwise keep the run going. The yield
        // outranks it, and no idle time has to pass first.
        p.observe(0, 2000, true, true);
        EXPECT_TRUE(p.shouldStop(2000));
    }
    // Halted stops whatever is going on.
    {
        StopPolicy p(0);
        p.observe(2, 1000, true, true);
        p.halt();
        EXPECT_TRUE(p.shouldStop(1000));
    }
}

// ---- Reports ----

TransferPtr incoming(const QString& peerId, const QString& peerName, std::vector<QString> names,
                     std::int64_t size) {
    // All files get the same size, so the expected totals are the number of names times the size:
    // three files of 1,000 bytes give 3,000.
    std::vector<TransferFile> files;
    for (const auto& name : names)
        files.push_back(TransferFile{name, size, "application/octet-stream", std::nullopt, std::nullopt});
    // Only the transfer is kept, not the handle, and nothing moves it on, so the reports built
    // from it show 0 bytes done.
    return TransferHandle::create(
               TransferDirection::incoming, files, QString(32, u'e'),
               []() -> QCoro::Task<void> { co_return; }, peerId, peerName, std::nullopt)
        .transfer();
}

TEST(BackgroundReport, WhatTheOngoingNotificationSays) {
    const QString p = QString(32, u'1'), q = QString(32, u'2');
    const auto one = incoming(p, "P", {"a.jpg", "b.jpg"}, 1000);
    const auto two = incoming(p, "P", {"c.jpg"}, 1000);
    const auto other = incoming(q, "Q", {"d.jpg"}, 1000);
    // Comparing the dumped text also pins the order of the keys, and tells a null value from a key
    // that is absent.
    const auto dump = [](const Json& j) { return QString::fromStdString(j.dump()); };

    // Two transfers of one sender are summed up: 2 + 1 files and 2,000 + 1,000 bytes, with the
    // sender's name kept because both share it.
    EXPECT_EQ(dump(progressMap({one, two}, nullptr, ConnectionStatus::online, 2)),
              R"({"active":true,"title":"Receiving 3 files from P","text":"0 B of 3 KB","name":"3 files",)"
              R"("from":"P","done":0,"total":3000})");
    // With two different senders there is no single name to show, so the title leaves it out and
    // "from" is null.
    EXPECT_EQ(dump(progressMap({one, other}, nullptr, ConnectionStatus::online, 2)),
              R"({"active":true,"title":"Receiving 3 files","text":"0 B of 3 KB","name":"3 files",)"
              R"("from":null,"done":0,"total":3000})");
    EXPECT_EQ(progressMap({two}, nullptr, ConnectionStatus::online, 1)["title"], "Receiving c.jpg from P");

    // No transfer is running, so the title, name, sender and total all come from the retry's
    // transfer, while "active" stays false.
    auto retry = std::make_shared<IncomingRetry>();
    retry->transfer = two;
    EXPECT_EQ(dump(progressMap({}, retry, ConnectionStatus::online, 0)),
              R"({"active":false,"title":"Receiving c.jpg from P","text":"Connection lost. Trying again.",)"
              R"("name":"c.jpg","from":"P","done":0,"total":1000})");
    // With neither a transfer nor a retry, "name" and "from" are missing from the map altogether
    // instead of being null.
    EXPECT_EQ(dump(progressMap({}, nullptr, ConnectionStatus::online, 0)),
              R"({"active":false,"title":"Receiving files","text":"Waiting for files","done":0,"total":0})");
    EXPECT_EQ(progressMap({}, nullptr, ConnectionStatus::connecting, 0)["text"], "Connecting");
    // The transfer list is empty but the last argument is 1. "active" follows that number and not
    // the list, so the run still counts as busy while files are being saved.
    EXPECT_EQ(progressMap({}, nullptr, ConnectionStatus::online, 1)["text"], "Saving to Downloads");
    EXPECT_EQ(progressMap({}, nullptr, ConnectionStatus::online, 1)["active"], true);

    EXPECT_EQ(receivingSentence("", "P"), "Receiving from P");
    EXPECT_EQ(receivingSentence("", std::nullopt), "Receiving files");
    EXPECT_EQ(receivingSentence("a.jpg", std::nullopt), "Receiving a.jpg");
}

TEST(BackgroundReport, ProgressIsSentAtMostOnceASecondAndTitleChangesAtOnce) {
    ReportThrottle throttle;
    const auto map = [](const char* title, const std::string& text, bool active = true) {
        Json j = Json::object();
        j["active"] = active;
        j["title"] = title;
        j["text"] = text;
        return j;
    };
    std::vector<std::int64_t> sent;
    // The text differs at every offer, so only the time can hold one back. Those at 500, 1,500 and
    // 2,500 come 500 ms after the last admitted one and are dropped.
    for (std::int64_t t = 0; t <= 3000; t += 500)
        if (throttle.admit(map("Receiving a.bin", std::to_string(t)), t)) sent.push_back(t);
    EXPECT_EQ(sent, std::vector<std::int64_t>({0, 1000, 2000, 3000}));
    EXPECT_FALSE(throttle.admit(map("Receiving a.bin", "3000"), 9000)); // nothing new
    // Only 100 ms have passed since the report admitted at 3,000, and the text is the same; the
    // new title alone lets it through.
    EXPECT_TRUE(throttle.admit(map("Receiving 2 files", "3000"), 3100));
    // Title and text are unchanged here, so a change of "active" must also pass without waiting
    // for the second to end.
    EXPECT_TRUE(throttle.admit(map("Receiving 2 files", "3000", false), 3200));
}

// ---- Channels ----

// A channel whose native side the test plays.
struct FakeChannel : MethodChannel {
    std::vector<std::pair<QString, Json>> calls;
    // The default answer is null, which the service host reads as an empty "ready" reply and as
    // consent to "stop".
    std::function<Json(const QString&, const Json&)> reply = [](const QString&, const Json&) {
        return Json();
    };
    // Whatever the code under test registers lands here, so a test plays a call from the native
    // side by calling it directly.
    Handler handler;

    QCoro::Task<Json> invoke(QString method, Json argument) override {
        // The call is recorded before the reply is made, so one that throws still shows up in the
        // list. The exception then reaches the caller where it awaits the task.
        calls.emplace_back(method, argument);
        co_return reply(method, argument);
    }
    void setHandler(Handler h) override { handler = std::move(h); }
    QStringList methods() const {
        QStringList names;
        for (const auto& c : calls)
            names << c.first;
        return names;
    }
};

TEST(PushChannels, ArgumentsAndReplies) {
    // "ready": wake cut to an integer, yield only when exactly true, null as an empty map.
    EXPECT_EQ(ReadyReply::parse(Json()).wake, 0);
    EXPECT_EQ(ReadyReply::parse(Json::parse(R"({"wake":3.9,"yield":true})")).wake, 3);
    EXPECT_TRUE(ReadyReply::parse(Json::parse(R"({"yield":true})")).yieldRequested);
    // The string "true" does not count as a yield. A null wake passes without an error here,
    // whereas the string wake below throws.
    EXPECT_FALSE(ReadyReply::parse(Json::parse(R"({"yield":"true","wake":null})")).yieldRequested);
    EXPECT_THROW(ReadyReply::parse(Json::parse(R"({"wake":"7"})")), FormatError);

    auto channel = std::make_shared<FakeChannel>();
    // The host has to exist before channel->handler is called, because constructing it registers
    // the handler; calling an empty std::function would throw.
    MethodChannelServiceHost host(channel);
    std::vector<std::int64_t> wakes;
    int yields = 0;
    host.onWake = [&](std::int64_t n) { wakes.push_back(n); };
    host.onYield = [&] { ++yields; };
    channel->handler("wake", Json(4.5));
    channel->handler("wake", Json());
    EXPECT_THROW(channel->handler("wake", Json("x")), FormatError);
    channel->handler("yield", Json());
    channel->handler("other", Json(1));
    // 4.5 was cut to 4 and null became 0. The call with a string threw before it reached onWake,
    // and the unknown method "other" changed nothing.
    EXPECT_EQ(wakes, std::vector<std::int64_t>({4, 0}));
    EXPECT_EQ(yields, 1);

    // "stop": null is consent.
    for (const auto& [answer, stop] :
         std::vector<std::pair<Json, bool>>{{Json(), true}, {Json(true), true}, {Json(false), false}}) {
        // The reply outlives this pass of the loop, so the lambda needs its own copy of the
        // answer; a reference would dangle once the list is gone. The init capture also avoids
        // capturing a structured binding by name, which C++ before C++20 does not allow.
        channel->reply = [answer = answer](const QString&, const Json&) { return answer; };
        EXPECT_EQ(run(host.requestStop(9)), stop) << answer.dump();
    }
    EXPECT_EQ(channel->calls.back().second.dump(), R"({"wake":9})");

    // The push layer: a token, none for an empty one or a platform failure; states from the native side.
    auto push = std::make_shared<FakeChannel>();
    MethodChannelPushPlatform platform(push);
    push->reply = [](const QString&, const Json&) { return Json("tok"); };
    EXPECT_EQ(run(platform.token()), QString("tok"));
    push->reply = [](const QString&, const Json&) { return Json(""); };
    EXPECT_EQ(run(platform.token()), std::nullopt);
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not fit a function returning Json.
    push->reply = [](const QString&, const Json&) -> Json { throw PlatformError("no service"); };
    EXPECT_EQ(run(platform.token()), std::nullopt);
    // Only the platform's own failure means "no token". Another error, such as this StateError,
    // must come through to the caller.
    push->reply = [](const QString&, const Json&) -> Json { throw StateError("broken"); };
    EXPECT_THROW(run(platform.token()), StateError);

    std::vector<BackgroundReceive> states;
    auto listening =
        platform.serviceStates().listen([&](const BackgroundReceive& s) { states.push_back(s); });
    // The values are chosen to test the parsing: "yielding" is 1 and not exactly true, so it reads
    // as false; 2.5 is cut to 2; the absent total becomes 0.
    push->handler(
        "service",
        Json::parse(R"({"running":true,"yielding":1,"active":true,"from":"P","name":null,"done":2.5})"));
    push->handler("service", Json("not a map"));
    EXPECT_THROW(push->handler("service", Json::parse(R"({"from":3})")), FormatError);
    // Pending events run before the count is checked, so a state wrongly sent for one of the two
    // bad calls would show up as a second entry.
    test::drainEvents();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0], (BackgroundReceive{true, false, true, QString("P"), std::nullopt, 2, 0}));
    EXPECT_EQ(qHash(states[0]),
              qHash(BackgroundReceive{true, false, true, QString("P"), std::nullopt, 2, 0}));
}

// ---- Runs ----

// A service host that answers as the test sets and records every call with the run's clock.
struct FakeHost : ServiceHost {
    // Held by reference, so the clock must outlive the host.
    const ManualClock& clock;
    Json readyReply;
    bool readyFails = false;
    std::vector<bool> stopAnswers; // taken in order; yes once they run out
    std::vector<std::int64_t> stops;
    std::vector<Json> updates;
    int done_ = 0;

    explicit FakeHost(const ManualClock& c) : clock(c) {}
    QCoro::Task<ReadyReply> ready() override {
        if (readyFails) throw PlatformError("no service");
        co_return ReadyReply::parse(readyReply);
    }
    QCoro::Task<void> update(Json notification) override {
        updates.push_back(notification);
        co_return;
    }
    QCoro::Task<bool> requestStop(std::int64_t) override {
        // The time of the request is noted before the answer is chosen, so refused requests are in
        // the list too.
        stops.push_back(clock.now());
        if (stopAnswers.empty()) co_return true;
        const bool answer = stopAnswers.front();
        stopAnswers.erase(stopAnswers.begin());
        co_return answer;
    }
    QCoro::Task<void> done() override {
        ++done_;
        co_return;
    }
};

struct RunTest : ::testing::Test {
    test::TestHome home;
    relay::RelayServer relay;
    ManualClock clock;
    // Declared after the clock it refers to: members are built in this order and destroyed in the
    // reverse one.
    FakeHost host{clock};
    std::shared_ptr<test::FakeNative> native = std::make_shared<test::FakeNative>();
    std::unique_ptr<ZuvoController> controller;

    void SetUp() override { ASSERT_TRUE(relay.listen()); }
    void TearDown() override {
        // Some tests never make the fixture's controller, because zuvoPushMain builds its own or
        // the test uses a bare node.
        if (controller) run(controller->dispose());
    }

    QCoro::Task<ZuvoEnvironment> detect(bool paired, QUrl relayUrl) {
        auto env = co_await test::detectTestEnvironment(home.path(), relayUrl, QStringLiteral("tv.local"));
        // An unpaired device is simply one whose storage has no group key. The key has to be
        // written before a controller starts on this environment.
        if (paired) co_await env.storage->write(kGroupKey, base64Encode(kPushSecret));
        co_return env;
    }
    ZuvoController::ConfigTweak tweak() {
        // The lambda reads the fixture's clock through this, so it must not be used after the
        // fixture is gone. The silence limit is so large that moving the clock by a minute at once
        // cannot reach it.
        return [this](AppZuvoConfig& config) {
            config.clock = clock.clock();
            config.backoffUnit = 20ms;
            config.silenceLimit = 100000h;
        };
    }
    // A started controller of a background run.
    void start(bool paired, QUrl relayUrl) {
        auto env = backgroundEnvironment(run(detect(paired, relayUrl)), NoPushService::instance());
        // The assignment destroys a controller that is already there, so a caller that starts a
        // second one disposes the first beforehand.
        controller = std::make_unique<ZuvoController>(env, tweak());
        run(controller->start());
    }
    // Only the step is shortened. The 45 s and 20 s limits keep their defaults and are passed by
    // moving the manual clock.
    static BackgroundTiming quick() {
        BackgroundTiming timing;
        timing.step = 5ms;
        return timing;
    }
    // The background entry of a paired device, over the two scripted channels.
    PushEntry entry(std::shared_ptr<MethodChannel> service, std::shared_ptr<MethodChannel> push) {
        PushEntry e;
        e.host = std::make_shared<MethodChannelServiceHost>(std::move(service));
        e.push = std::make_shared<MethodChannelPushPlatform>(std::move(push));
        e.native = native;
        e.detect = [this] { return detect(true, relay.url()); };
        e.clock = clock.clock();
        e.timing = quick();
        e.tweak = tweak();
        return e;
    }
    // Moves the clock to `ms` after the test's start and lets a few steps run.
    void at(std::int64_t ms, std::int64_t origin) {
        // The time is absolute and not added up: at(84'900) after at(40'000) means 84.9 s after
        // the origin. The 40 ms that follow are real time, enough for several steps of 5 ms.
        clock.set(origin + ms);
        test::spinFor(40ms);
    }
};

TEST_F(RunTest, OfflineThroughoutAWakeAndARefusedStop) {
    start(true, QUrl("ws://127.0.0.1:1")); // nothing listens there
    // The first request is refused; the list is then empty, so the second one is granted and the
    // run can end.
    host.stopAnswers = {false};
    BackgroundReceiver receiver(*controller, host, silent, clock.clock(), quick());
    const auto origin = clock.now();
    test::Outcome ran;
    spawn(test::track(receiver.run(), &ran), "run");
    at(40'000, origin);
    // The receiver sets this callback during its run, so it is there only after some steps have
    // passed.
    ASSERT_TRUE(host.onWake);
    // The wake comes at 40 s and moves the end from 45 s to 85 s, which is why nothing has been
    // asked at 84.9 s.
    host.onWake(3);
    at(84'900, origin);
    EXPECT_TRUE(host.stops.empty());
    at(85'000, origin);
    ASSERT_TRUE(waitUntil([&] { return host.stops.size() == 1; }));
    EXPECT_EQ(host.stops[0], origin + 85'000);
    // Refused: a new phase, 45 s from the refusal, online again if it can.
    at(85'000 + 44'900, origin);
    EXPECT_EQ(host.stops.size(), 1u);
    at(85'000 + 45'000, origin);
    ASSERT_TRUE(waitUntil([&] { return ran.done; }));
    EXPECT_FALSE(ran.error);
    EXPECT_EQ(host.stops.size(), 2u);
    // The refusal made the receiver try to connect again, which cannot succeed on this address, so
    // the last notification still says so.
    EXPECT_EQ(host.updates.back()["text"], "Connecting");
    // The run takes its callback back when it ends, so a late wake does not call into a finished
    // receiver.
    EXPECT_FALSE(host.onWake);
}

TEST_F(RunTest, OnlineAndIdleStopsTwentySecondsAfterTheFirstOnlineStep) {
    start(true, relay.url());
    BackgroundReceiver receiver(*controller, host, silent, clock.clock(), quick());
    const auto origin = clock.now();
    test::Outcome ran;
    spawn(test::track(receiver.run(), &ran), "run");
    // Idleness starts at the first step that sees the node online; the clock stands still until then.
    ASSERT_TRUE(waitUntil([&] { return controller->status() == ConnectionStatus::online; }));
    // The status can turn online between two steps. Spinning gives a step time to see it and note
    // the start of idleness before the clock moves.
    test::spinFor(40ms);
    EXPECT_EQ(receiver.policy()->idleSince(), origin);
    at(19'900, origin);
    EXPECT_FALSE(ran.done);
    at(20'000, origin);
    ASSERT_TRUE(waitUntil([&] { return ran.done; }));
    EXPECT_EQ(host.stops, std::vector<std::int64_t>({origin + 20'000}));
    EXPECT_EQ(controller->status(), ConnectionStatus::offline); // disconnected before asking to stop
}

TEST_F(RunTest, WithoutAGroupOrWhenAskedToYieldTheRunStopsAtOnce) {
    for (const bool paired : {false, true}) {
        SCOPED_TRACE(paired);
        // The second pass makes a new controller, so the one from the first pass is closed
        // properly before it is replaced.
        if (controller) run(controller->dispose());
        start(paired, relay.url());
        host.stops.clear();
        host.readyReply = paired ? Json::parse(R"({"yield":true,"wake":2})") : Json();
        BackgroundReceiver receiver(*controller, host, silent, clock.clock(), quick());
        run(receiver.run());
        // The clock never moved during the run, so the request bears the current time: neither
        // limit was waited for.
        EXPECT_EQ(host.stops, std::vector<std::int64_t>({clock.now()}));
        // The two passes stop for different reasons: without a group the policy is halted, with
        // one it is the yield from the "ready" reply.
        EXPECT_EQ(receiver.policy()->halted(), !paired);
        EXPECT_EQ(receiver.policy()->yieldRequested(), paired);
    }
}

TEST_F(RunTest, OneNotificationPerTransferAndOnePerErrorNotice) {
    start(true, relay.url());
    BackgroundReceiver receiver(
        *controller, host,
        [this](int id, QString title, QString body) {
            return native->notify(id, std::move(title), std::move(body));
        },
        clock.clock(), quick());
    test::Outcome ran;
    spawn(test::track(receiver.run(), &ran), "run");
    // The first update shows that the run is under way before items and notices are added.
    ASSERT_TRUE(waitUntil([&] { return !host.updates.empty(); }));
    const QString first = QString(32, u'a'), second = QString(32, u'b');
    const auto item = [](const QString& id, const QString& name) {
        ReceivedItem i;
        i.id = id;
        i.name = name;
        i.from = "P";
        i.location = "Downloads/zuvo";
        return i;
    };
    // The part of the id before the slash names the transfer, so these four items belong to two
    // transfers, with three items and one.
    for (const auto& i : {item(first + "/0", "a.jpg"), item(first + "/1", "b.jpg"),
                          item(first + "/2", "c.jpg"), item(second + "/0", "d.jpg")})
        controller->received().add(i);
    controller->notices().add(ZuvoNotice{"Received 4 files from P.", false});
    controller->notices().add(ZuvoNotice{"The connection dropped. Try again.", true});
    // Three are expected: one for each transfer and one for the error notice. The notice that is
    // not an error adds none.
    ASSERT_TRUE(waitUntil([&] { return native->notifications.size() == 3; }));
    using N = test::FakeNative::Notification;
    const auto posted = [&](const N& n) {
        return std::find(native->notifications.begin(), native->notifications.end(), n) !=
               native->notifications.end();
    };
    EXPECT_TRUE(posted(N{notificationId(first), "Received 3 files from P", "In Downloads/zuvo"}));
    EXPECT_TRUE(posted(N{notificationId(second), "Received d.jpg from P", "In Downloads/zuvo"}));
    EXPECT_TRUE(posted(
        N{notificationId("The connection dropped. Try again."), "The connection dropped. Try again.", ""}));
    EXPECT_NE(notificationId(first), notificationId(second));
    EXPECT_GE(notificationId(first), 0);
    ASSERT_TRUE(waitUntil([&] { return controller->status() == ConnectionStatus::online; }));
    // A step has to see the node online and idle first; then moving the clock by 60 s passes the
    // 20 s limit and ends the run.
    test::spinFor(40ms);
    clock.advance(60s);
    ASSERT_TRUE(waitUntil([&] { return ran.done; }));
}

TEST_F(RunTest, ThePushServiceHandsOverTheTokenOnlyWithNotificationsAllowed) {
    const QString group = GroupKeys::derive(kPushSecret).groupId();
    auto storage = std::make_shared<MemoryStorage>();
    // The key is in place before init(), so the node joins the same group whose id the test asks
    // the relay about.
    storage->values[kGroupKey] = base64Encode(kPushSecret);
    auto config = std::make_shared<ZuvoConfig>(relay.url(), home.path() + "/incoming");
    config->backoffUnit = 20ms;
    ZuvoNode node(config, storage);
    run(node.init(DeviceKind::tv, "TV"));
    node.connect();
    ASSERT_TRUE(waitUntil([&] { return node.status() == ConnectionStatus::online; }));

    auto channel = std::make_shared<FakeChannel>();
    channel->reply = [](const QString&, const Json&) { return Json("push-token"); };
    auto platform = std::make_shared<MethodChannelPushPlatform>(channel);
    PermissionState allowed = PermissionState::granted;
    // The lambda refers to the variable, so changing it below changes what the same service is
    // told at its next start.
    BackgroundPushService service(platform,
                                  [&allowed]() -> QCoro::Task<PermissionState> { co_return allowed; });
    run(service.start(node));
    ASSERT_TRUE(waitUntil([&] { return relay.pushDevices(group) == QStringList({node.self().id}); }));
    EXPECT_EQ(relay.pushToken(group, node.self().id), "push-token");

    allowed = PermissionState::blocked;
    // Starting again without permission must also withdraw the token that the relay already holds.
    run(service.start(node));
    ASSERT_TRUE(waitUntil([&] { return relay.pushDevices(group).isEmpty(); }));
    EXPECT_EQ(channel->methods(), QStringList({"token"})); // not asked for a token the second time
    run(node.dispose());
}

TEST_F(RunTest, TheEntryLogsAFailedRunAndStillSaysDone) {
    // A Qt message handler is a plain function pointer, so the lambda cannot capture anything and
    // writes to a static list instead. It is cleared because it lives on between runs of the test.
    static QStringList logged;
    logged.clear();
    const auto previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { logged << m; });
    auto channel = std::make_shared<FakeChannel>();
    channel->reply = [](const QString& method, const Json&) {
        // The reply arrives without an error, but its wake is a string, so parsing it throws the
        // FormatError expected in the log.
        return method == "ready" ? Json::parse(R"({"wake":"soon"})") : Json();
    };
    run(zuvoPushMain(entry(channel, std::make_shared<FakeChannel>())));
    // The old handler is put back before the checks, so that messages from here on go where they
    // normally do.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(logged.contains("zuvo push: background receive failed: FormatError"))
        << logged.join('\n').toStdString();
    // The run failed at "ready", so there is no update and no stop request, yet the native side is
    // still told that it is over.
    EXPECT_EQ(channel->methods(), QStringList({"ready", "done"}));
    // The controller was made and started: the push service asked about notifications.
    EXPECT_TRUE(native->calls.contains("perm notifications"));
}

TEST_F(RunTest, TheEntryRunsABackgroundControllerToTheEnd) {
    // With notifications granted the push service goes on to ask for a token, which the last check
    // counts as exactly one call.
    native->permissions["notifications"] = PermissionState::granted;
    auto channel = std::make_shared<FakeChannel>();
    channel->reply = [](const QString& method, const Json&) {
        // The yield ends the run at its first idle step, and the null answer to "stop" counts as
        // consent.
        return method == "ready" ? Json::parse(R"({"yield":true})") : Json();
    };
    auto push = std::make_shared<FakeChannel>();
    push->reply = [](const QString&, const Json&) { return Json("tok"); };
    run(zuvoPushMain(entry(channel, push)));
    EXPECT_EQ(channel->methods(), QStringList({"ready", "update", "stop", "done"}));
    EXPECT_EQ(push->methods(), QStringList({"token"}));
}

} // namespace
} // namespace zuvo
