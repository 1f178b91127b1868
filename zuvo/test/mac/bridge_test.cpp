// The channel between host and application, and the application side's calls on a scripted host:
// what is sent, how null and mistyped answers are read.

#include "zuvo/ui/mac/bridge.h"

#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include "zuvo/test/mac/scripted_host.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo {
namespace {

using test::run;
using test::ScriptedHost;

// Only the app end gets a handler, so the host's calls are answered by that handler and a call in
// the other direction finds none. What the handler throws must reach the caller of invoke as the
// same exception type.
TEST(MacChannel, CopiesValuesKeepsIntegersApartAndAnswersAfterTheCurrentEvent) {
    auto [host, app] = MacChannelEnd::createPair();
    QVariant seen;
    app->setHandler([&seen](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
        seen = arguments;
        if (method == "fail") throw ChannelError("nope", "refused");
        if (method != "echo") throw ChannelNotImplemented(method);
        co_return arguments;
    });
    // "i" and "d" are equal as numbers and differ only in stored type, and the empty QVariant puts
    // a null inside a nested list.
    QVariantMap sent{{"i", 10}, {"d", 10.0}, {"s", "text"}, {"l", QVariantList{true, QVariant()}}};
    auto reply = host->send("echo", sent);
    // The map changes before the event loop has run, so the echo can hold "text" only if the
    // message kept the values as they were at send.
    sent["s"] = "changed after sending";
    EXPECT_FALSE(reply.isCompleted());
    // This has to be an ASSERT, since the lines below read the value of a reply that must have
    // completed.
    ASSERT_TRUE(test::waitUntil([&] { return reply.isCompleted(); }));
    ASSERT_EQ(reply.value().kind, ChannelReply::Kind::value);
    const auto answer = reply.value().value.toMap();
    // The type is checked rather than the value, because comparing 10 with 10.0 would also pass if
    // the integer had turned into a double.
    EXPECT_TRUE(isChannelInteger(answer["i"]));
    EXPECT_TRUE(isChannelDouble(answer["d"]));
    EXPECT_EQ(answer["s"].toString(), "text");
    EXPECT_TRUE(isChannelNull(answer["l"].toList()[1]));

    try {
        // send hands back a reply with a kind, while invoke throws on an error answer. The catch
        // is written out so that code and message can both be checked.
        run(host->invoke("fail"));
        ADD_FAILURE() << "the error answer did not fail the call";
    } catch (const ChannelError& e) {
        EXPECT_EQ(e.code(), "nope");
        EXPECT_EQ(e.message(), "refused");
    }
    EXPECT_THROW(run(host->invoke("other")), ChannelNotImplemented);
    // Nobody listens at the host's end.
    EXPECT_THROW(run(app->invoke(mac_method::showWindow)), ChannelNotImplemented);
    // A value the codec cannot carry is refused before it leaves.
    EXPECT_THROW(host->send("echo", QVariant(QByteArray("raw"))), ArgumentError);
}

// Nothing is scripted at first, so each call gets a null answer and has to fall back to its own
// default.
TEST(MacBridge, NullAnswersGiveTheDefaults) {
    ScriptedHost host;
    MacBridge bridge(host.appEnd());
    EXPECT_FALSE(run(bridge.isWindowVisible()));
    EXPECT_EQ(run(bridge.pickFiles("Pick")), QStringList());
    EXPECT_EQ(run(bridge.takeHandedFiles()), QStringList());
    EXPECT_EQ(run(bridge.notify("n1", "zuvo", "body", {"/a"})), "unknown");
    EXPECT_EQ(run(bridge.showReceivedPopup({{"id", "p1"}})), "unknown");
    EXPECT_FALSE(run(bridge.openPath("/a")));
    EXPECT_EQ(run(bridge.pickFolder()), std::nullopt);
    EXPECT_FALSE(bridge.windowVisible());

    // The same bridge now gets real answers, which shows that the values above came from the nulls
    // and are not fixed results.
    host.answer(mac_method::isWindowVisible, true);
    host.answer(mac_method::pickFiles, QVariantList{"/a", "/b"});
    host.answer(mac_method::notify, "delivered");
    host.answer(mac_method::pickFolder, "/chosen");
    EXPECT_TRUE(run(bridge.isWindowVisible()));
    EXPECT_EQ(run(bridge.pickFiles("Pick")), QStringList({"/a", "/b"}));
    EXPECT_EQ(run(bridge.notify("n1", "zuvo", "body", {})), "delivered");
    EXPECT_EQ(run(bridge.pickFolder("/start")), QString("/chosen"));
}

TEST(MacBridge, AnswersOfTheWrongTypeFailOnlyThatCall) {
    ScriptedHost host;
    MacBridge bridge(host.appEnd());
    // One wrong element fails the whole list; "/a" is not returned on its own.
    host.answer(mac_method::pickFiles, QVariantList{"/a", 7});
    // A null as the whole answer means an empty list, but a null inside the list is an error.
    host.answer(mac_method::takeHandedFiles, QVariantList{"/a", QVariant()});
    // QVariant would convert "yes" to true, so the throw shows that the bridge checks the type
    // before reading it.
    host.answer(mac_method::isWindowVisible, "yes");
    host.answer(mac_method::notify, 3);
    EXPECT_THROW(run(bridge.pickFiles("Pick")), FormatError);
    EXPECT_THROW(run(bridge.takeHandedFiles()), FormatError);
    EXPECT_THROW(run(bridge.isWindowVisible()), FormatError);
    EXPECT_THROW(run(bridge.notify("n", "t", "b", {})), FormatError);
    // The host's own error passes to the caller.
    host.fail(mac_method::showWindow, "gone", "no window");
    EXPECT_THROW(run(bridge.showWindow()), ChannelError);
    // openPath has no scripted answer, so it still gives its null default after the failures
    // before it.
    EXPECT_FALSE(run(bridge.openPath("/a")));
}

TEST(MacBridge, SendsTheArgumentsTheHostReads) {
    ScriptedHost host;
    MacBridge bridge(host.appEnd());
    // Each call is run to its end before the next starts, so the indices into calls() below follow
    // this order, from 0 for this one to 5 for reveal.
    run(bridge.pickFolder());
    run(bridge.pickFolder("/Users/me/Downloads"));
    run(bridge.setKeepOpen(true));
    run(bridge.setMenuState(true, {{"/d/a.txt", "a.txt, from Beta"}, {"/d/f", "f, 2 files, from Beta"}}));
    run(bridge.showWindow());
    run(bridge.reveal({"/d/a.txt"}));

    EXPECT_EQ(host.methods(),
              QStringList({mac_method::pickFolder, mac_method::pickFolder, mac_method::setKeepOpen,
                           mac_method::setMenuState, mac_method::showWindow, mac_method::reveal}));
    const auto& calls = host.calls();
    // The whole map is compared, so a "start" key sent with a null value would fail here; without
    // a start folder the key must be absent.
    EXPECT_EQ(calls[0].arguments,
              QVariant(QVariantMap{{"message", "Choose where zuvo saves received files."}}));
    EXPECT_EQ(calls[1].arguments, QVariant(QVariantMap{{"message", "Choose where zuvo saves received files."},
                                                       {"start", "/Users/me/Downloads"}}));
    EXPECT_EQ(calls[2].arguments, QVariant(QVariantMap{{"keep", true}}));
    const auto menu = calls[3].arguments.toMap();
    EXPECT_EQ(menu["paired"], QVariant(true));
    // setMenuState takes each entry as path, then title; on the channel they become named keys,
    // and the entries keep their order.
    EXPECT_EQ(menu["recent"],
              QVariant(QVariantList{QVariantMap{{"title", "a.txt, from Beta"}, {"path", "/d/a.txt"}},
                                    QVariantMap{{"title", "f, 2 files, from Beta"}, {"path", "/d/f"}}}));
    // A call without arguments sends null, not an empty map.
    EXPECT_TRUE(isChannelNull(calls[4].arguments));
    EXPECT_EQ(calls[5].arguments, QVariant(QVariantMap{{"paths", QVariantList{"/d/a.txt"}}}));
}

} // namespace
} // namespace zuvo
