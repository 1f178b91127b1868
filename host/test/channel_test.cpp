// The host's side of the Mac channel: argument decoding through the dispatcher, the answers, the
// hand-over queue and the quit handshake, against a scripted application end and recording operations.

#include <QRegularExpression>

#include <gtest/gtest.h>

#include "host/app_delegate.h"
#include "host/test/recording_operations.h"
#include "host/testsupport/scripted_app.h"
#include "zuvo/ui/mac/bridge.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {
namespace {

using namespace std::chrono_literals;
using host::AppDelegate;
using host::ReceivedPopupContent;

// The form of an id the host makes up when a call brings none: upper-case hexadecimal digits and
// no braces.
const QRegularExpression
    kUuidText(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));

QVariantMap map(std::initializer_list<std::pair<const QString, QVariant>> entries) {
    return QVariantMap(entries);
}

// Expected lists are built as `QVariantList`, the type in which lists appear in channel arguments
// and answers, so that they compare equal.
QVariantList strings(const QStringList& items) {
    QVariantList out;
    for (const auto& s : items)
        out << s;
    return out;
}

// A host with its delegate and a scripted application at the other end of the channel.
struct HostFixture : ::testing::Test {
    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    RecordingOperations ops;
    MacChannelEndPtr hostEnd;
    std::unique_ptr<ScriptedApp> app;
    std::unique_ptr<AppDelegate> delegate;

    // Builds both ends of one channel in this process. The clock is manual, so timeouts pass only
    // when a test advances it. The delegate is declared last and therefore destroyed first, while
    // the operations and timers it was given still exist.
    HostFixture() {
        auto [host, appEnd] = MacChannelEnd::createPair();
        hostEnd = host;
        app = std::make_unique<ScriptedApp>(appEnd);
        delegate = std::make_unique<AppDelegate>(ops, hostEnd, host::HostTiming{}, timers);
        // The tests' calls reach the delegate through this handler, so it is installed before any
        // test body runs.
        delegate->installHandler();
    }

    // Calls the host and waits for its answer.
    ChannelReply call(const QString& method, const QVariant& arguments = {}) {
        // Suits methods the host answers by itself. Where the answer waits for an operation that
        // the test must complete, tests use `app->send` instead, because waiting here would come
        // before the completion.
        return app->call(method, arguments);
    }
};

using HostChannel = HostFixture;

// Anything but a real boolean counts as false: neither the string "yes" nor the number 1 is
// converted. The call still gets an ordinary value answer, not an error.
TEST_F(HostChannel, KeepOpenTakesOnlyABoolean) {
    const std::vector<std::pair<const char*, QVariant>> cases = {
        {"missing", map({})},
        {"null", map({{"keep", QVariant()}})},
        {"the string yes", map({{"keep", "yes"}})},
        {"the number 1", map({{"keep", 1}})},
        {"arguments that are a list", QVariantList{true}},
    };
    for (const auto& [label, arguments] : cases) {
        // Keep-open is switched on before each case, so the false seen afterwards comes from the
        // bad argument and is not left over from the case before.
        ASSERT_EQ(call(mac_method::setKeepOpen, map({{"keep", true}})).kind, ChannelReply::Kind::value);
        ASSERT_TRUE(delegate->keepOpen());
        const ChannelReply reply = call(mac_method::setKeepOpen, arguments);
        EXPECT_EQ(reply.kind, ChannelReply::Kind::value) << label;
        EXPECT_FALSE(delegate->keepOpen()) << label;
    }
}

// The recent list is taken whole or not at all, so one bad entry never leaves a partly filled
// menu. A bad call also replaces the former state instead of leaving it in place.
TEST_F(HostChannel, MenuStateTakesRecentOnlyAsAWholeListOfStringMaps) {
    const QVariantList two{map({{"title", "a.txt"}, {"path", "/r/a.txt"}}),
                           map({{"title", "b"}, {"path", "/r/b"}})};
    call(mac_method::setMenuState, map({{"paired", true}, {"recent", two}}));
    EXPECT_TRUE(delegate->paired());
    ASSERT_EQ(delegate->recent().size(), 2);
    EXPECT_EQ(delegate->recent()[1].value("path"), "/r/b");

    // One entry with a numeric value clears the whole list; "paired" as a string counts as missing.
    const QVariantList bad{map({{"title", "a.txt"}, {"path", "/r/a.txt"}}),
                           map({{"title", "b"}, {"size", 5}})};
    call(mac_method::setMenuState, map({{"paired", "true"}, {"recent", bad}}));
    EXPECT_FALSE(delegate->paired());
    EXPECT_TRUE(delegate->recent().isEmpty());

    // Fills the list again, so that the empty list checked below is the work of the entry "c",
    // which is no map, and not of the step before.
    call(mac_method::setMenuState, map({{"paired", true}, {"recent", two}}));
    call(mac_method::setMenuState, map({{"paired", true}, {"recent", QVariantList{two[0], "c"}}}));
    EXPECT_TRUE(delegate->recent().isEmpty());
}

// Missing keys get defaults: the title becomes "zuvo" and the id a new UUID. A key that is present
// with an empty string is kept as it is.
TEST_F(HostChannel, NotifyFillsItsDefaults) {
    // The answer stays open until `completeStatuses` runs, so the test watches the recorded
    // request and looks at the reply at the end.
    auto reply =
        app->send(mac_method::notify, map({{"body", "2 files"}, {"paths", strings({"/r/a", "/r/b"})}}));
    ASSERT_TRUE(waitUntil([&] { return ops.notifications.size() == 1; }));
    const auto& request = ops.notifications[0];
    EXPECT_EQ(request.title, "zuvo");
    EXPECT_EQ(request.body, "2 files");
    EXPECT_EQ(request.paths, QStringList({"/r/a", "/r/b"}));
    EXPECT_TRUE(kUuidText.match(request.id).hasMatch()) << request.id.toStdString();

    // Paths with one element that is not a string count as none; an empty title stays empty.
    auto second =
        app->send(mac_method::notify, map({{"id", "T1"}, {"title", ""}, {"paths", QVariantList{"/r/a", 3}}}));
    ASSERT_TRUE(waitUntil([&] { return ops.notifications.size() == 2; }));
    EXPECT_EQ(ops.notifications[1].id, "T1");
    EXPECT_EQ(ops.notifications[1].title, "");
    EXPECT_TRUE(ops.notifications[1].paths.isEmpty());
    // Both notifications are still pending here, and this one completion answers the two of them.
    ops.completeStatuses("delivered");
    ASSERT_TRUE(waitUntil([&] { return reply.isCompleted() && second.isCompleted(); }));
    EXPECT_EQ(reply.value().value, QVariant("delivered"));
}

// A value of the wrong kind falls back to that key's default and the popup is still shown. Whole
// numbers are accepted for the seconds, so 5 becomes 5.0, but the string "5" is not parsed and
// gives the default of 12.
TEST_F(HostChannel, PopupContentDecodesEachKeyByItsKind) {
    struct Case {
        const char* label;
        QVariant arguments;
        std::function<void(const ReceivedPopupContent&)> check;
    };
    const std::vector<Case> cases = {
        {"seconds as the integer 5", map({{"seconds", qlonglong(5)}}),
         [](const auto& c) { EXPECT_EQ(c.seconds, 5.0); }},
        {"seconds as a real", map({{"seconds", 2.5}}), [](const auto& c) { EXPECT_EQ(c.seconds, 2.5); }},
        {"seconds as the string 5", map({{"seconds", "5"}}),
         [](const auto& c) { EXPECT_EQ(c.seconds, 12.0); }},
        {"previews that are a string", map({{"previews", "x"}}),
         [](const auto& c) { EXPECT_TRUE(c.previews.isEmpty()); }},
        {"icon null", map({{"icon", QVariant()}}), [](const auto& c) { EXPECT_FALSE(c.icon); }},
        {"arguments that are a list", QVariantList{map({{"title", "t"}})},
         [](const auto& c) {
             // Arguments that are no map count as an empty map, even though the list holds a map
             // with a title. This case therefore lists the default of every field checked here.
             EXPECT_TRUE(kUuidText.match(c.id).hasMatch());
             EXPECT_EQ(c.title, "");
             EXPECT_EQ(c.subtitle, "");
             EXPECT_TRUE(c.paths.isEmpty());
             EXPECT_TRUE(c.previews.isEmpty());
             EXPECT_FALSE(c.icon);
             EXPECT_EQ(c.openLabel, "Open");
             EXPECT_EQ(c.revealLabel, "Show in Finder");
             EXPECT_EQ(c.closeLabel, "Close");
             EXPECT_EQ(c.seconds, 12.0);
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        // Cleared for each case, so the popup checked below is the one this case produced.
        ops.popups.clear();
        const ChannelReply reply = call(mac_method::showReceivedPopup, test.arguments);
        EXPECT_EQ(reply.value, QVariant("shown"));
        ASSERT_EQ(ops.popups.size(), 1u);
        test.check(ops.popups[0]);
    }
}

// Runs the methods through one host and counts the answers to each call. Methods that start an
// operation must stay unanswered until it completes; the others must answer without help from the
// test.
TEST_F(HostChannel, EveryMethodIsAnsweredOnceAndDeferredOnesOnlyWhenDone) {
    ops.visible = true;
    ops.popupAnswer = "replaced";
    struct Case {
        QString method;
        QVariant arguments;
        std::function<void()> complete; // none: answered at once
        QVariant answer;
        ChannelReply::Kind kind = ChannelReply::Kind::value;
    };
    // The cases share one host, so their order matters: `isWindowVisible` expects false because
    // `hideWindow` ran just before it. Quitting in the middle is harmless, since the operations
    // only record the end of the process. A folder panel closed without a choice answers null. The
    // last two names differ from `showWindow` by one letter or by case, and show that names must
    // match exactly.
    const std::vector<Case> cases = {
        {mac_method::showWindow, {}, {}, {}},
        {mac_method::hideWindow, {}, {}, {}},
        {mac_method::setKeepOpen, map({{"keep", true}}), {}, {}},
        {mac_method::isWindowVisible, {}, {}, false},
        {mac_method::quit, {}, {}, {}},
        {mac_method::pickFiles, map({{"message", "Pick"}}),
         [&] {
             ops.completeFiles({"/a", "/b"});
         },
         strings({"/a", "/b"})},
        {mac_method::pickFolder, map({{"start", "/s"}}), [&] { ops.completeFolders(std::nullopt); },
         QVariant()},
        {mac_method::takeHandedFiles, {}, {}, QVariantList()},
        {mac_method::reveal, map({{"paths", strings({"/x"})}}), {}, {}},
        {mac_method::openPath, map({{"path", "/x"}}), [&] { ops.completeOpens(true); }, true},
        {mac_method::setMenuState, map({{"paired", true}}), {}, {}},
        {mac_method::notify, map({{"id", "N"}}), [&] { ops.completeStatuses("delivered"); }, "delivered"},
        {mac_method::notificationStatus, {}, [&] { ops.completeStatuses("authorized"); }, "authorized"},
        {mac_method::showReceivedPopup, map({{"id", "P"}}), {}, "replaced"},
        {mac_method::hideReceivedPopup, {}, {}, {}},
        {"showWindows", {}, {}, {}, ChannelReply::Kind::notImplemented},
        {"ShowWindow", {}, {}, {}, ChannelReply::Kind::notImplemented},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.method.toStdString());
        int answers = 0;
        auto reply = app->send(test.method, test.arguments);
        // Counts answers as they arrive, because a completed reply alone would not reveal a second
        // one.
        reply.then([&answers](const ChannelReply&) { ++answers; });
        // Lets the call reach the host, so that an answer given too early would show in the check
        // below.
        drainEvents();
        if (test.complete) {
            EXPECT_FALSE(reply.isCompleted()) << "answered before the operation completed";
            test.complete();
            // The answer comes from the event loop, after the operation's own call.
            EXPECT_FALSE(reply.isCompleted());
        }
        ASSERT_TRUE(waitUntil([&] { return reply.isCompleted(); }));
        // Gives a surplus answer the chance to arrive before the count is checked.
        drainEvents();
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(reply.value().kind, test.kind);
        EXPECT_EQ(reply.value().value, test.answer);
    }
    // One quit among all the calls gives one termination.
    EXPECT_EQ(ops.terminations, 1);
    // The process ends within the teardown's bound whatever the teardown does.
    const auto bounds = ops.names().filter("endProcessWithin");
    // The time limit is set once as well, and its argument is the teardown time from the default
    // timing, in milliseconds.
    ASSERT_EQ(bounds.size(), 1);
    EXPECT_EQ(ops.calls[std::size_t(ops.names().indexOf("endProcessWithin"))].arguments,
              QVariantList({qint64(host::HostTiming{}.quitTeardown.count())}));
    // The misspelt names and the other methods started no further file panel.
    EXPECT_EQ(ops.names().filter("pickFiles").size(), 1);
}

// `panelOpen` keeps the window from hiding while a file dialog is up, so it must be true from the
// start of the operation until its completion, for both kinds of panel.
TEST_F(HostChannel, PanelsHoldPanelOpenUntilTheyClose) {
    auto files = app->send(mac_method::pickFiles, map({{"message", "Pick files"}}));
    ASSERT_TRUE(waitUntil([&] { return ops.pendingFiles.size() == 1; }));
    EXPECT_TRUE(delegate->panelOpen());
    EXPECT_EQ(ops.calls.back().arguments, QVariantList({"Pick files"}));
    ops.completeFiles({});
    // The flag falls within the completion itself, before the application has its answer, so it is
    // checked without waiting.
    EXPECT_FALSE(delegate->panelOpen());
    ASSERT_TRUE(waitUntil([&] { return files.isCompleted(); }));
    // No files chosen is an empty list, unlike the folder panel, which answers null.
    EXPECT_EQ(files.value().value, QVariantList());

    // The number 7 is no message and is passed on as null, while the valid start folder in the
    // same call is kept.
    auto folder = app->send(mac_method::pickFolder, map({{"message", 7}, {"start", "/s"}}));
    ASSERT_TRUE(waitUntil([&] { return ops.pendingFolders.size() == 1; }));
    EXPECT_TRUE(delegate->panelOpen());
    EXPECT_EQ(ops.calls.back().arguments, QVariantList({QVariant(), "/s"}));
    ops.completeFolders(QStringLiteral("/chosen"));
    EXPECT_FALSE(delegate->panelOpen());
    ASSERT_TRUE(waitUntil([&] { return folder.isCompleted(); }));
    EXPECT_EQ(folder.value().value, QVariant("/chosen"));
}

// An empty path, a missing one and a number are all treated alike. The host answers by itself,
// which is why `call` can wait here although `openPath` otherwise waits for its operation.
TEST_F(HostChannel, OpenPathWithoutAPathAnswersFalseAndCallsNothing) {
    for (const QVariant& arguments :
         {QVariant(map({{"path", ""}})), QVariant(map({})), QVariant(map({{"path", 1}}))}) {
        const ChannelReply reply = call(mac_method::openPath, arguments);
        EXPECT_EQ(reply.value, QVariant(false));
    }
    // No operation of any kind was recorded, so nothing was handed to the desktop.
    EXPECT_TRUE(ops.calls.empty());
}

// Visibility is read from the window at the time of the call, and the application hears of changes
// only, not of repeated requests.
TEST_F(HostChannel, WindowVisibilityIsAnsweredFromTheWindow) {
    EXPECT_EQ(call(mac_method::isWindowVisible).value, QVariant(false));
    call(mac_method::showWindow);
    EXPECT_EQ(call(mac_method::isWindowVisible).value, QVariant(true));
    EXPECT_EQ(app->methods(), QStringList({mac_method::windowShown}));
    // Showing a visible window tells the application nothing; hiding it once tells it once.
    call(mac_method::showWindow);
    call(mac_method::hideWindow);
    call(mac_method::hideWindow);
    EXPECT_EQ(app->methods(), QStringList({mac_method::windowShown, mac_method::windowHidden}));
    // The manual clock has not moved in this test, so the time of the hide equals the present
    // time.
    EXPECT_EQ(delegate->lastHide(), timers->now());
}

// A click on the icon can first hide the window as a click elsewhere and then toggle it. The guard
// keeps such a toggle from showing the window again at once. The steps place its length between
// 0.2 and 0.3 seconds after the hide.
TEST_F(HostChannel, ToggleWaitsOutTheGuardAfterAHide) {
    using namespace std::chrono_literals;
    delegate->toggleWindow();
    EXPECT_TRUE(ops.visible) << "never hidden before: the first toggle shows";
    delegate->toggleWindow();
    EXPECT_FALSE(ops.visible);
    timers->advance(200ms);
    delegate->toggleWindow();
    EXPECT_FALSE(ops.visible) << "0.2 s after a hide";
    // The clock adds up: 200 ms and 100 ms make 300 ms since the hide. The ignored toggle did not
    // restart the guard.
    timers->advance(100ms);
    delegate->toggleWindow();
    EXPECT_TRUE(ops.visible) << "0.3 s after a hide";

    // Showing a visible window places and raises it again and tells the application nothing new.
    ops.calls.clear();
    delegate->showWindow();
    EXPECT_EQ(ops.names(), QStringList({"positionWindow", "presentWindow"}));
    // Three messages for two shows and one hide: neither the ignored toggle nor the repeated show
    // adds one.
    ASSERT_TRUE(waitUntil([&] { return app->methods().size() == 3; }));
    EXPECT_EQ(app->methods(),
              QStringList({mac_method::windowShown, mac_method::windowHidden, mac_method::windowShown}));
    // Hiding a hidden window sends nothing and keeps the time of the last hide.
    delegate->hideWindow();
    const auto hiddenAt = delegate->lastHide();
    timers->advance(1000ms);
    // If this second hide counted, the last hide would move on by a second and the toggle guard
    // would start anew.
    delegate->hideWindow();
    EXPECT_EQ(delegate->lastHide(), hiddenAt);
    ASSERT_TRUE(waitUntil([&] { return app->methods().size() == 4; }));
    // Lets any surplus message arrive, so that the count of two hides is final.
    drainEvents();
    EXPECT_EQ(app->methods().count(mac_method::windowHidden), 2);
}

// Goes through the reasons that keep the window open one at a time. Each is removed again before
// the next, so a window that stays visible is held by the reason under test alone.
TEST_F(HostChannel, ClicksElsewhereAndFocusLossHideUnlessSomethingHoldsTheWindow) {
    // Shows the window before each event, so a hide in one case does not affect the next, and
    // returns whether the window survived.
    const auto showThen = [&](const std::function<void()>& event) {
        delegate->showWindow();
        event();
        return ops.visible;
    };
    EXPECT_FALSE(showThen([&] { delegate->outsideClick(); }));
    EXPECT_FALSE(showThen([&] { delegate->focusLost(false); }));
    EXPECT_TRUE(showThen([&] { delegate->focusLost(true); })) << "a drag with the left button held";

    call(mac_method::setKeepOpen, map({{"keep", true}}));
    EXPECT_TRUE(showThen([&] { delegate->outsideClick(); })) << "keep-open";
    call(mac_method::setKeepOpen, map({{"keep", false}}));

    ops.modal = true;
    EXPECT_TRUE(showThen([&] { delegate->outsideClick(); })) << "a modal window";
    ops.modal = false;

    delegate->showWindow();
    // The panel is opened over the channel, as the application does it, and the test waits until
    // the operation is pending before it clicks.
    auto files = app->send(mac_method::pickFiles, map({}));
    ASSERT_TRUE(waitUntil([&] { return ops.pendingFiles.size() == 1; }));
    delegate->outsideClick();
    EXPECT_TRUE(ops.visible) << "an open file panel";
    // Closing the panel does not make up for the click that was ignored; hiding takes a new click.
    ops.completeFiles({});
    ASSERT_TRUE(waitUntil([&] { return !delegate->panelOpen(); }));
    delegate->outsideClick();
    EXPECT_FALSE(ops.visible) << "the next click after the panel closed";
}

// Until the application first asks for handed files, the host collects them. That first request
// empties the queue and marks the application as listening, and later files are sent to it
// directly.
TEST_F(HostChannel, HandedFilesQueueUntilTheApplicationListens) {
    // A hand-over without files does nothing: it neither shows the window nor queues an entry.
    delegate->handOver({}, "statusItem");
    EXPECT_TRUE(ops.calls.empty());
    EXPECT_TRUE(delegate->handedFiles().isEmpty());

    delegate->handOver({"/d/1", "/d/2"}, "statusItem");
    delegate->handOver({"/d/3"}, "service");
    // Each hand-over places and raises the window, although the second finds it visible already.
    EXPECT_EQ(ops.names(),
              QStringList({"positionWindow", "presentWindow", "positionWindow", "presentWindow"}));
    // The answer joins both hand-overs in the order they came; their sources are not part of it.
    EXPECT_EQ(call(mac_method::takeHandedFiles).value, strings({"/d/1", "/d/2", "/d/3"}));
    EXPECT_TRUE(delegate->appListening());

    delegate->handOver({"/d/4", "/d/5"}, "service");
    EXPECT_TRUE(delegate->handedFiles().isEmpty());
    // Files sent directly are not queued as well, or the application would receive them twice.
    EXPECT_EQ(call(mac_method::takeHandedFiles).value, QVariantList());
    ASSERT_TRUE(waitUntil([&] { return app->count(mac_method::statusDrop) == 1; }));
    EXPECT_EQ(app->callsOf(mac_method::statusDrop)[0].arguments,
              QVariant(map({{"paths", strings({"/d/4", "/d/5"})}, {"source", "service"}})));
    EXPECT_TRUE(delegate->appListening());
}

// The answer only shows that the application has finished with the request. A failure therefore
// ends the host just as a success does, and a broken application cannot block quitting.
TEST_F(HostChannel, QuitEndsOnTheFirstAnswerOfAnyKind) {
    app->fail(mac_method::quitRequested);
    delegate->requestQuit();
    ASSERT_TRUE(waitUntil([&] { return ops.terminations == 1; }));
    // Moves the clock on, so that a fallback timer still running after the answer would show as a
    // second termination.
    timers->advance(5s);
    drainEvents();
    EXPECT_EQ(ops.terminations, 1);
    EXPECT_EQ(app->count(mac_method::quitRequested), 1);
}

TEST_F(HostChannel, QuitEndsAfterTheFallbackWhenNoAnswerComes) {
    // The application receives the request but leaves it open, as one that hangs would.
    app->hold(mac_method::quitRequested);
    delegate->requestQuit();
    ASSERT_TRUE(waitUntil([&] { return app->heldCount(mac_method::quitRequested) == 1; }));
    // The process ends within the fallback whatever happens; the program starts its own end in time
    // for its teardown to fit in it.
    ASSERT_EQ(ops.names().filter("endProcessWithin").size(), 1);
    const host::HostTiming timing;
    // The host starts its end one teardown time before the fallback runs out. With a fallback of 3
    // s and a teardown of 1 s, for example, this stops at 1.9 s, and the next step reaches 2 s.
    timers->advance(timing.quitFallback - timing.quitTeardown - 100ms);
    drainEvents();
    EXPECT_EQ(ops.terminations, 0);
    timers->advance(100ms);
    EXPECT_EQ(ops.terminations, 1);
    // The late answer arrives after the end has begun and must not begin it again.
    app->release(mac_method::quitRequested, true);
    drainEvents();
    drainEvents();
    EXPECT_EQ(ops.terminations, 1);
}

// With nobody to ask, waiting for an answer would only delay the end, so the termination is
// recorded before the event loop runs.
TEST_F(HostChannel, QuitWithoutAChannelOrWindowEndsAtOnce) {
    AppDelegate alone(ops, nullptr, host::HostTiming{}, timers);
    alone.requestQuit();
    // Both delegates use the same operations, so the count goes on to 2 below.
    EXPECT_EQ(ops.terminations, 1);

    ops.window = false;
    delegate->requestQuit();
    EXPECT_EQ(ops.terminations, 2);
    drainEvents();
    EXPECT_TRUE(app->calls().empty());
    // No fallback timer was left behind that could fire later.
    EXPECT_EQ(timers->pending(), 0u);
}

// Without a window, a wake notice is dropped while handed files are kept. The notice has no use
// later, but losing the files would lose the user's request.
TEST_F(HostChannel, CallsToTheApplicationNeedWindowAndChannel) {
    ops.window = false;
    delegate->didWake();
    delegate->handOver({"/q"}, "statusItem");
    EXPECT_FALSE(delegate->sendToApp(mac_method::didWake));
    ops.window = true;
    delegate->didWake();
    ASSERT_TRUE(waitUntil([&] { return app->count(mac_method::didWake) == 1; }));
    drainEvents();
    // One notice in total: the one from before the window existed was not stored and sent later.
    EXPECT_EQ(app->methods(), QStringList({mac_method::didWake}));
    // The files wait until the application asks for them; the window's return alone does not send
    // them.
    EXPECT_EQ(delegate->handedFiles(), QStringList({"/q"}));
}

// The application side's bridge against the host over the real channel, in one process.
TEST_F(HostChannel, TheBridgeTalksToTheHost) {
    app.reset(); // the bridge takes the application's end
    // The bridge works on a new channel with a delegate of its own, which shares the operations
    // and timers with the fixture's.
    auto [host, appEnd] = MacChannelEnd::createPair();
    AppDelegate other(ops, host, host::HostTiming{}, timers);
    other.installHandler();
    MacBridge bridge(appEnd);

    // Handed over before the bridge asks, so the files pass through the queue.
    other.handOver({"/h/1", "/h/2"}, "statusItem");
    EXPECT_EQ(run(bridge.takeHandedFiles()), QStringList({"/h/1", "/h/2"}));

    // The bridge takes the path first and the title second; the host sees them under their keys,
    // so a swap on either side would show here.
    run(bridge.setMenuState(true, {{"/r/a.txt", "a.txt"}, {"/r/b", "b"}}));
    EXPECT_TRUE(other.paired());
    ASSERT_EQ(other.recent().size(), 2);
    EXPECT_EQ(other.recent()[0], (host::RecentItem{{"title", "a.txt"}, {"path", "/r/a.txt"}}));
    EXPECT_EQ(other.recent()[1], (host::RecentItem{{"title", "b"}, {"path", "/r/b"}}));

    // The popup content as the application side builds it: every key, icon null, seconds an integer.
    const ChannelMap content{{"id", "T-1"},
                             {"title", "2 files from Desk"},
                             {"subtitle", "a.txt, b.png"},
                             {"paths", strings({"/r/a.txt", "/r/b.png"})},
                             {"previews", strings({"/r/b.png"})},
                             {"icon", QVariant()},
                             {"openLabel", "Open"},
                             {"revealLabel", "Show in Finder"},
                             {"closeLabel", "Close"},
                             {"seconds", qlonglong(12)}};
    EXPECT_EQ(run(bridge.showReceivedPopup(content)), "shown");
    ASSERT_EQ(ops.popups.size(), 1u);
    // The labels are not set because those sent above equal the host's defaults. The seconds go
    // out as the integer 12 and must arrive as 12.0.
    ReceivedPopupContent expected;
    expected.id = "T-1";
    expected.title = "2 files from Desk";
    expected.subtitle = "a.txt, b.png";
    expected.paths = {"/r/a.txt", "/r/b.png"};
    expected.previews = {"/r/b.png"};
    expected.seconds = 12.0;
    EXPECT_EQ(ops.popups[0], expected);
    // A null icon arrives as no icon at all.
    EXPECT_FALSE(ops.popups[0].icon);
}

} // namespace
} // namespace zuvo::test
