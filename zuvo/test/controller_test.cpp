// The application controller against the in-process relay, with recording push and release hooks.

#include "zuvo/app/controller.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "zuvo/test/files.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using relay::LogEntry;
using relay::RelayServer;
using test::run;
using test::waitUntil;

// Runs the application controller through start, pairing, settings, takeover and disposal against
// a relay in the same process. The fixture builds an environment on the test's own folders and
// puts recording push and release hooks into it before a controller exists, so the tests can read
// what was called and how often. `Member` plays another device of the group; it and
// `pairStateFile` store the same secret, so both sides derive the same group id. Tests finish
// coroutines with `run`, use `waitUntil` for effects that arrive later, and spin for a fixed time
// where they must show that nothing happens.
const QByteArray kControllerSecret = QByteArray(32, '\x5a');

struct RecordingPush : PushService {
    int started = 0;
    int paired = 0;
    int unpaired = 0;
    int disposed = 0;
    // Borrowed from the controller and only compared by address.
    ZuvoNode* node = nullptr;
    bool failStart = false;
    // When set, `start` waits for it.
    std::optional<Completion<bool>> gate;

    QCoro::Task<void> start(ZuvoNode& n) override {
        // Counted before the gate and the failure, so `started == 1` tells a test that the
        // controller has reached the push service even while its own start is suspended.
        ++started;
        node = &n;
        // The coroutine waits on the object inside the optional, so a test sets `gate` before the
        // controller starts and leaves it in place until the start has gone on.
        if (gate) co_await *gate;
        if (failStart) throw StateError("push refused");
    }
    QCoro::Task<void> onPaired() override {
        ++paired;
        co_return;
    }
    QCoro::Task<void> onUnpaired() override {
        ++unpaired;
        co_return;
    }
    QCoro::Task<void> dispose() override {
        ++disposed;
        co_return;
    }
};

struct RecordingChecker : UpdateChecker {
    // Kept so that a test can call it before and after there is a group and see whether it yields
    // a client.
    UpdateClientProvider provider;
    int checks = 0;
    // One entry per reported edge, in order: joining, leaving and joining again reads true, false,
    // true.
    std::vector<bool> pairing;

    explicit RecordingChecker(std::shared_ptr<AppStorage> storage)
        : UpdateChecker(1, QUrl("ws://127.0.0.1:9"), std::move(storage)) {}
    void setClientProvider(UpdateClientProvider p) override { provider = std::move(p); }
    QCoro::Task<void> checkIfDue() override {
        ++checks;
        co_return;
    }
    void pairingChanged(bool paired) override { pairing.push_back(paired); }
};

// Another device of the group, outside the application.
struct Member {
    std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
    std::unique_ptr<ZuvoNode> node;

    Member(const QUrl& relay, const QString& name) {
        auto config = std::make_shared<ZuvoConfig>(relay, QDir::tempPath() + "/zuvo-unused-incoming");
        config->backoffUnit = 20ms;
        config->pairingWait = test::scaled(10s);
        config->pairingStep = test::scaled(5s);
        // The key is stored before the node is initialised, so this device comes up as a member
        // without pairing first.
        storage->values[kGroupKey] = base64Encode(kControllerSecret);
        node = std::make_unique<ZuvoNode>(config, storage);
        // Initialises but does not connect; a test calls `connect()` when it wants the device
        // online.
        run(node->init(DeviceKind::phone, name));
    }
    // `dispose` is a coroutine, so it is run to its end here, before the node it works on is
    // freed.
    ~Member() { run(node->dispose()); }
    // Forwards to the node: `member->connect()` works on the object, while a pointer to a member
    // needs `(*m)->connect()`.
    ZuvoNode* operator->() { return node.get(); }
};

struct ControllerTest : ::testing::Test {
    // Members are destroyed in reverse order, so the fixture lets go of its environment before the
    // relay and the folders go away.
    test::TestHome home;
    RelayServer relay;
    std::shared_ptr<RecordingPush> push = std::make_shared<RecordingPush>();
    std::shared_ptr<RecordingChecker> checker;
    std::shared_ptr<ZuvoEnvironment> env;

    void SetUp() override {
        // Has to come before `detect()`, which copies the relay's address into the launch
        // environment. A failed assertion here also keeps the test body from running.
        ASSERT_TRUE(relay.listen());
        env = detect();
        // Needs the environment's storage, so it can only be made after `detect()`. Both hooks
        // must be in place before a controller is built on the environment.
        checker = std::make_shared<RecordingChecker>(env->storage);
        env->pushService = push;
        env->updateChecker = checker;
    }

    // An environment on this test's folders; a second one is a second process on the same state.
    std::shared_ptr<ZuvoEnvironment> detect() {
        LaunchPlatform platform = LaunchPlatform::system();
        platform.environment = {{"ZUVO_STATE_DIR", home.path() + "/state"},
                                {"ZUVO_DOWNLOAD_DIR", home.path() + "/downloads"},
                                {"ZUVO_RELAY", relay.url().toString()}};
        platform.commands = nullptr;
        // The device name comes from this: the first test expects "desk mac", without the suffix
        // and with the dash turned into a space.
        platform.hostName = [] { return QStringLiteral("desk-mac.local"); };
        return std::make_shared<ZuvoEnvironment>(run(ZuvoEnvironment::detect(platform)));
    }

    // Call it before the controller starts. It writes only to storage, so a test that skips it
    // starts without a group.
    void pairStateFile() { run(env->storage->write(kGroupKey, base64Encode(kControllerSecret))); }

    std::unique_ptr<ZuvoController> controller() { return controllerOn(env); }
    std::unique_ptr<ZuvoController> controllerOn(std::shared_ptr<ZuvoEnvironment> on) {
        // Adjusts the node's settings for tests: a short backoff keeps reconnects quick, and the
        // pairing limits go through `test::scaled`.
        return std::make_unique<ZuvoController>(std::move(on), [](AppZuvoConfig& config) {
            config.backoffUnit = 20ms;
            config.pairingWait = test::scaled(10s);
            config.pairingStep = test::scaled(5s);
        });
    }

    // Counts over the relay's whole log and for all devices, not only the controller. Tests with
    // several connections therefore compare against an earlier count.
    int groupUpgrades() {
        int n = 0;
        for (const auto& e : relay.log())
            if (e.kind == LogEntry::Kind::Upgrade && e.endpoint == relay::Endpoint::Group) ++n;
        return n;
    }
};

// Counts the controller's notifications and what `started` read at each.
struct Notifications {
    QObject context; // ends the connection with this object
    int count = 0;
    bool sawStarted = false;
    explicit Notifications(ZuvoController& c) {
        // The lambda holds `this`, so the object must stay where it was built; destroying
        // `context` with it cuts the connection.
        QObject::connect(&c, &ZuvoController::changed, &context, [this, &c] {
            ++count;
            // Stays true once set, so one notification that saw the controller started is enough.
            sawStarted = sawStarted || c.started();
        });
    }
};

TEST_F(ControllerTest, PairedStateFileGoesOnlineAndStartsEverythingOnce) {
    pairStateFile();
    auto c = controller();
    Notifications told(*c);
    run(c->start());

    EXPECT_TRUE(c->started());
    EXPECT_TRUE(told.sawStarted);
    EXPECT_EQ(c->self().name, "desk mac");
    EXPECT_EQ(c->selfKind(), DeviceKind::mac);
    EXPECT_EQ(push->started, 1);
    EXPECT_EQ(push->node, &c->node());
    ASSERT_TRUE(checker->provider);
    EXPECT_EQ(checker->checks, 1);
    // The release checker and the install screens ask through the group's client.
    const auto client = checker->provider();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->groupHex(), GroupKeys::derive(kControllerSecret).groupId());
    const auto installClient = installCodeClientOf(*c)();
    ASSERT_TRUE(installClient);
    EXPECT_EQ(installClient->groupHex(), client->groupHex());
    ASSERT_TRUE(waitUntil([&] { return c->status() == ConnectionStatus::online; }));
    EXPECT_EQ(c->statusText(), "Connected.");

    // Starting with a group: the paired snapshots are no pairing edge.
    ASSERT_TRUE(waitUntil([&] { return told.count >= 2; }));
    EXPECT_EQ(push->paired, 0);
    EXPECT_EQ(push->unpaired, 0);
    EXPECT_TRUE(checker->pairing.empty());
    EXPECT_FALSE(c->hasActiveTransfers());
    EXPECT_FALSE(c->awaitingResume());

    // A second start fails and leaves the first one as it was.
    auto* node = &c->node();
    EXPECT_THROW(run(c->start()), StateError);
    EXPECT_EQ(&c->node(), node);
    EXPECT_EQ(c->status(), ConnectionStatus::online);
    EXPECT_EQ(push->started, 1);
    EXPECT_EQ(groupUpgrades(), 1);
    run(c->dispose());
}

TEST_F(ControllerTest, WithoutAGroupNothingConnects) {
    auto c = controller();
    EXPECT_THROW(c->node(), StateError);
    // Made before the start and called again after it: the function looks the client up on each
    // call and returns null without a group, where `node()` throws before the start.
    const auto installClient = installCodeClientOf(*c);
    EXPECT_FALSE(installClient());
    run(c->start());
    EXPECT_FALSE(installClient());
    EXPECT_FALSE(checker->provider());
    EXPECT_TRUE(c->started());
    c->connectWhenAllowed();
    c->handleLifecycle(LifecycleState::resumed);
    // An absence cannot be waited for, so the test gives a wrong connection attempt time to show
    // up in the relay's log.
    test::spinFor(100ms);
    // The node is not even asked to connect.
    EXPECT_EQ(c->status(), ConnectionStatus::offline);
    EXPECT_EQ(c->statusText(), "Not connected.");
    EXPECT_FALSE(c->paired());
    EXPECT_TRUE(c->devices().empty());
    EXPECT_EQ(groupUpgrades(), 0);
    run(c->dispose());
}

TEST_F(ControllerTest, DevicesShowReadyAsleepOrOffline) {
    pairStateFile();
    auto c = controller();
    run(c->start());
    Member sleeper(relay.url(), "Bedroom TV"), gone(relay.url(), "Old phone"), awake(relay.url(), "Pocket");
    for (auto* m : {&sleeper, &gone, &awake})
        (*m)->connect();
    // The controller lists three devices because it leaves itself out, while the relay counts four
    // connections, its own included.
    ASSERT_TRUE(waitUntil([&] {
        return c->devices().size() == 3 &&
               relay.online(GroupKeys::derive(kControllerSecret).groupId()).size() == 4;
    }));
    // The sleeper can be woken by push; then two of them go away.
    sleeper->setPushToken(QStringLiteral("token"));
    // The relay must hold the token before the device disconnects; otherwise the sleeper could be
    // seen leaving without one and show as offline.
    ASSERT_TRUE(waitUntil(
        [&] { return relay.pushDevices(GroupKeys::derive(kControllerSecret).groupId()).size() == 1; }));
    run(sleeper->disconnect());
    run(gone->disconnect());

    // Keyed by name, so this comparison ignores order; the order is checked separately below.
    const auto byName = [&] {
        std::map<QString, DeviceState> states;
        for (const auto& entry : c->devices())
            states[entry.device.name] = entry.state;
        return states;
    };
    // With a push token and no connection a device is asleep, with neither it is offline, and with
    // a connection it is ready.
    const std::map<QString, DeviceState> expected = {{"Bedroom TV", DeviceState::asleep},
                                                     {"Old phone", DeviceState::offline},
                                                     {"Pocket", DeviceState::ready}};
    ASSERT_TRUE(waitUntil([&] { return byName() == expected; }));
    // Roster order, without the own device.
    QStringList names;
    for (const auto& entry : c->devices())
        names << entry.device.name;
    EXPECT_EQ(names, QStringList({"Bedroom TV", "Old phone", "Pocket"}));
    run(c->dispose());
}

TEST_F(ControllerTest, ResumedActsOnlyOnceStarted) {
    pairStateFile();
    push->gate = Completion<bool>();
    auto c = controller();
    test::Outcome started;
    // Spawned, not run: `run` would wait for a start that cannot finish until this test completes
    // the gate.
    spawn(test::track(c->start(), &started), "start");
    // The start has loaded the history and waits for the push service.
    ASSERT_TRUE(waitUntil([&] { return push->started == 1; }));
    ReceivedItem item{"0123/0",
                      "a.txt",
                      3,
                      "text/plain",
                      "Pocket",
                      1'700'000'000'000'000,
                      "downloads",
                      home.path() + "/downloads/a.txt",
                      std::nullopt,
                      std::nullopt};
    // A second history object on the same file writes behind the controller's back, so the item
    // shows up in the controller only after a reload.
    ReceivedHistory other(env->history->store().file());
    run(other.addAll({item}));

    c->handleLifecycle(LifecycleState::resumed);
    test::spinFor(50ms);
    EXPECT_EQ(groupUpgrades(), 0);
    push->gate->complete(true);
    ASSERT_TRUE(waitUntil([&] { return started.done; }));
    ASSERT_FALSE(started.error);
    // The early resume is dropped, not kept for later: had it been replayed after the start, there
    // would be two checks and the item would be listed.
    EXPECT_EQ(checker->checks, 1); // the start's own check only
    EXPECT_TRUE(c->history().empty());

    // Once started, coming back reloads the history (and tells listeners) and checks for releases;
    // other changes do nothing.
    Notifications told(*c);
    for (auto state :
         {LifecycleState::paused, LifecycleState::inactive, LifecycleState::hidden, LifecycleState::detached})
        c->handleLifecycle(state);
    test::spinFor(50ms);
    EXPECT_EQ(checker->checks, 1);
    EXPECT_TRUE(c->history().empty());
    c->handleLifecycle(LifecycleState::resumed);
    ASSERT_TRUE(waitUntil([&] { return told.count > 0 && c->history().size() == 1; }));
    EXPECT_EQ(c->history().front(), item);
    // One check from the start and one from this resume.
    EXPECT_EQ(checker->checks, 2);
    run(c->dispose());
}

TEST_F(ControllerTest, PairingEdgesReachPushAndReleaseChecker) {
    Member member(relay.url(), "Pocket");
    // The member has to be online and in the group already, since it is the one that grants the
    // controller's join.
    member->connect();
    auto c = controller();
    run(c->start());
    EXPECT_FALSE(c->paired());
    std::vector<ZuvoNotice> notices;
    auto listening = c->notices().listen([&](const ZuvoNotice& n) { notices.push_back(n); });

    // An assertion that fails in here leaves only the lambda; the test itself goes on and fails at
    // its next check.
    const auto pair = [&] {
        auto session = c->beginJoinDisplay();
        auto scanned = member->joinFromScan(session.code);
        const auto result = run(std::move(scanned));
        ASSERT_EQ(result.outcome, JoinOutcome::granted);
        // The member's grant does not yet mean that the joining side is done, so its own result is
        // awaited too.
        ASSERT_TRUE(waitUntil([&] { return session.result.isCompleted(); }));
    };

    pair();
    ASSERT_TRUE(waitUntil([&] { return push->paired == 1; }));
    EXPECT_EQ(checker->pairing, std::vector<bool>({true}));

    // Leaving the group drops the lists that belong to it, silently.
    auto retry = std::make_shared<IncomingRetry>();
    retry->timer = std::make_shared<QTimer>();
    // An hour is far longer than the test, so an inactive timer later means that leaving the group
    // stopped it, not that it ran out.
    retry->timer->start(1h);
    c->keepIncomingRetry(retry);
    c->keepFailedSend(std::make_shared<FailedSend>());
    EXPECT_TRUE(c->awaitingResume());
    EXPECT_TRUE(c->hasActiveTransfers());
    run(c->resetThisDevice());
    ASSERT_TRUE(waitUntil([&] { return push->unpaired == 1; }));
    EXPECT_EQ(checker->pairing, std::vector<bool>({true, false}));
    EXPECT_TRUE(c->failedSends().empty());
    EXPECT_TRUE(c->incomingRetries().empty());
    EXPECT_FALSE(retry->timer->isActive());

    pair();
    ASSERT_TRUE(waitUntil([&] { return push->paired == 2; }));
    EXPECT_EQ(push->unpaired, 1);
    EXPECT_EQ(checker->pairing, std::vector<bool>({true, false, true}));
    // Lets queued notices arrive first; without this the list could be empty merely because it was
    // read too early.
    test::drainEvents();
    EXPECT_TRUE(notices.empty());
    run(c->dispose());
}

TEST_F(ControllerTest, SettingsAndFlags) {
    // A stored direct-transfer value that is not a boolean counts as on.
    run(env->storage->writeApp("directTransfer", Json("false")));
    run(env->storage->writeApp("flag.askedLinkName", Json("true")));
    auto c = controller();
    run(c->start());
    EXPECT_TRUE(c->directTransfer());
    EXPECT_TRUE(c->node().config().directLinks());
    EXPECT_TRUE(c->node().config().lan());

    Notifications told(*c);
    run(c->setDirectTransfer(false));
    EXPECT_EQ(told.count, 1);
    EXPECT_FALSE(c->directTransfer());
    EXPECT_FALSE(c->node().config().directLinks()); // the node's next decision sees it
    EXPECT_EQ(env->storage->store().get("app.directTransfer"), Json(false));

    EXPECT_FALSE(run(c->flag("askedLinkName"))); // the text "true" is not the boolean
    EXPECT_FALSE(run(c->flag("askedNotifications")));
    run(c->setFlag("askedLinkName"));
    EXPECT_EQ(env->storage->store().get("app.flag.askedLinkName"), Json(true));
    EXPECT_TRUE(run(c->flag("askedLinkName")));

    // Asking first: adding a device that is already asked still stores and notifies.
    const QString peer = QString(32, u'b');
    EXPECT_TRUE(c->acceptsAutomatically(peer));
    run(c->setAcceptAutomatically(peer, false));
    EXPECT_FALSE(c->acceptsAutomatically(peer));
    // Removes the stored list behind the controller's back. The next call changes nothing in
    // memory, so a value found in storage afterwards proves that it wrote anyway.
    run(env->storage->write(kAskFirstKey, std::nullopt));
    const int before = told.count;
    run(c->setAcceptAutomatically(peer, false));
    EXPECT_EQ(told.count, before + 1);
    EXPECT_EQ(c->node().askFirst(), QSet<QString>({peer}));
    EXPECT_TRUE(run(env->storage->read(kAskFirstKey)).has_value());
    run(c->setAcceptAutomatically(peer, true));
    EXPECT_TRUE(c->acceptsAutomatically(peer));
    run(c->dispose());

    // The stored setting is what the next start reads.
    auto next = controller();
    run(next->start());
    EXPECT_FALSE(next->directTransfer());
    EXPECT_FALSE(next->node().config().directLinks());
    run(next->dispose());
}

// Direct links need the setting and a mode other than `off`, while `lan` and the peer-to-peer
// provider follow the mode alone. With `all` and the setting off, `directLinks()` is false, but
// `lan()` stays true and the provider is still there.
TEST_F(ControllerTest, DirectLinksNeedTheSettingAndTheLaunchMode) {
    struct Case {
        DirectMode mode;
        bool setting;
        bool directLinks;
        bool lan;
    };
    for (const auto& c : std::vector<Case>{{DirectMode::all, true, true, true},
                                           {DirectMode::all, false, false, true},
                                           {DirectMode::off, true, false, false},
                                           {DirectMode::lan, true, true, true},
                                           {DirectMode::p2p, true, true, false}}) {
        env->directSetup = directSetupFor(c.mode);
        run(env->storage->writeApp("directTransfer", Json(c.setting)));
        // `this->` is needed because the local variable hides the fixture's method of the same
        // name.
        auto controller = this->controller();
        run(controller->start());
        EXPECT_EQ(controller->node().config().directLinks(), c.directLinks)
            << directModeWord(c.mode).toStdString();
        EXPECT_EQ(controller->node().config().lan(), c.lan) << directModeWord(c.mode).toStdString();
        // The provider goes to the node for the modes that use peer-to-peer links.
        EXPECT_EQ(controller->node().config().p2p != nullptr,
                  c.mode == DirectMode::all || c.mode == DirectMode::p2p)
            << directModeWord(c.mode).toStdString();
        EXPECT_EQ(controller->node().config().relay, relay.url());
        EXPECT_EQ(controller->node().config().incomingDir, env->incomingDir);
        EXPECT_TRUE(controller->node().config().askEnabled());
        run(controller->dispose());
    }
}

TEST_F(ControllerTest, TheProcessWhoseConnectionWasTakenSaysSoUntilAskedToTakeItBack) {
    pairStateFile();
    auto first = controller();
    run(first->start());
    ASSERT_TRUE(waitUntil([&] { return first->status() == ConnectionStatus::online; }));
    const QString group = GroupKeys::derive(kControllerSecret).groupId();

    // A second process on the same state folder is the same device: the relay keeps its socket only.
    auto otherEnv = detect();
    otherEnv->pushService = std::make_shared<RecordingPush>();
    auto second = controllerOn(otherEnv);
    run(second->start());
    ASSERT_TRUE(waitUntil([&] {
        return second->status() == ConnectionStatus::online && first->status() == ConnectionStatus::replaced;
    }));
    EXPECT_EQ(first->statusText(), "zuvo is open somewhere else on this Mac.");
    EXPECT_EQ(relay.online(group), QStringList{second->self().id});

    // What a shell does on its own (back in the foreground, the window shown again, a wake-up, another
    // background run) leaves the connection where it is, and neither process claims one it lacks.
    const int upgrades = groupUpgrades();
    for (auto* c : {first.get(), second.get()}) {
        c->handleLifecycle(LifecycleState::resumed);
        c->connectWhenAllowed();
    }
    test::spinFor(300ms);
    EXPECT_EQ(groupUpgrades(), upgrades);
    EXPECT_EQ(first->status(), ConnectionStatus::replaced);
    EXPECT_EQ(first->statusText(), "zuvo is open somewhere else on this Mac.");
    EXPECT_EQ(second->status(), ConnectionStatus::online);

    // The user's "Reconnect" takes it back; now the other one says so, and stays put in turn.
    first->reconnect();
    ASSERT_TRUE(waitUntil([&] {
        return first->status() == ConnectionStatus::online && second->status() == ConnectionStatus::replaced;
    }));
    EXPECT_EQ(second->statusText(), "zuvo is open somewhere else on this Mac.");
    second->handleLifecycle(LifecycleState::resumed);
    second->connectWhenAllowed();
    test::spinFor(300ms);
    EXPECT_EQ(second->status(), ConnectionStatus::replaced);
    EXPECT_EQ(first->status(), ConnectionStatus::online);
    // Exactly one more, from `reconnect()`. If the replaced process connected again by itself, the
    // two would keep taking the connection from each other and this count would grow.
    EXPECT_EQ(groupUpgrades(), upgrades + 1);
    run(second->dispose());
    run(first->dispose());
}

TEST_F(ControllerTest, AFailedPushStartEndsTheStartUnconnected) {
    pairStateFile();
    push->failStart = true;
    auto c = controller();
    EXPECT_THROW(run(c->start()), StateError);
    EXPECT_FALSE(c->started());
    test::spinFor(100ms);
    // The push service starts before the node connects and before the release check, so its
    // failure leaves both undone.
    EXPECT_EQ(groupUpgrades(), 0);
    EXPECT_EQ(checker->checks, 0);
    run(c->dispose());
    EXPECT_EQ(push->disposed, 0); // never started, so nothing to dispose
}

TEST_F(ControllerTest, DisposeRunsOnceAndSilencesEverything) {
    pairStateFile();
    auto c = controller();
    run(c->start());
    ASSERT_TRUE(waitUntil([&] { return c->status() == ConnectionStatus::online; }));
    auto retry = std::make_shared<IncomingRetry>();
    retry->timer = std::make_shared<QTimer>();
    retry->timer->start(1h);
    c->keepIncomingRetry(retry);

    // Made after the retry was added, so the zero expected at the end covers only the disposal and
    // what follows it.
    Notifications told(*c);
    bool noticesEnded = false;
    auto listening = c->notices().listen([](const ZuvoNotice&) {}, [&] { noticesEnded = true; });
    run(c->dispose());
    run(c->dispose());
    EXPECT_EQ(push->disposed, 1);
    // `node()` still answers after disposal instead of throwing as it does before a start.
    EXPECT_TRUE(c->node().isDisposed());
    EXPECT_FALSE(retry->timer->isActive());
    EXPECT_EQ(c->incomingRetries().size(), 1u); // stopped, not emptied
    EXPECT_TRUE(c->notices().isClosed() && c->received().isClosed() && c->offers().isClosed() &&
                c->missedOffers().isClosed());
    // The end of the stream reaches its listener later than `isClosed()` turns true, so it is
    // waited for.
    ASSERT_TRUE(waitUntil([&] { return noticesEnded; }));

    // Nothing is told afterwards, and coming back to the foreground does nothing.
    c->keepFailedSend(std::make_shared<FailedSend>());
    c->handleLifecycle(LifecycleState::resumed);
    test::spinFor(50ms);
    EXPECT_EQ(told.count, 0);
    // Still only the check made by the start; the resume after disposal added none.
    EXPECT_EQ(checker->checks, 1);
}

} // namespace
} // namespace zuvo
