// The Mac shell state against a scripted host: the host's calls and how they are read, the window
// and power events, quitting, the status menu, the keep-open flag and missed offers.

#include "zuvo/ui/mac/mac_state.h"

#include <QVariantList>
#include <QVariantMap>

#include "zuvo/test/mac/mac_fixture.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using test::MacTest;
using test::run;
using test::waitUntil;
using test::writeFile;

// Drives the Mac shell from both sides: the scripted host calls in with window, drop and quit
// events, while the controllers beneath it exchange real messages through a local relay. Results
// are read from the calls the host received, the notices shown and the shell's own state. Tests
// start the applications first and the shell after them; host answers that matter during
// construction must be set in the script passed to shell(). Where nothing should happen, events
// are drained before counting, so that late effects would still be seen. The helper here builds a
// history entry without a time, which the caller sets when order matters.
ReceivedItem item(const QString& name, std::optional<std::int64_t> files = std::nullopt) {
    ReceivedItem i;
    i.id = "t" + name + "/0";
    i.name = name;
    i.from = "Beta";
    i.target = "/dl/" + name;
    i.files = files;
    return i;
}

TEST_F(MacTest, HostCallsAreReadWithDefaultsAndBadArgumentsFailBeforeAnyAction) {
    auto a = app("Alpha");
    auto b = app("Beta");
    ASSERT_TRUE(seesStates(*a, {{"Beta", DeviceState::ready}}));
    // Beta is first seen ready and then shut down, so Alpha knows it as a paired device that is
    // offline, not as an unknown one.
    run(b->c->dispose());
    ASSERT_TRUE(seesStates(*a, {{"Beta", DeviceState::offline}}));
    auto s = shell(*a);
    // The tile covers the window's origin. A drop that defaults to (0, 0) hits it, while the later
    // one at (300.5, 300) lies outside its 100 by 60 area.
    tile(*s->ui, b->id(), QRectF(0, 0, 100, 60));
    const QString file = home.path() + "/src/one.txt";
    writeFile(file);

    // A drop with a coordinate that is not a number is refused, and nothing happens.
    const auto refused =
        s->host.call(mac_method::drop, QVariantMap{{"x", "1"}, {"paths", QVariantList{file}}});
    EXPECT_EQ(refused.kind, ChannelReply::Kind::error);
    const auto badPaths = s->host.call(mac_method::drop, QVariantMap{{"paths", QVariantList{file, 3}}});
    // One entry that is not a string spoils the whole list; the valid path before it is not acted
    // on.
    EXPECT_EQ(badPaths.kind, ChannelReply::Kind::error);
    // An action started by mistake might finish later, so pending events run before the notices
    // and staged files are checked.
    test::drainEvents();
    EXPECT_TRUE(s->notices.empty());
    EXPECT_FALSE(s->ui->staged());

    // Without x and y the drop lands at the top-left corner, on the offline device's tile.
    const auto dropped = s->host.call(mac_method::drop, QVariantMap{{"paths", QVariantList{file}}});
    EXPECT_EQ(dropped.kind, ChannelReply::Kind::value);
    EXPECT_TRUE(isChannelNull(dropped.value));
    ASSERT_TRUE(waitUntil([&] { return !s->notices.empty(); }));
    EXPECT_EQ(s->errors(), QStringList({"Beta is offline. Open zuvo on it and try again."}));
    EXPECT_FALSE(s->ui->staged());

    // Outside the tiles the files are staged for the one (offline) device.
    s->host.call(mac_method::drop, QVariantMap{{"x", 300.5}, {"y", 300}, {"paths", QVariantList{file}}});
    // The fractional x and the whole-number y are both accepted as coordinates, unlike the text
    // "1" refused earlier.
    ASSERT_TRUE(waitUntil([&] { return s->ui->staged().has_value(); }));
    EXPECT_EQ(*s->ui->staged(), QStringList({file}));
    // Clicking that device's tile tells it is offline; the files stay staged.
    run(s->ui->tapDevice(a->c->devices().front()));
    EXPECT_EQ(s->errors().last(), "Beta is offline. Open zuvo on it and try again.");
    EXPECT_EQ(s->errors().size(), 2);
    EXPECT_EQ(*s->ui->staged(), QStringList({file}));

    // A hand-over without paths, a popup action without an id and an unknown method.
    s->notices.clear();
    // Missing paths are read as an empty list here, so the user gets a message while the call
    // itself does not fail.
    s->host.call(mac_method::statusDrop, QVariantMap{{"source", "statusItem"}});
    ASSERT_TRUE(waitUntil([&] { return !s->notices.empty(); }));
    EXPECT_EQ(s->errors(), QStringList({"There are no files to send there."}));
    // Taking the change count and clearing the recorded calls gives a baseline; the one notice
    // from the hand-over stays in the list and must still be alone at the end.
    const int changes = s->changes;
    s->host.clearCalls();
    for (const QString& method :
         QStringList{mac_method::receivedPopupOpen, mac_method::receivedPopupReveal, "noSuchMethod"}) {
        // The arguments are a list where named values would be expected. Such a call is answered
        // with a null value, not an error, and the unknown method gets the same reply.
        const auto answered = s->host.call(method, QVariantList{1, 2});
        EXPECT_EQ(answered.kind, ChannelReply::Kind::value) << method.toStdString();
        EXPECT_TRUE(isChannelNull(answered.value)) << method.toStdString();
    }
    test::drainEvents();
    EXPECT_EQ(s->changes, changes);
    EXPECT_TRUE(s->host.calls().empty());
    EXPECT_EQ(s->notices.size(), 1u);
}

TEST_F(MacTest, QuitIsAnsweredTrueOnceTheNodeHasDisconnectedOrTheLimitRanOut) {
    auto a = app("Alpha");
    auto s = shell(*a);
    const auto answered = s->host.call(mac_method::quitRequested);
    EXPECT_EQ(answered.kind, ChannelReply::Kind::value);
    EXPECT_EQ(answered.value, QVariant(true));
    // There is no waiting here: the node must already be offline when the answer arrives, because
    // the host may end the process on receiving it.
    EXPECT_EQ(a->c->status(), ConnectionStatus::offline);

    // A relay that stops answering holds the disconnect; the answer comes when the limit runs out.
    tweak = [](AppZuvoConfig& config) { config.drainLimit = 1h; };
    // The tweak is applied while the controller is built, so it has to be set before this call.
    // Alpha is already running and keeps its own limits.
    auto b = app("Beta");
    // With the node's drain limit at an hour and the quit limit at 50 ms, a prompt answer can come
    // from the quit limit alone.
    auto t = shell(*b, {}, MacTiming{.quitLimit = 50ms});
    relay.setPongsPaused(true);
    const auto late = t->host.call(mac_method::quitRequested);
    EXPECT_EQ(late.value, QVariant(true));
    // Still being online proves that the answer did not wait for the disconnect to finish.
    EXPECT_EQ(b->c->status(), ConnectionStatus::online);
    // Answers resume before the applications are destroyed, since their destructors run dispose()
    // and Beta's could otherwise be held by the silent relay for up to its hour.
    relay.setPongsPaused(false);
}

TEST_F(MacTest, WindowShownWhileTheVisibilityAnswerIsHeldRunsOnceAndReconnects) {
    // The tweak runs after the fixture's own settings and so replaces its 20 ms backoff. A retry
    // by timer is then out of reach for the test, and a reconnection has to come from the window
    // or wake event.
    tweak = [](AppZuvoConfig& config) { config.backoffUnit = 1h; };
    auto a = app("Alpha");
    // The shell asks for the window's visibility while it is being built, so the answer has to be
    // held from the script.
    auto s = shell(*a, [](test::ScriptedHost& host) { host.hold(mac_method::isWindowVisible); });
    ASSERT_EQ(s->host.heldCount(mac_method::isWindowVisible), 1);

    // The connection drops and the node waits a long time before it tries again.
    relay.dropGroupSockets(GroupKeys::derive(test::kMacGroupSecret).groupId());
    // Reaching the waiting state first matters: otherwise the check for online below could pass on
    // the old connection before its loss was noticed.
    ASSERT_TRUE(waitUntil([&] { return a->c->status() == ConnectionStatus::waitingToRetry; }));

    s->host.call(mac_method::windowShown);
    EXPECT_TRUE(s->bridge->windowVisible());
    // The held answer arrives after the event and says the same thing. One call to hide the popup,
    // not two, shows that the work for a shown window was not repeated.
    s->host.release(mac_method::isWindowVisible, true);
    test::drainEvents();
    EXPECT_EQ(s->host.count(mac_method::hideReceivedPopup), 1);
    ASSERT_TRUE(waitUntil([&] { return a->c->status() == ConnectionStatus::online; }));

    // Waking from sleep brings the node back the same way.
    relay.dropGroupSockets(GroupKeys::derive(test::kMacGroupSecret).groupId());
    ASSERT_TRUE(waitUntil([&] { return a->c->status() == ConnectionStatus::waitingToRetry; }));
    s->host.call(mac_method::didWake);
    ASSERT_TRUE(waitUntil([&] { return a->c->status() == ConnectionStatus::online; }));

    // Hiding is taken from the event itself; no visibility query has to be answered first.
    s->host.call(mac_method::windowHidden);
    EXPECT_FALSE(s->bridge->windowVisible());
}

TEST_F(MacTest, HandedFilesAreStagedAtStartAndDroppedWhenTheWindowHides) {
    auto a = app("Alpha");
    auto b = app("Beta");
    auto c = app("Gamma");
    ASSERT_TRUE(seesStates(*a, {{"Beta", DeviceState::ready}, {"Gamma", DeviceState::ready}}));
    const QString file = home.path() + "/src/handed.txt";
    writeFile(file);
    // The shell collects handed files during construction, so an answer set after shell() returned
    // would be too late.
    auto s = shell(
        *a, [&](test::ScriptedHost& host) { host.answer(mac_method::takeHandedFiles, QVariantList{file}); });
    ASSERT_TRUE(waitUntil([&] { return s->ui->staged().has_value(); }));
    EXPECT_EQ(*s->ui->staged(), QStringList({file}));
    // Files handed over at start also bring up the home page, once, so the user can see what is
    // staged.
    EXPECT_EQ(s->homeShown, 1);

    s->host.call(mac_method::windowHidden);
    EXPECT_FALSE(s->ui->staged());
}

TEST_F(MacTest, MenuStateIsSentOnlyWhenItsSignatureChanges) {
    auto a = app("Alpha");
    auto s = shell(*a);
    // A paired Mac with nothing received.
    ASSERT_EQ(s->host.count(mac_method::setMenuState), 1);
    // The signature is the paired flag followed by the paths of the recent items, each after a
    // bar. With nothing received, the part after the bar is empty.
    EXPECT_EQ(s->ui->menuSignature(), "true|");
    EXPECT_EQ(s->host.callsOf(mac_method::setMenuState)[0].arguments,
              QVariant(QVariantMap{{"paired", true}, {"recent", QVariantList()}}));

    std::vector<ReceivedItem> items;
    for (const auto* name : {"a", "b", "c", "d", "e", "f"}) {
        items.push_back(item(name));
        // The size is read after the push, so "a" gets 999, "b" 998 and "f" 994. Distinct, falling
        // times make "a" the newest and fix the order expected below.
        items.back().timeUs = 1000 - std::int64_t(items.size());
    }
    items[1].files = 2;
    a->env->history->remember(items);
    // Two signals follow one change of history. The first sends the new menu and the second finds
    // the same signature, so the count rises from 1 to 2 and not to 3.
    Q_EMIT a->c->changed();
    Q_EMIT a->c->changed();
    test::drainEvents();
    ASSERT_EQ(s->host.count(mac_method::setMenuState), 2);
    const auto sent = s->host.callsOf(mac_method::setMenuState)[1].arguments.toMap();
    const auto recent = sent["recent"].toList();
    // Six items were remembered but the menu takes five, and "f", the oldest, is the one left out.
    ASSERT_EQ(recent.size(), 5);
    EXPECT_EQ(recent[1], QVariant(QVariantMap{{"title", "b, 2 files, from Beta"}, {"path", "/dl/b"}}));
    EXPECT_EQ(s->ui->menuSignature(), "true|/dl/a|/dl/b|/dl/c|/dl/d|/dl/e");

    // A title alone changing is not sent; leaving the group is.
    auto renamed = items;
    renamed[0].from = "Someone else";
    // The entries keep their ids and paths; the sender appears in the title but not in the
    // signature, so the menu is not sent again.
    a->env->history->remember(renamed);
    Q_EMIT a->c->changed();
    test::drainEvents();
    EXPECT_EQ(s->host.count(mac_method::setMenuState), 2);
    run(a->c->resetThisDevice());
    test::drainEvents();
    // Leaving the group turns the paired flag to false, which alters the signature and so causes
    // the third send.
    ASSERT_EQ(s->host.count(mac_method::setMenuState), 3);
    EXPECT_EQ(s->host.callsOf(mac_method::setMenuState)[2].arguments.toMap()["paired"], QVariant(false));
}

TEST_F(MacTest, KeepOpenFollowsTheOffersWaitingForAnAnswer) {
    auto a = app("Alpha");
    auto b = app("Beta");
    ASSERT_TRUE(seesStates(*a, {{"Beta", DeviceState::ready}}));
    auto s = shell(*a);
    // With automatic acceptance off, Beta's offer stays open until it is answered, which is the
    // state the keep-open flag follows.
    run(a->c->setAcceptAutomatically(b->id(), false));
    const QString file = home.path() + "/src/offer.txt";
    writeFile(file);
    b->c->sendFiles(a->id(), {OutgoingFile::fromPath(file)});
    ASSERT_TRUE(waitUntil([&] { return s->host.count(mac_method::setKeepOpen) == 1; }));
    ASSERT_TRUE(waitUntil([&] { return s->host.count(mac_method::showWindow) == 1; }));
    EXPECT_EQ(s->host.callsOf(mac_method::setKeepOpen)[0].arguments, QVariant(QVariantMap{{"keep", true}}));
    EXPECT_TRUE(s->ui->keepOpen());

    Q_EMIT a->c->changed();
    test::drainEvents();
    // A change that leaves the same offer waiting does not repeat the flag: the host hears of it
    // when its value flips.
    EXPECT_EQ(s->host.count(mac_method::setKeepOpen), 1);

    // Declining removes the last open offer, so the flag goes back to false.
    run(a->c->openOffers().front()->decline());
    ASSERT_TRUE(waitUntil([&] { return s->host.count(mac_method::setKeepOpen) == 2; }));
    EXPECT_EQ(s->host.callsOf(mac_method::setKeepOpen)[1].arguments, QVariant(QVariantMap{{"keep", false}}));

    // After disposal nothing more reaches the host or the pages.
    s->ui->dispose();
    s->host.clearCalls();
    const int changes = s->changes;
    b->c->sendFiles(a->id(), {OutgoingFile::fromPath(file)});
    // The controller outlives the shell and still receives this offer. Waiting for it shows that
    // the silence checked below comes from the disposal and not from an offer that never arrived.
    ASSERT_TRUE(waitUntil([&] { return !a->c->openOffers().empty(); }));
    test::drainEvents();
    EXPECT_TRUE(s->host.calls().empty());
    EXPECT_EQ(s->changes, changes);
}

TEST_F(MacTest, MissedOffersKeepTheNewestTenAndDismissTellsOnlyWhenPresent) {
    auto a = app("Alpha");
    auto s = shell(*a);
    for (int i = 0; i < 11; ++i) {
        MissedOffer record;
        record.offer.id = QString::number(i);
        a->c->missedOffers().add(record);
    }
    // The list runs from newest to oldest. Of the ids 0 to 10, the eleventh record pushes out "0",
    // leaving "10" in front and "1" at the back.
    ASSERT_TRUE(
        waitUntil([&] { return s->ui->missed().size() == 10 && s->ui->missed()[0]->offer.id == "10"; }));
    EXPECT_EQ(s->ui->missed().back()->offer.id, "1");

    const int changes = s->changes;
    // A copy with the same id is not the record in the list: entries are matched by the shared
    // object itself, so nothing is removed and no change is announced.
    s->ui->dismissMissed(std::make_shared<MissedOffer>(*s->ui->missed()[0]));
    EXPECT_EQ(s->changes, changes);
    s->ui->dismissMissed(s->ui->missed()[3]);
    EXPECT_EQ(s->changes, changes + 1);
    EXPECT_EQ(s->ui->missed().size(), 9u);
}

TEST_F(MacTest, SayInWindowBringsTheWindowUpFirst) {
    auto a = app("Alpha");
    auto s = shell(*a);
    // The host refuses to show the window, yet the message must still be delivered; a failed call
    // may not swallow it.
    s->host.fail(mac_method::showWindow);
    run(s->ui->sayInWindow("Those files are not there anymore."));
    EXPECT_EQ(s->host.count(mac_method::showWindow), 1);
    EXPECT_EQ(s->errors(), QStringList({"Those files are not there anymore."}));
    // Once the window is reported as shown, the second message goes straight out and the count of
    // show calls stays at 1.
    s->host.call(mac_method::windowShown);
    run(s->ui->sayInWindow("Again."));
    EXPECT_EQ(s->host.count(mac_method::showWindow), 1);
}

} // namespace
} // namespace zuvo
