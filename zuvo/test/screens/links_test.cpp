// The link list over a started, paired controller and the in-process relay's share endpoints: the
// first listing, a failed listing, link cards and their actions, and upload cards.

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "tools/relay/relay_share.h"
#include "tools/relay/relay_web.h"
#include "zuvo/app/controller.h"
#include "zuvo/app/format.h"
#include "zuvo/app/links.h"
#include "zuvo/test/app_environment.h"
#include "zuvo/test/links_support.h"
#include "zuvo/test/time_zone.h"
#include "zuvo/testsupport/screen.h"
#include "zuvo/ui/links/link_create.h"
#include "zuvo/ui/links/link_dialogs.h"
#include "zuvo/ui/links/links_view.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/spawned_tasks.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using relay::RelayServer;
using relay::RelayShares;
using relay::RelayWeb;
using relay::WebResponse;
using screentest::Screen;
using screentest::Theme;
using test::run;
using test::waitUntil;

// The fixture uses this secret twice: derived into `group`, and written to storage as the pairing
// key. Both uses must keep the same bytes, otherwise the paths the tests hold or force would
// belong to another group than the one the controller asks about.
const QByteArray kLinksSecret = QByteArray(32, '\x5a');

// Sets the status and leaves the rest of the response as constructed, which is enough for the
// tests that force a 500 or 503 and look at how the failure is shown.
WebResponse bare(int status) {
    WebResponse r;
    r.status = status;
    return r;
}

// A missing item gives an empty string, so a wait can poll an item that is not created yet. An
// expectation of empty text therefore does not prove that the item exists.
QString textOf(QQuickItem* item) {
    return item ? item->property("text").toString() : QString();
}

// Equality compares text and error flag together, so comparing the whole vector in one expectation
// catches a wrong sentence, a wrong severity and a surplus notice.
struct Notice {
    QString text;
    bool error = false;
    friend bool operator==(const Notice&, const Notice&) = default;
};

// A started, paired controller over the relay, its links controller on a clock the relay shares, and
// a host that records notices and picks.
struct LinkScreens : ::testing::Test {
    // Members are destroyed in reverse order of declaration: the controller goes before this
    // test's hold on the environment, the share store before the web service it was built on, that
    // before the relay, and this home last. Keep the order when adding members.
    test::TestHome home;
    // Starts now: the service dates links by its own clock; the screens judge expiry by this one.
    ManualClock clock{QDateTime::currentMSecsSinceEpoch()};
    RelayServer relay;
    std::unique_ptr<RelayWeb> web;
    std::unique_ptr<RelayShares> stored;
    std::shared_ptr<ZuvoEnvironment> env;
    std::unique_ptr<ZuvoController> controller;
    std::shared_ptr<test::FakeLinkPlatform> platform = std::make_shared<test::FakeLinkPlatform>();
    LinkHost host;
    std::vector<Notice> notices;
    // Counts calls of the host's pick-link callback, which the button of the empty list triggers.
    int picks = 0;
    // Derived from the same secret the controller is paired with; used to build request paths and
    // to look into the relay's store.
    QString group = GroupKeys::derive(kLinksSecret).groupId();
    // Not owned: it refers to the links controller that belongs to `controller`, is set in SetUp
    // after the start, and must not be used once `controller` is gone.
    LinksController* links = nullptr;
    // The number of spawned tasks before this test starts its own. The counter is not tied to a
    // fixture, so TearDown compares against this baseline instead of zero.
    int tasksBefore = 0;

    void SetUp() override {
        tasksBefore = runningSpawnedTasks();
        // The relay has to listen first, because its address goes into the environment below.
        ASSERT_TRUE(relay.listen());
        web = std::make_unique<RelayWeb>(relay);
        stored = std::make_unique<RelayShares>(*web);
        // Accepts each message without sending it. Tests of the failure paths replace it with one
        // that returns false, or with null for a relay that cannot send mail.
        stored->settings().mailer = [](const QStringList&, const QByteArray&) { return true; };
        env = std::make_shared<ZuvoEnvironment>(
            run(test::detectTestEnvironment(home.path(), relay.url(), QStringLiteral("desk"))));
        env->updateChecker = nullptr;
        // The key is stored before the controller is built and started, so that start() finds the
        // pairing already in place.
        run(env->storage->write(kGroupKey, base64Encode(kLinksSecret)));
        // Short backoff keeps reconnects quick. The empty list of retry delays matters more: one
        // forced 500 or 503 must surface as a failure, and with retries the client could get past
        // it before the screen shows anything, which would also upset the request counts.
        controller = std::make_unique<ZuvoController>(env, [](AppZuvoConfig& config) {
            config.backoffUnit = 20ms;
            config.web.shareRetryDelays = {};
        });
        run(controller->start());
        links = &LinksController::of(*controller);
        links->setPlatform(platform);
        links->setClock(clock.clock());
        // The settings arrive asynchronously. Without this wait a test could read the sender name
        // or the asked-name flag before the stored values are in, or have its own change overtaken
        // by the load.
        ASSERT_TRUE(waitUntil([&] { return links->settingsLoaded(); }));
        host.setNotice([this](const QString& text, bool error) { notices.push_back({text, error}); });
        host.setPickLink([this] { ++picks; });
    }

    void TearDown() override {
        // A failed assertion in SetUp returns early and TearDown still runs, so the controller may
        // be null here. It is disposed of before the wait below, so the tasks being waited for
        // belong to a controller that is already closing.
        if (controller) run(controller->dispose());
        // Work a test left running (an upload it held until its end, the deletion after a failed one)
        // finishes here, while the relay and the controller it uses still exist, not in the next test.
        if (!waitUntil([&] { return runningSpawnedTasks() <= tasksBefore; }, 5s))
            ADD_FAILURE() << runningSpawnedTasks() - tasksBefore << " task(s) of this test still running";
    }

    // The listing (GET) and the creation of a share (POST) use this same path, and holding or
    // forcing an answer names no method. What a test catches thus depends on timing: set before
    // the list is loaded it meets the listing, set just before a creation it meets the creation.
    QString sharesPath() const { return "/g/" + group + "/shares"; }

    // Counts requests since SetUp whose path contains `pathPart`; the empty default matches each
    // path. The match is by substring, so "/shares" also counts requests below a share, such as
    // "/shares/<id>/email", while a share's id narrows the count to that share.
    int requestCount(const QByteArray& method, const QString& pathPart = {}) const {
        int n = 0;
        for (const auto& e : web->requests())
            if (e.method == method && e.path.contains(pathPart)) ++n;
        return n;
    }

    // Uploads one small file to its end and returns the finished share. The wait also keeps the
    // local file alive for as long as the upload reads it. A failure is recorded but does not stop
    // the caller, which then gets an empty Share: fatal assertions cannot be used in a function
    // that returns a value.
    Share makeLink(const QString& name, int days, const QString& note = {}) {
        test::ScriptedFile file(name, "hello there");
        auto upload = links->create(file.files(), LinkExpiry(days), note);
        EXPECT_TRUE(waitUntil([&] { return upload->phase() != LinkUploadPhase::running; }));
        EXPECT_EQ(upload->phase(), LinkUploadPhase::done);
        return upload->share().value_or(Share{});
    }

    // Builds the list view over this fixture's host and controller. Explicit C++ ownership keeps
    // the QML engine from deleting the controller, which the unique_ptr already owns.
    QQuickItem* loadList(Screen& screen) {
        QQmlEngine::setObjectOwnership(controller.get(), QQmlEngine::CppOwnership);
        return screen.load(
            "import QtQuick\nimport Zuvo.Links\nLinksListView {}\n",
            {{"host", QVariant::fromValue(&host)}, {"controller", QVariant::fromValue(controller.get())}},
            Theme::phone, controller.get());
    }

    // Draws the scene first: list items take their final places when the scene is drawn.
    static void press(Screen& screen, QQuickItem* item) {
        screen.grab();
        screen.click(item);
    }
    static void press(Screen& screen, const QString& key) { press(screen, screen.item(key)); }

    // False for an item that does not exist as well as for a hidden one, so a negative expectation
    // accepts both.
    static bool shown(QQuickItem* item) { return item && item->isVisible(); }
    // Searches inside one card, because names such as "linkEmail" repeat in the cards of the list
    // and a search of the whole screen could return another card's button. A null card gives null,
    // so calls can be chained onto a lookup that failed.
    static QQuickItem* part(QQuickItem* card, const char* key) {
        return card ? card->findChild<QQuickItem*>(QString::fromLatin1(key)) : nullptr;
    }
    // Opens the e-mail dialog of the share's card, types `to` and presses send.
    static void emailTo(Screen& screen, const Share& share, const QString& to) {
        // The assertion below leaves only this helper, not the test that called it; if the dialog
        // does not open, the caller goes on and fails at its next wait.
        press(screen, part(screen.find("link-" + share.id), "linkEmail"));
        ASSERT_TRUE(waitUntil([&] { return shown(screen.find("email-send")); }));
        screen.item("email-to")->setProperty("text", to);
        press(screen, "email-send");
    }
};

TEST_F(LinkScreens, FirstOpeningShowsTheSpinnerThenTheEmptyStateThatPicksFiles) {
    // Must come before the view is loaded, as loading starts the listing that is to be held.
    web->holdAnswers(sharesPath());
    Screen screen;
    ASSERT_TRUE(loadList(screen));
    ASSERT_TRUE(waitUntil([&] { return shown(screen.find("linksSpinner")); }));
    EXPECT_FALSE(shown(screen.find("linksEmptyBox")));
    // The spinner was already seen above, perhaps before the request went out. Waiting until the
    // service holds the request proves that the spinner also lasts while the answer is
    // outstanding.
    ASSERT_TRUE(waitUntil([&] { return web->heldCount() == 1; }));
    EXPECT_TRUE(shown(screen.find("linksSpinner")));

    web->releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return shown(screen.find("linksEmptyBox")); }));
    EXPECT_FALSE(shown(screen.find("linksSpinner")));
    EXPECT_EQ(screen.item("emptyStateMessage")->property("text").toString(),
              "No shared links yet. A link sends files to someone without zuvo.");
    screentest::checkScreen(screen, "links-empty", {"emptyStateMessage", "emptyStateAction"});
    press(screen, "emptyStateAction");
    EXPECT_TRUE(waitUntil([&] { return picks == 1; }));
    // Opening the view lists once; neither the empty answer nor the press on the button may cause
    // a second listing.
    EXPECT_EQ(requestCount("GET", "/shares"), 1);
}

TEST_F(LinkScreens, AFailedListingShowsTheBannerAndTryAgainListsAgain) {
    // Uses up one request: the first listing fails, and the one that "Try again" makes below gets
    // the relay's real answer, an empty list.
    web->forceResponse(sharesPath(), bare(503));
    Screen screen;
    ASSERT_TRUE(loadList(screen));
    ASSERT_TRUE(waitUntil([&] { return shown(screen.find("linksError")); }));
    EXPECT_FALSE(shown(screen.find("linksEmptyBox")));
    EXPECT_FALSE(shown(screen.find("linksSpinner")));
    EXPECT_EQ(screen.item("bannerMessage")->property("text").toString(),
              "The zuvo server had a problem. Try again.");
    screentest::checkScreen(screen, "links-error", {"bannerMessage", "linksTryAgain"});

    press(screen, "linksTryAgain");
    ASSERT_TRUE(waitUntil([&] { return shown(screen.find("linksEmptyBox")); }));
    EXPECT_FALSE(shown(screen.find("linksError")));
    // One listing from opening the view and one from the button. A third would mean that the view
    // retried by itself.
    EXPECT_EQ(requestCount("GET", "/shares"), 2);
}

TEST_F(LinkScreens, ExpiredLinksGoWithoutAskingLiveOnesAfterTheConfirmation) {
    // The lifetimes are chosen for the 48 hours the clock jumps below: 7 days leave 5, so this
    // link still lives, and 1 day is used up, so the other has expired.
    const Share live = makeLink("live.txt", 7, "Holiday photos");
    const Share old = makeLink("old.txt", 1);
    // The last argument keeps the file's bytes back until release(), so this upload stays on
    // screen as a running card beside the two links.
    test::ScriptedFile held("big.mov", "later", false);
    const auto pending = links->create(held.files(), LinkExpiry(3), {});
    // The held upload stops at its first read once the service has made its share; every change
    // before that builds the list anew.
    ASSERT_TRUE(waitUntil([&] { return pending->progress().state == ShareUploadState::uploading; }));
    clock.advance(std::chrono::hours(48));

    // Taken before the view exists, so that a higher count later means the view's own listing has
    // been requested.
    const int listings = requestCount("GET", "/shares");
    Screen screen;
    ASSERT_TRUE(loadList(screen));
    // The cards are taken as soon as they show: the view's own listing, which ends later, changes the
    // list around them but keeps each card.
    ASSERT_TRUE(waitUntil([&] {
        return screen.find("link-" + live.id) && screen.find("link-" + old.id) &&
               shown(screen.find("linkUpload-0"));
    }));
    // A QPointer turns null when its item is destroyed. The check after the refresh therefore
    // tells a card that was kept from one that was rebuilt under the same name.
    const QPointer<QQuickItem> liveCard = screen.find("link-" + live.id);
    const QPointer<QQuickItem> oldCard = screen.find("link-" + old.id);
    ASSERT_TRUE(waitUntil([&] { return requestCount("GET", "/shares") > listings && !links->refreshing(); }));
    ASSERT_TRUE(liveCard && oldCard);
    EXPECT_EQ(part(liveCard, "linkStatus")->property("text").toString(),
              "Expires in 5 days · Not opened yet");
    EXPECT_EQ(part(oldCard, "linkStatus")->property("text").toString(), "Expired · Not opened yet");
    EXPECT_EQ(part(oldCard, "linkStatus")->property("color").value<QColor>(), QColor("#FFB454"));
    EXPECT_EQ(part(liveCard, "linkStatus")->property("color").value<QColor>(), QColor(0xB9, 0xC0, 0xE6));
    // The expired link: no delete icon and only "Remove".
    EXPECT_FALSE(shown(part(oldCard, "linkDelete")));
    EXPECT_TRUE(shown(part(oldCard, "linkRemove")));
    for (const char* key : {"linkCopy", "linkShare", "linkEmail"})
        EXPECT_FALSE(shown(part(oldCard, key))) << key;
    screentest::checkScreen(screen, "links-list", {"linkTitle", "linkStatus", "uploadTitle", "uploadBytes"});

    press(screen, part(oldCard, "linkRemove"));
    ASSERT_TRUE(waitUntil([&] { return !screen.find("link-" + old.id); }));
    EXPECT_FALSE(shown(screen.find("link-delete-confirm")));
    // The expired link goes without a question on screen, but its removal still has to reach the
    // service, exactly once.
    EXPECT_EQ(requestCount("DELETE", old.id), 1);
    EXPECT_TRUE(notices.empty());

    // "Cancel" and a press outside keep the live link.
    const auto openConfirm = [&] {
        // The live card must still be the same item after its neighbour was removed and after each
        // closed dialog. This assertion ends only the lambda, so a failure here shows up again in
        // the test's next steps.
        ASSERT_EQ(screen.find("link-" + live.id), liveCard.data());
        press(screen, part(liveCard, "linkDelete"));
        EXPECT_TRUE(waitUntil([&] { return shown(screen.find("link-delete-confirm")); }));
    };
    openConfirm();
    screentest::checkScreen(screen, "link-delete-confirm", {"link-delete-cancel", "link-delete-confirm"});
    press(screen, "link-delete-cancel");
    ASSERT_TRUE(waitUntil([&] { return !shown(screen.find("link-delete-confirm")); }));
    openConfirm();
    // A point in the corner of the window, outside the dialog, so the press dismisses it in place
    // of hitting a button.
    QTest::mouseClick(screen.window(), Qt::LeftButton, {}, QPoint(4, 4));
    ASSERT_TRUE(waitUntil([&] { return !shown(screen.find("link-delete-confirm")); }));
    // A request that should not happen cannot be waited for, so the event loop runs for a moment
    // to let a stray DELETE arrive before the count is read.
    test::spinFor(50ms);
    EXPECT_EQ(requestCount("DELETE", live.id), 0);
    EXPECT_TRUE(screen.find("link-" + live.id));

    openConfirm();
    press(screen, "link-delete-confirm");
    ASSERT_TRUE(waitUntil([&] { return !notices.empty(); }));
    EXPECT_EQ(notices, (std::vector<Notice>{{"Link deleted.", false}}));
    EXPECT_EQ(requestCount("DELETE", live.id), 1);
    EXPECT_TRUE(waitUntil([&] { return !screen.find("link-" + live.id); }));
    // The held upload has to end by itself, otherwise TearDown would wait its five seconds and
    // report a task still running.
    held.release();
}

// Each acknowledged piece of an upload changes the list; a press held on a card's button across
// such changes still acts when it is let go: the cards are not made anew.
TEST_F(LinkScreens, APressHeldOnAnUploadCardActsAcrossProgressUpdates) {
    // What the release of the mouse button must bring about. The first concerns the running
    // upload; the other two act on the failed one while the running upload goes on to its end.
    enum class Then { cancelled, dismissed, retried };
    struct Case {
        const char* name;
        // The card pressed: the running upload's, or the failed one's.
        bool onFailed;
        const char* button;
        Then then;
    };
    const Case cases[] = {
        {"Cancel", false, "uploadClose", Then::cancelled},
        {"Dismiss", true, "uploadClose", Then::dismissed},
        {"Retry", true, "uploadRetry", Then::retried},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed upload, then a running one of four files whose bytes come when let (newest first:
        // the running one is the first card).
        test::ScriptedFile refused("refused.txt", "hello there");
        // The forced answer must meet this creation and not the next one, hence the wait for the
        // failure before the second upload is made. That order also fixes the cards: the newer,
        // running upload is at index 0 and the failed one at index 1.
        web->forceResponse(sharesPath(), bare(500));
        const auto failed = links->create(refused.files(), LinkExpiry(7), {});
        ASSERT_TRUE(waitUntil([&] { return failed->phase() == LinkUploadPhase::failed; }));
        std::vector<test::ScriptedFile> parts;
        std::vector<OutgoingFile> files;
        // Four files of 2000 bytes make 8000. Two are let go while the button is held, so 4000
        // bytes stay back and the upload cannot finish before the button is released.
        for (int i = 0; i < 4; ++i) {
            parts.emplace_back(QStringLiteral("part%1.txt").arg(i), QByteArray(2000, 'a' + i), false);
            files.push_back(*parts.back().file);
        }
        const auto running = links->create(files, LinkExpiry(7), {});
        ASSERT_TRUE(waitUntil([&] { return running->progress().state == ShareUploadState::uploading; }));

        Screen screen;
        ASSERT_TRUE(loadList(screen));
        ASSERT_TRUE(waitUntil([&] {
            return shown(screen.find("linkUpload-0")) && shown(screen.find("linkUpload-1")) &&
                   !links->refreshing();
        }));
        const QPointer<QQuickItem> card = screen.item(c.onFailed ? "linkUpload-1" : "linkUpload-0");
        const QPointer<QQuickItem> runningCard = screen.item("linkUpload-0");
        screen.grab();
        // The position is read once and used for both press and release. A click needs both on the
        // same button, so a card that moved or was rebuilt in between would lose it.
        const QPoint at = Screen::boxOf(part(card, c.button)).center();
        QTest::mousePress(screen.window(), Qt::LeftButton, {}, at);
        // Two files go while the button is held; the running card shows each step.
        for (int i = 0; i < 2; ++i) {
            // Progress is read before the file is let go and must have grown after it. The card is
            // compared with the same snapshot of progress that was tested, so both halves of the
            // condition speak of one moment.
            const std::int64_t before = running->progress().sent;
            parts[std::size_t(i)].release();
            ASSERT_TRUE(waitUntil([&] {
                const ShareProgress p = running->progress();
                return p.sent > before && textOf(part(screen.find("linkUpload-0"), "uploadBytes")) ==
                                              formatProgress(p.sent, p.total);
            }));
            screen.grab();
        }
        // Both pointers are still set only if neither the pressed card nor the running one was
        // destroyed during the updates.
        EXPECT_TRUE(card && runningCard) << "a card was made anew";
        if (c.then == Then::cancelled)
            screentest::checkScreen(screen, "links-upload-running",
                                    {"uploadTitle", "uploadBytes", "uploadBar"});
        QTest::mouseRelease(screen.window(), Qt::LeftButton, {}, at);
        // The running upload notices a cancel when its read in progress returns.
        for (auto& p : parts)
            p.release();
        ASSERT_TRUE(waitUntil([&] { return running->phase() != LinkUploadPhase::running; }));
        switch (c.then) {
        case Then::cancelled:
            EXPECT_EQ(running->phase(), LinkUploadPhase::cancelled);
            // With the running upload gone, the failed one moves up from index 1 to index 0, so it
            // is the second card that disappears.
            EXPECT_TRUE(waitUntil([&] { return !screen.find("linkUpload-1"); }));
            break;
        case Then::dismissed:
            EXPECT_EQ(running->phase(), LinkUploadPhase::done);
            // The dismissed upload was removed by the press and the other leaves the list on
            // finishing, so none remain.
            EXPECT_TRUE(waitUntil([&] { return links->uploads().empty(); }));
            break;
        case Then::retried:
            EXPECT_EQ(running->phase(), LinkUploadPhase::done);
            EXPECT_TRUE(waitUntil([&] { return failed->phase() == LinkUploadPhase::done; }));
            break;
        }
        // The next case starts with an empty list of uploads.
        for (const auto& u : links->uploads())
            links->cancel(u);
        ASSERT_TRUE(waitUntil([&] { return links->uploads().empty(); }));
    }
}

TEST_F(LinkScreens, CardActionsFollowTheHostAndCopyingSaysWhatHappened) {
    const Share share = makeLink("notes.txt", 7);
    Screen screen;
    ASSERT_TRUE(loadList(screen));
    QQuickItem* card = nullptr;
    // The predicate also stores the card it finds. The pointer is used for the rest of the test,
    // which relies on the list keeping its cards while the host's abilities change.
    ASSERT_TRUE(waitUntil([&] { return (card = screen.find("link-" + share.id)) != nullptr; }));
    EXPECT_TRUE(shown(part(card, "linkCopy")));
    EXPECT_TRUE(shown(part(card, "linkEmail")));
    EXPECT_FALSE(shown(part(card, "linkShare")));
    EXPECT_FALSE(shown(part(card, "linkRemove")));
    // Changed after the card is on screen, so the card has to follow the host's property and not
    // just read it when it is created.
    host.setCanShare(true);
    EXPECT_TRUE(waitUntil([&] { return shown(part(card, "linkShare")); }));

    press(screen, part(card, "linkCopy"));
    ASSERT_TRUE(waitUntil([&] { return notices.size() == 1; }));
    EXPECT_EQ(platform->copied, QStringList{share.url});
    EXPECT_EQ(notices.back(), (Notice{"Link copied.", false}));

    // The first copy left one notice, so the wait for a second one below cannot be satisfied by
    // the old message.
    platform->copyFails = true;
    press(screen, part(card, "linkCopy"));
    ASSERT_TRUE(waitUntil([&] { return notices.size() == 2; }));
    EXPECT_EQ(notices.back(), (Notice{"zuvo could not copy the link.", true}));
}

// The item with this key that is on screen: dialogs that are not open keep their items too.
QQuickItem* visibleItem(Screen& screen, const QString& key) {
    // Returns the first visible match, or null when there is none, so the negated call doubles as
    // the check that a dialog has closed. A plain lookup could return the hidden item of another
    // dialog.
    for (auto* item : screen.findAll(key))
        if (item->isVisible()) return item;
    return nullptr;
}

TEST_F(LinkScreens, EmailingALinkChecksTheAddressesAndWaitsForTheService) {
    const Share share = makeLink("notes.txt", 7);
    Screen screen;
    ASSERT_TRUE(loadList(screen));
    ASSERT_TRUE(waitUntil([&] { return screen.find("link-" + share.id) != nullptr; }));
    press(screen, part(screen.find("link-" + share.id), "linkEmail"));
    ASSERT_TRUE(waitUntil([&] { return shown(screen.find("email-send")); }));
    EXPECT_EQ(textOf(screen.item("email-help")),
              "Separate addresses with commas or spaces. zuvo sends it from links@zuvo.invalid.");

    // Nothing typed: the problem, and no request.
    press(screen, "email-send");
    ASSERT_TRUE(waitUntil([&] { return shown(screen.find("email-problem")); }));
    EXPECT_EQ(textOf(screen.item("email-problem")), "Enter an email address.");

    // Three entries, separated by a comma and a semicolon, of which the first and last differ only
    // in case. They count as one address, so two recipients are expected in the notice and at the
    // relay.
    screen.item("email-to")->setProperty("text", "ada@example.com, bob@example.com; ADA@example.com");
    screentest::checkScreen(screen, "email-dialog",
                            {"email-to", "email-problem", "email-help", "email-send"});

    // While the service holds its answer, neither the field nor the buttons react.
    web->holdAnswers(sharesPath() + "/" + share.id + "/email");
    press(screen, "email-send");
    ASSERT_TRUE(waitUntil([&] { return web->heldCount() == 1; }));
    EXPECT_FALSE(shown(screen.find("email-problem")));
    for (const char* key : {"email-to", "email-send", "email-cancel"})
        EXPECT_FALSE(screen.item(key)->isEnabled()) << key;
    EXPECT_TRUE(visibleItem(screen, "linkButtonSpinner"));
    // The presses and the Return key would each be a way to send twice or to close too early. A
    // second request would raise the held count to 2, and a working cancel would hide the send
    // button.
    for (const char* key : {"email-cancel", "email-send", "email-to"})
        press(screen, key);
    screen.key(Qt::Key_Return);
    test::drainEvents();
    EXPECT_TRUE(shown(screen.find("email-send")));
    EXPECT_EQ(web->heldCount(), 1);

    // Sent: the dialog closes and says to how many; the same address twice went once.
    web->releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return !notices.empty(); }));
    EXPECT_EQ(notices, (std::vector<Notice>{{"Emailed to 2 people.", false}}));
    // One entry per mail request, holding its number of recipients: a single request with two
    // addresses.
    EXPECT_EQ(stored->emails(group), std::vector<int>{2});
    EXPECT_TRUE(waitUntil([&] { return !shown(screen.find("email-send")); }));
}

TEST_F(LinkScreens, TheRelaysMailLimitAndAFailedMailCommandAreSaidInTheDialog) {
    // One e-mail is allowed for the day. The first send uses it up, so the second one meets the
    // limit.
    stored->settings().dailyMailLimit = 1;
    const Share share = makeLink("notes.txt", 7);
    Screen screen;
    ASSERT_TRUE(loadList(screen));
    ASSERT_TRUE(waitUntil([&] { return screen.find("link-" + share.id) != nullptr; }));
    const auto sendTo = [&](const QString& to) { emailTo(screen, share, to); };
    sendTo(QStringLiteral("ada@example.com"));
    ASSERT_TRUE(waitUntil([&] { return !notices.empty(); }));
    EXPECT_TRUE(waitUntil([&] { return !shown(screen.find("email-send")); }));

    // The second of the day is over the relay's limit.
    sendTo(QStringLiteral("bob@example.com"));
    ASSERT_TRUE(waitUntil([&] { return shown(screen.find("email-problem")); }));
    EXPECT_EQ(textOf(screen.item("email-problem")),
              "zuvo has emailed as many links as it can today. Copy the link and send it yourself.");

    // A mail command that does not take the message.
    stored->settings().dailyMailLimit = 10;
    stored->settings().mailer = [](const QStringList&, const QByteArray&) { return false; };
    screen.item("email-to")->setProperty("text", "bob@example.com");
    press(screen, "email-send");
    ASSERT_TRUE(waitUntil([&] {
        return textOf(screen.item("email-problem")) ==
               "The email could not be sent. Copy the link and send it yourself.";
    }));
    // Just the first message is recorded: neither the refused one nor the one the mailer turned
    // down counts as sent.
    EXPECT_EQ(stored->emails(group), std::vector<int>{1});
}

TEST_F(LinkScreens, WhenTheServiceCannotEmailTheMailApplicationOpens) {
    // The desktop's opener is recorded; its exit code says whether a mail application took the link.
    auto runs = std::make_shared<std::vector<QStringList>>();
    auto exitCode = std::make_shared<int>(0);
    links->setPlatform(std::make_shared<SystemLinkPlatform>(
        [runs, exitCode](QString program, QStringList arguments) -> QCoro::Task<int> {
            // Program and arguments are recorded as one list, so the size of 2 checked later means
            // the program and a single mailto argument.
            runs->push_back(QStringList{program} + arguments);
            co_return *exitCode;
        }));
    run(links->setSenderName(QStringLiteral("Ada")));
    run(links->setReplyTo(QStringLiteral("ada@example.com")));
    stored->settings().mailer = nullptr; // the relay has no way to send mail: 503
    const Share share = makeLink("notes.txt", 7);
    Screen screen;
    ASSERT_TRUE(loadList(screen));
    ASSERT_TRUE(waitUntil([&] { return screen.find("link-" + share.id) != nullptr; }));

    const auto sendTo = [&](const QString& to) { emailTo(screen, share, to); };
    sendTo(QStringLiteral("bob@example.com"));
    ASSERT_TRUE(waitUntil([&] { return runs->size() == 1; }));
    EXPECT_EQ(runs->at(0).size(), 2);
    EXPECT_TRUE(runs->at(0).at(1).startsWith("mailto:bob@example.com?")) << runs->at(0).at(1).toStdString();
    EXPECT_TRUE(waitUntil([&] { return !shown(screen.find("email-send")); }));
    test::drainEvents();
    // The mail application took over, so there must be no "Emailed" notice: whether the message is
    // sent is now up to that application. Events are drained first to let a wrong notice arrive.
    EXPECT_TRUE(notices.empty());

    *exitCode = 1;
    sendTo(QStringLiteral("carol@example.com"));
    ASSERT_TRUE(waitUntil([&] { return !notices.empty(); }));
    EXPECT_EQ(notices,
              (std::vector<Notice>{{"No email app is set up. Copy the link and send it yourself.", true}}));
    EXPECT_EQ(runs->size(), 2u);
    // Neither attempt may be recorded at the relay, as both went to the desktop's opener.
    EXPECT_TRUE(stored->emails(group).empty());
}

TEST_F(LinkScreens, TheEmailHelpLineNamesTheSenderAndWhereRepliesGo) {
    struct Case {
        QString name, replyTo, help;
    };
    // The four combinations of a set and an unset name and address, since the sentence gains " as
    // <name>" and the part about replies independently of each other.
    const Case cases[] = {
        {"", "", "Separate addresses with commas or spaces. zuvo sends it from links@zuvo.invalid."},
        {"Ada", "",
         "Separate addresses with commas or spaces. zuvo sends it from links@zuvo.invalid as Ada."},
        {"Ada", "ada@example.com",
         "Separate addresses with commas or spaces. zuvo sends it from links@zuvo.invalid as Ada. "
         "Replies go to ada@example.com."},
        {"", "ada@example.com",
         "Separate addresses with commas or spaces. zuvo sends it from links@zuvo.invalid. "
         "Replies go to ada@example.com."},
    };
    for (const Case& c : cases) {
        run(links->setSenderName(c.name));
        run(links->setReplyTo(c.replyTo));
        // Built anew for each case after both settings are stored, and with an empty share,
        // because the help line depends on the settings alone.
        EmailDialogModel model(*links, Share{});
        EXPECT_EQ(model.help(), c.help);
    }
}

TEST_F(LinkScreens, TheLinkSettingsRowsEditTheNameAndTheReplyToAddress) {
    run(links->setSenderName(QStringLiteral("Ada Lovelace")));
    run(links->setReplyTo(QStringLiteral("ada@example.com")));
    Screen screen;
    QQmlEngine::setObjectOwnership(controller.get(), QQmlEngine::CppOwnership);
    // The rows take their width from a parent, so they sit in an Item. The alias passes the
    // controller, which is set on that root object, on to the rows.
    ASSERT_TRUE(
        screen.load("import QtQuick\nimport Zuvo.Links\nItem { property alias controller: rows.controller\n"
                    "LinkSettingsRows { id: rows; width: parent.width } }\n",
                    {{"controller", QVariant::fromValue(controller.get())}}, Theme::phone, controller.get()));
    EXPECT_EQ(textOf(screen.item("settings-link-name-value")), "Ada Lovelace");
    EXPECT_EQ(textOf(screen.item("settings-link-reply-value")), "ada@example.com");
    const auto openDialog = [&](const QString& row) {
        press(screen, row);
        EXPECT_TRUE(waitUntil([&] { return visibleItem(screen, "setting-save") != nullptr; }));
    };
    const auto save = [&](const QString& text) {
        visibleItem(screen, "setting-field")->setProperty("text", text);
        press(screen, visibleItem(screen, "setting-save"));
    };

    // Saving an empty name clears it; the help line then shows the example name.
    openDialog("settings-link-name");
    EXPECT_EQ(textOf(visibleItem(screen, "setting-field")), "Ada Lovelace");
    // The limit is read from the field itself, so it concerns what can be typed or pasted there.
    EXPECT_EQ(visibleItem(screen, "setting-field")->property("maximumLength").toInt(), 60);
    save(QString());
    ASSERT_TRUE(waitUntil([&] { return links->senderName().isEmpty(); }));
    EXPECT_TRUE(waitUntil([&] { return textOf(screen.item("settings-link-name-value")) == "Not set"; }));
    // Saving must also close the dialog; a field that was cleared but left open would pass the
    // checks above.
    EXPECT_FALSE(visibleItem(screen, "setting-save"));
    openDialog("settings-link-name");
    EXPECT_EQ(textOf(visibleItem(screen, "setting-help")),
              "People who get your links see \"Oxel sent you 3 files\".");
    // The spaces at both ends are there for the trimming: the stored name must come out as "Grace
    // Hopper".
    visibleItem(screen, "setting-field")->setProperty("text", "  Grace Hopper ");
    screentest::checkScreen(screen, "link-name-dialog", {"setting-field", "setting-help", "setting-save"});
    // Return in the field saves, trimmed.
    screen.window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(screen.window()));
    visibleItem(screen, "setting-field")->forceActiveFocus();
    screen.key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return links->senderName() == "Grace Hopper"; }));
    EXPECT_TRUE(waitUntil([&] { return textOf(screen.item("settings-link-name-value")) == "Grace Hopper"; }));

    // A reply-to text that is not an address stays in the dialog; only spaces clear the address.
    openDialog("settings-link-reply");
    save(QStringLiteral("bad@"));
    ASSERT_TRUE(waitUntil([&] { return visibleItem(screen, "setting-problem") != nullptr; }));
    EXPECT_EQ(textOf(visibleItem(screen, "setting-problem")), "Check this address.");
    EXPECT_TRUE(visibleItem(screen, "setting-save"));
    // The refused text must not have replaced the stored address, even though the dialog took the
    // press on "Save".
    EXPECT_EQ(links->replyTo(), "ada@example.com");
    save(QStringLiteral("   "));
    ASSERT_TRUE(waitUntil([&] { return links->replyTo().isEmpty(); }));
    EXPECT_TRUE(waitUntil([&] { return textOf(screen.item("settings-link-reply-value")) == "None"; }));
    EXPECT_FALSE(visibleItem(screen, "setting-save"));

    // "Cancel" keeps what was stored.
    openDialog("settings-link-name");
    visibleItem(screen, "setting-field")->setProperty("text", "Someone Else");
    press(screen, visibleItem(screen, "setting-cancel"));
    EXPECT_TRUE(waitUntil([&] { return !visibleItem(screen, "setting-save"); }));
    // Lets a save that was wrongly started by "Cancel" finish before the name is compared.
    test::drainEvents();
    EXPECT_EQ(links->senderName(), "Grace Hopper");
}

// QString counts UTF-16 units and an emoji takes two. After 1999 letters an emoji fills units 2000
// and 2001, so cutting at 2000 would keep half of it; the cut has to fall back to 1999. After 1998
// letters it ends exactly at 2000 and stays, and just the "b" behind it goes.
TEST(Utf16Limit, CutsToTheLimitWithoutSplittingACharacter) {
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    struct Case {
        const char* what;
        QString text;
        int kept;
    };
    const Case cases[] = {
        {"within the limit", QString(2000, u'a'), 2000},
        {"one unit over", QString(2001, u'a'), 2000},
        {"an emoji at units 2000 and 2001", QString(1999, u'a') + emoji, 1999},
        {"an emoji that ends at the limit", QString(1998, u'a') + emoji + u'b', 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString cut = utf16Limit(c.text, 2000);
        EXPECT_EQ(cut.size(), c.kept);
        // The result must be the untouched beginning of the text, with no replacement or end mark
        // put in place of what was cut.
        EXPECT_EQ(cut, c.text.left(c.kept));
    }
}

TEST_F(LinkScreens, TheFlowAsksTheNameOnceAndOnePressMakesOneLink) {
    test::ScriptedFile file("a.txt", "hello there");
    ASSERT_FALSE(links->askedName());
    // The flow is driven here without a view, so its own guards are tested and not those of the
    // page's buttons.
    LinkCreateFlow first(file.files(), *links, &host);
    EXPECT_TRUE(first.askName());
    EXPECT_EQ(first.page(), LinkCreateFlow::Page::form);
    first.setName(QStringLiteral("  Ada  "));
    first.setNote(QStringLiteral("Holiday photos"));

    // Pressed twice in a row, and once more after: one link.
    first.create();
    first.create();
    ASSERT_TRUE(waitUntil([&] { return first.page() == LinkCreateFlow::Page::result; }));
    EXPECT_FALSE(first.busy());
    first.create();
    test::drainEvents();
    EXPECT_EQ(stored->shares(group).size(), 1u);
    EXPECT_EQ(links->senderName(), "Ada");
    EXPECT_TRUE(links->askedName());
    EXPECT_EQ(first.upload()->share()->note, "Holiday photos");

    // A later flow does not ask again.
    LinkCreateFlow later(file.files(), *links, &host);
    EXPECT_FALSE(later.askName());
}

TEST_F(LinkScreens, AnEmptyNameCountsAsAskedAndStoresNothing) {
    test::ScriptedFile file("a.txt", "hello there");
    LinkCreateFlow flow(file.files(), *links, &host);
    ASSERT_TRUE(flow.askName());
    // Only spaces, which trimming turns into an empty name. That the question was asked is kept
    // apart from the name itself; if the flow judged by the name, a user who leaves it empty would
    // be asked each time.
    flow.setName(QStringLiteral("   "));
    flow.create();
    ASSERT_TRUE(waitUntil([&] { return flow.page() == LinkCreateFlow::Page::result; }));
    EXPECT_TRUE(links->askedName());
    EXPECT_TRUE(links->senderName().isEmpty());
    EXPECT_FALSE(LinkCreateFlow(file.files(), *links, &host).askName());
}

TEST_F(LinkScreens, TheFlowFollowsItsUploadThroughCancelFailureRetryAndBack) {
    // Takes the name question out of this test, so that a creation does not have to store a name
    // first.
    run(links->markAskedName());
    // Cancelled while its bytes wait: the form again, with the description kept.
    test::ScriptedFile held("big.mov", "later", false);
    LinkCreateFlow flow(held.files(), *links, &host);
    flow.setNote(QStringLiteral("The film"));
    flow.create();
    ASSERT_TRUE(waitUntil([&] { return flow.page() == LinkCreateFlow::Page::progress; }));
    // The form is back although the file's read has not returned yet. Releasing the file
    // afterwards lets the upload's task end before TearDown counts tasks.
    flow.cancel();
    ASSERT_TRUE(waitUntil([&] { return flow.page() == LinkCreateFlow::Page::form; }));
    EXPECT_EQ(flow.note(), "The film");
    held.release();

    // The service refuses the creation: the failed page; "Retry" starts it again in place.
    test::ScriptedFile file("a.txt", "hello there");
    LinkCreateFlow failing(file.files(), *links, &host);
    web->forceResponse(sharesPath(), bare(500));
    failing.create();
    ASSERT_TRUE(waitUntil([&] { return failing.page() == LinkCreateFlow::Page::failed; }));
    ASSERT_TRUE(failing.upload()->error().has_value());
    // Kept to show that a retry goes on with the same upload object and does not put a second one
    // beside it.
    const auto upload = failing.upload();
    failing.retry();
    ASSERT_TRUE(waitUntil([&] { return failing.page() == LinkCreateFlow::Page::result; }));
    EXPECT_EQ(failing.upload(), upload);

    // Failing again, "Back" returns to the form and takes the upload off the links list.
    LinkCreateFlow leaving(file.files(), *links, &host);
    web->forceResponse(sharesPath(), bare(500));
    leaving.create();
    ASSERT_TRUE(waitUntil([&] { return leaving.page() == LinkCreateFlow::Page::failed; }));
    // Taken before back(), since the flow need not hold the upload afterwards and the loop below
    // has to look for exactly this one.
    const auto gone = leaving.upload();
    leaving.back();
    EXPECT_EQ(leaving.page(), LinkCreateFlow::Page::form);
    for (const auto& u : links->uploads())
        EXPECT_NE(u, gone);
}

// The creation flow on a page of the Mac's size, with its state made as a shell's page makes it.
struct LinkFlowScreens : LinkScreens {
    // The flow is a local variable of the test, so the engine must not take ownership of it:
    // deleting it from QML would destroy an object on the stack. The flow also has to be declared
    // before the screen, to outlive the view that uses it.
    QQuickItem* loadFlow(Screen& screen, LinkCreateFlow& flow) {
        QQmlEngine::setObjectOwnership(&flow, QQmlEngine::CppOwnership);
        return screen.load("import QtQuick\nimport Zuvo.Links\nLinkCreateFlow {}\n",
                           {{"flow", QVariant::fromValue(static_cast<QObject*>(&flow))}}, Theme::phone,
                           controller.get());
    }

    // The page with this key is the one shown, its cross-fade over.
    static bool settled(Screen& screen, const QString& key) {
        // Checks the four pages together. The wanted one must be visible and fully opaque, the
        // others hidden or not created. During a cross-fade from form to progress both are
        // visible, so the answer is false for either key until the old page is hidden.
        static const QStringList pages{"link-form", "link-progress", "link-failed", "link-result"};
        for (const QString& page : pages) {
            QQuickItem* item = screen.find(page);
            bool opaque = item && item->isVisible();
            // Opacity multiplies down the item tree, so a page with opacity 1 can still be half
            // faded through one of its parents; the walk goes up to the root.
            for (QQuickItem* i = item; opaque && i; i = i->parentItem())
                opaque = i->opacity() == 1.0;
            if (page == key ? !opaque : (item && item->isVisible())) return false;
        }
        return true;
    }
    // Scrolls the page that holds the item until the item is in the window, as a user would.
    static QQuickItem* reveal(QQuickItem* item) {
        // Climbs to the nearest flickable ancestor. An item that is not inside one, such as a
        // button below the scrolling part, is returned as it is.
        QQuickItem* page = item ? item->parentItem() : nullptr;
        while (page && !page->inherits("QQuickFlickable"))
            page = page->parentItem();
        if (!page) return item;
        auto* content = page->property("contentItem").value<QQuickItem*>();
        const QRectF box = item->mapRectToItem(content, QRectF(0, 0, item->width(), item->height()));
        // Puts the item's lower edge 16 above the page's lower edge, within the range the page can
        // scroll. With a page 600 high, content of 1000, no margins and an item ending at 900, the
        // position is 900 + 16 - 600 = 316, between 0 and 400. Content of 400 would give an upper
        // bound of -200, below the lower one, which std::clamp does not allow; the max() turns it
        // into 0.
        const qreal top = -page->property("topMargin").toReal();
        const qreal bottom = page->property("contentHeight").toReal() +
                             page->property("bottomMargin").toReal() - page->height();
        page->setProperty("contentY",
                          std::clamp(box.bottom() + 16 - page->height(), top, std::max(top, bottom)));
        return item;
    }
    // Declaring this hides both press() functions of the base class inside this fixture and its
    // tests, so here a press is by key. It scrolls first, because a click is made at the item's
    // place in the window and would miss a button below the edge.
    static void press(Screen& screen, const QString& key) {
        reveal(screen.item(key));
        screen.grab();
        screen.click(key);
    }
    // The assertion ends only this function. After a page that does not come, the test goes on and
    // its following checks fail too.
    static void waitForPage(Screen& screen, const QString& key) {
        ASSERT_TRUE(waitUntil([&] { return settled(screen, key); })) << key.toStdString();
    }

    // Holds every write of the state file (the sender name among them) until `release`.
    struct StateLock {
        QString path;
        explicit StateLock(QString file) : path(std::move(file)) {
            QFile lock(path);
            EXPECT_TRUE(lock.open(QIODevice::WriteOnly));
        }
        void release() { QFile::remove(path); }
        ~StateLock() { release(); }
    };
    // The lock is returned as a temporary built directly in the caller's variable. Do not turn
    // this into copies: each copy's destructor would delete the file and open the lock at once.
    StateLock lockState() { return StateLock(env->storage->store().lockFile()); }

    // A chip's label and whether it is drawn as chosen.
    static QString chipLabel(QQuickItem* chip) { return textOf(part(chip, "chipLabel")); }
    static bool chosen(QQuickItem* chip) { return chip && chip->property("selected").toBool(); }
};

TEST_F(LinkFlowScreens, TheFormAsksTheNameOnceAndOnePressMakesOneLink) {
    test::ScriptedFile held("holiday.jpg", "pixels", false);
    LinkCreateFlow flow(held.files(), *links, &host);
    Screen screen;
    ASSERT_TRUE(loadFlow(screen, flow));
    waitForPage(screen, "link-form");
    EXPECT_TRUE(shown(screen.find("link-name")));
    // The empty fields show their hints.
    EXPECT_TRUE(shown(part(screen.item("link-name"), "textFieldHint")));
    EXPECT_EQ(textOf(part(screen.item("link-name"), "textFieldHint")), "Optional");
    EXPECT_TRUE(shown(screen.find("link-note-hint")));
    EXPECT_FALSE(shown(screen.find("link-problem")));
    // "pixels" is 6 bytes long; the size is known although the file's content is still held back.
    EXPECT_EQ(textOf(screen.item("link-summary-title")), "1 file, 6 B");
    EXPECT_EQ(textOf(screen.item("link-encrypted")),
              "The files are encrypted on this Mac before they leave it.");
    screen.item("link-name")->setProperty("text", "  Ada Lovelace ");
    screen.item("link-note")->setProperty("text", "Photos from the trip");
    EXPECT_FALSE(shown(part(screen.item("link-name"), "textFieldHint")));
    EXPECT_FALSE(shown(screen.find("link-note-hint")));
    screentest::checkScreen(screen, "link-form",
                            {"link-summary-title", "link-name", "link-note", "expiry-7"});

    // Pressed twice while the name is being stored, and again once the upload runs: one link.
    auto lock = lockState();
    press(screen, "link-create");
    EXPECT_TRUE(screen.item("link-create")->property("busy").toBool());
    press(screen, "link-create");
    // Gives a wrongly started upload time to appear. As long as the name is not stored there is no
    // upload, and the question does not yet count as asked.
    test::spinFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(links->uploads().empty());
    EXPECT_FALSE(links->askedName());
    lock.release();
    waitForPage(screen, "link-progress");
    flow.create();
    // First wait for one creation to arrive, then drain the event loop and compare exactly;
    // comparing at once could miss a second request still on its way.
    ASSERT_TRUE(waitUntil([&] { return requestCount("POST", "/shares") >= 1; }));
    test::drainEvents();
    EXPECT_EQ(requestCount("POST", "/shares"), 1);
    EXPECT_EQ(links->uploads().size(), 1u);
    EXPECT_EQ(links->senderName(), "Ada Lovelace");
    EXPECT_TRUE(links->askedName());

    held.release();
    waitForPage(screen, "link-result");
    EXPECT_EQ(stored->shares(group).size(), 1u);
    EXPECT_EQ(flow.upload()->share()->note, "Photos from the trip");

    // A later flow does not ask again.
    LinkCreateFlow later(held.files(), *links, &host);
    Screen second;
    ASSERT_TRUE(loadFlow(second, later));
    waitForPage(second, "link-form");
    EXPECT_FALSE(shown(second.find("link-name")));
}

TEST_F(LinkFlowScreens, PastingIntoTheDescriptionCutsItWithTheCaretAtTheEnd) {
    run(links->markAskedName());
    test::ScriptedFile file("a.txt", "hello there");
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    struct Case {
        const char* what;
        QString pasted;
        int kept;
    };
    const Case cases[] = {
        {"2001 units", QString(2001, u'a'), 2000},
        {"an emoji at units 2000 and 2001", QString(1999, u'b') + emoji, 1999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new flow and a new screen for each case, so the field starts out empty. The wait below
        // relies on that: it takes the first non-empty text as the sign that the paste has
        // arrived.
        LinkCreateFlow flow(file.files(), *links, &host);
        Screen screen;
        ASSERT_TRUE(loadFlow(screen, flow));
        waitForPage(screen, "link-form");
        screen.focus("link-note");
        // Goes through the clipboard and the key, because setting the text property would skip the
        // way a paste moves the caret, and the caret is what could be left in the wrong place when
        // the text is cut.
        QGuiApplication::clipboard()->setText(c.pasted);
        screen.key(Qt::Key_V, Qt::ControlModifier);
        QQuickItem* note = screen.item("link-note");
        ASSERT_TRUE(waitUntil([&] { return !textOf(note).isEmpty(); }));
        EXPECT_EQ(textOf(note), c.pasted.left(c.kept));
        EXPECT_EQ(note->property("cursorPosition").toInt(), c.kept);
        EXPECT_EQ(note->property("selectedText").toString(), QString());
        // The flow has to hold the cut text as well: were it to keep the pasted one, the link
        // would carry more than the field shows.
        EXPECT_EQ(flow.note(), c.pasted.left(c.kept));
        EXPECT_EQ(textOf(screen.item("link-note-counter")), QString::number(c.kept) + "/2000");
    }
}

TEST_F(LinkFlowScreens, TheExpiryChipsAndTheDatePicker) {
    // Noon on Sunday 15 March 2026, local time: the picker offers 15 March to 14 April.
    test::ScopedTimeZone zone("UTC");
    ManualClock fixed(QDateTime(QDate(2026, 3, 15), QTime(12, 0)).toMSecsSinceEpoch());
    links->setClock(fixed.clock());
    run(links->markAskedName());
    test::ScriptedFile file("a.txt", "hello there");
    LinkCreateFlow flow(file.files(), *links, &host);
    Screen screen;
    ASSERT_TRUE(loadFlow(screen, flow));
    waitForPage(screen, "link-form");
    EXPECT_TRUE(chosen(screen.item("expiry-7")));
    EXPECT_FALSE(chosen(screen.item("expiry-date")));
    EXPECT_EQ(chipLabel(screen.item("expiry-date")), "Pick a date");
    // Each chip holds its label (and icon) with 6 of inner space at every side.
    for (const char* key : {"expiry-1", "expiry-7", "expiry-30", "expiry-date"}) {
        auto* chip = screen.item(key);
        auto* content = chip->property("contentItem").value<QQuickItem*>();
        ASSERT_TRUE(content) << key;
        // The content's box is mapped into the chip's own coordinates, so its left edge is the
        // left padding, and the chip's width less its right edge is the right padding.
        const QRectF in = content->mapRectToItem(chip, QRectF(0, 0, content->width(), content->height()));
        EXPECT_NEAR(in.left(), 6, 0.5) << key;
        EXPECT_NEAR(chip->width() - in.right(), 6, 0.5) << key;
    }

    // Without a chosen date the picker starts a week ahead.
    const auto openPicker = [&] {
        press(screen, "expiry-date");
        EXPECT_TRUE(waitUntil([&] { return visibleItem(screen, "date-ok") != nullptr; }));
        screen.grab();
    };
    // Draws first, because days of a month just switched to get their places when the scene is
    // drawn. It looks for the visible item, as closed dialogs keep theirs.
    const auto tap = [&](const char* key) {
        screen.grab();
        screen.click(visibleItem(screen, QString::fromLatin1(key)));
    };
    const auto pickerMonth = [&] { return textOf(visibleItem(screen, "date-month")); };
    const auto pickerChosen = [&] { return textOf(visibleItem(screen, "date-chosen")); };
    openPicker();
    EXPECT_EQ(pickerMonth(), "March 2026");
    // Seven days after Sunday 15 March, in line with the 7-day chip that is chosen at the start.
    EXPECT_EQ(pickerChosen(), "Sun, Mar 22");
    screentest::checkScreen(screen, "link-date-picker", {"date-chosen", "date-month", "date-ok"});
    // March 2026 begins on a Sunday, the week's first day: its 1st sits in the first row.
    {
        QQuickItem* grid = visibleItem(screen, "date-grid");
        QQuickItem* first = visibleItem(screen, "date-day-1");
        ASSERT_TRUE(grid && first);
        // A position inside the grid of less than one cell height means the first row; an empty
        // leading week would push the 1st down by a whole row.
        EXPECT_LT(first->mapToItem(grid, QPointF(0, 0)).y(), first->height());
    }
    // Days before the first or after the last cannot be chosen.
    EXPECT_FALSE(visibleItem(screen, "date-previous")->isEnabled());
    tap("date-day-14");
    EXPECT_EQ(pickerChosen(), "Sun, Mar 22");
    tap("date-day-15");
    EXPECT_EQ(pickerChosen(), "Sun, Mar 15");
    tap("date-next");
    EXPECT_EQ(pickerMonth(), "April 2026");
    EXPECT_FALSE(visibleItem(screen, "date-next")->isEnabled());
    screen.grab();
    // 15 April is one day past the end, so the choice stays at 15 March although the grid shows
    // April. The 14th, the last day offered, is taken.
    tap("date-day-15");
    EXPECT_EQ(pickerChosen(), "Sun, Mar 15");
    tap("date-day-14");
    EXPECT_EQ(pickerChosen(), "Tue, Apr 14");

    // Cancelled, nothing changes.
    tap("date-cancel");
    ASSERT_TRUE(waitUntil([&] { return !visibleItem(screen, "date-ok"); }));
    EXPECT_EQ(flow.expiry(), LinkExpiry(7));

    // A picked day labels the chip and is where the picker opens next.
    openPicker();
    // The picker was left on April when it was cancelled. Tapping the 27th yields 27 March, which
    // shows that it opens afresh on the month of its starting day.
    tap("date-day-27");
    tap("date-ok");
    ASSERT_TRUE(waitUntil([&] { return !visibleItem(screen, "date-ok"); }));
    EXPECT_EQ(flow.expiry(), LinkExpiry::until(QDate(2026, 3, 27)));
    EXPECT_EQ(chipLabel(screen.item("expiry-date")),
              "Until " + formatShortDate(QDateTime(QDate(2026, 3, 27), QTime(0, 0))));
    EXPECT_TRUE(chosen(screen.item("expiry-date")));
    EXPECT_FALSE(chosen(screen.item("expiry-7")));
    openPicker();
    EXPECT_EQ(pickerChosen(), "Fri, Mar 27");
    tap("date-cancel");
    ASSERT_TRUE(waitUntil([&] { return !visibleItem(screen, "date-ok"); }));

    // "30 days" after a date: the date chip is no longer chosen and asks again.
    press(screen, "expiry-30");
    EXPECT_EQ(flow.expiry(), LinkExpiry(30));
    EXPECT_TRUE(chosen(screen.item("expiry-30")));
    EXPECT_FALSE(chosen(screen.item("expiry-date")));
    EXPECT_EQ(chipLabel(screen.item("expiry-date")), "Pick a date");
}

TEST_F(LinkFlowScreens, ProgressCancelFailureRetryAndBack) {
    run(links->markAskedName());
    test::ScriptedFile held("big.mov", "later", false);
    LinkCreateFlow flow(held.files(), *links, &host);
    Screen screen;
    ASSERT_TRUE(loadFlow(screen, flow));
    waitForPage(screen, "link-form");
    screen.item("link-note")->setProperty("text", "The film");
    press(screen, "link-create");
    waitForPage(screen, "link-progress");
    // The page is shown from the moment the creation starts, so the title is waited for before the
    // other texts are read.
    ASSERT_TRUE(waitUntil([&] { return textOf(screen.item("link-progress-title")) == "Uploading"; }));
    EXPECT_EQ(textOf(screen.item("link-progress-files")), "big.mov");
    // "later" has 5 bytes, and none is sent while the file is held.
    EXPECT_EQ(textOf(screen.item("link-progress-bytes")), "0 B of 5 B");
    EXPECT_EQ(screen.item("link-progress-bytes")->property("font").value<QFont>().family(), "Outfit Tabular");
    screentest::checkScreen(
        screen, "link-progress",
        {"link-progress-title", "link-progress-files", "link-progress-bytes", "link-cancel"});

    // Cancel: the form again, its description kept. (The upload notices the cancel once the file's
    // read in progress returns.)
    press(screen, "link-cancel");
    held.release();
    waitForPage(screen, "link-form");
    EXPECT_EQ(textOf(screen.item("link-note")), "The film");
    // A button that stayed busy after the cancel would leave the user on a form that cannot be
    // sent again.
    EXPECT_FALSE(screen.item("link-create")->property("busy").toBool());

    // The service refuses the creation: the failed page with the sentence.
    test::ScriptedFile file("a.txt", "hello there");
    LinkCreateFlow failing(file.files(), *links, &host);
    ASSERT_TRUE(loadFlow(screen, failing));
    waitForPage(screen, "link-form");
    web->forceResponse(sharesPath(), bare(500));
    press(screen, "link-create");
    waitForPage(screen, "link-failed");
    EXPECT_EQ(textOf(screen.item("link-failed-title")), "The link was not created");
    EXPECT_EQ(textOf(screen.item("link-failed-error")), *failing.upload()->error());
    // The comparison above would also pass if both texts were empty, hence this separate check.
    EXPECT_FALSE(textOf(screen.item("link-failed-error")).isEmpty());
    screentest::checkScreen(screen, "link-failed", {"link-failed-title", "link-failed-error", "link-retry"});

    // Back: the form, and the upload is off the links list.
    const auto failed = failing.upload();
    press(screen, "link-back");
    waitForPage(screen, "link-form");
    for (const auto& u : links->uploads())
        EXPECT_NE(u, failed);

    // Failing again, "Retry" makes the link in place.
    web->forceResponse(sharesPath(), bare(500));
    press(screen, "link-create");
    waitForPage(screen, "link-failed");
    const auto upload = failing.upload();
    press(screen, "link-retry");
    waitForPage(screen, "link-result");
    EXPECT_EQ(failing.upload(), upload);
    // This flow's creation was refused twice and the upload before it was cancelled, so the
    // retried one is the single share the relay may hold.
    EXPECT_EQ(stored->shares(group).size(), 1u);
}

TEST_F(LinkFlowScreens, TheResultPageOnTheMac) {
    run(links->markAskedName());
    int opened = 0;
    host.setOpenLinks([&] { ++opened; });
    test::ScriptedFile file("notes.txt", "hello there");
    LinkCreateFlow flow(file.files(), *links, &host);
    Screen screen;
    ASSERT_TRUE(loadFlow(screen, flow));
    waitForPage(screen, "link-form");
    press(screen, "expiry-30");
    press(screen, "link-create");
    waitForPage(screen, "link-result");
    const Share share = *flow.upload()->share();
    EXPECT_EQ(textOf(screen.item("link-url")), share.url);
    // Selected by hand, the address is plain text.
    QQuickItem* urlText = screen.item("link-url-text");
    // Selecting the whole text gives what a user would copy by hand. It must equal the address
    // exactly, without markup or characters that were added to let the line wrap.
    QMetaObject::invokeMethod(urlText, "selectAll");
    EXPECT_EQ(urlText->property("selectedText").toString(), share.url);
    // "hello there" is 11 bytes long.
    EXPECT_EQ(textOf(screen.item("link-result-size")), "1 file, 11 B");
    EXPECT_EQ(textOf(screen.item("link-expiry")), linkExpiryLine(share.expires));
    // No share sheet on the Mac: "Email it" fills the row.
    EXPECT_FALSE(shown(screen.find("link-share")));
    EXPECT_EQ(screen.item("link-email")->width(), screen.item("link-copy")->width());
    screentest::checkScreen(screen, "link-result",
                            {"link-result-title", "link-result-size", "link-url", "link-copy", "link-email",
                             "link-expiry", "link-open-links"});

    press(screen, "link-copy");
    ASSERT_TRUE(waitUntil([&] { return notices.size() == 1; }));
    EXPECT_EQ(platform->copied, QStringList{share.url});
    press(screen, "link-open-links");
    EXPECT_EQ(opened, 1);
    press(screen, "link-email");
    EXPECT_TRUE(waitUntil([&] { return shown(screen.find("email-send")); }));

    // Where the host offers a share sheet, the two buttons share the row.
    host.setCanShare(true);
    ASSERT_TRUE(waitUntil([&] { return shown(screen.find("link-share")); }));
    EXPECT_EQ(screen.item("link-share")->width(), screen.item("link-email")->width());
    EXPECT_LT(screen.item("link-email")->width(), screen.item("link-copy")->width() / 2 + 1);
}

TEST_F(LinkFlowScreens, ASelectionThatCannotMakeALinkDisablesCreate) {
    run(links->markAskedName());
    // No files at all, the simplest selection the flow has to refuse.
    LinkCreateFlow flow({}, *links, &host);
    Screen screen;
    ASSERT_TRUE(loadFlow(screen, flow));
    waitForPage(screen, "link-form");
    ASSERT_TRUE(shown(screen.find("link-problem")));
    EXPECT_EQ(textOf(screen.item("bannerMessage")), flow.problemText());
    // The button reports through its own property that it cannot be used. It is pressed
    // nevertheless, to show that the press starts no upload.
    EXPECT_FALSE(screen.item("link-create")->property("enabledNow").toBool());
    press(screen, "link-create");
    test::drainEvents();
    EXPECT_FALSE(flow.busy());
    EXPECT_TRUE(links->uploads().empty());
}

TEST(LinkUploadCardTest, ARunningUploadShowsACloudOutline) {
    Screen screen;
    // The card is fed a plain object with the properties it reads, so neither a controller nor a
    // relay is needed. The round brackets make QML read the braces as an object; without them they
    // would be taken as a block of statements.
    ASSERT_TRUE(screen.load(R"(
import QtQuick
import Zuvo.Links
Item {
    LinkUploadCard {
        width: 340
        upload: ({id: "u", failed: false, title: "a.txt", status: "Uploading", error: "", progress: 0.5,
                  progressText: "1 KB of 2 KB"})
    }
}
)",
                            {}, Theme::phone));
    const QImage picture =
        screentest::checkScreen(screen, "link-upload-card", {"uploadTitle", "uploadBytes"});
    auto* icon = screen.item("uploadIcon");
    ASSERT_TRUE(icon);
    const QRect box = Screen::boxOf(icon);
    const QColor cyan("#00D8FF");
    // The outline is drawn in cyan; inside it, left of the arrow, the card shows through.
    EXPECT_TRUE(screentest::holds(picture, box, cyan, 40));
    // A patch of 2 by 2 pixels, 3 to the right and 12 down from the icon's corner. A filled cloud
    // would be cyan there too, so its absence tells an outline from a solid shape.
    EXPECT_FALSE(screentest::holds(picture, QRect(box.x() + 3, box.y() + 12, 2, 2), cyan, 80));
}

TEST(LinkUploadCardTest, AFailedUploadWithoutASentenceKeepsAnEmptyLineAboveRetry) {
    // Both an empty error and a real sentence must leave a line of text height, so that "Retry"
    // starts below it in either case and does not slide up into the row above.
    for (const QString& error : {QString(), QStringLiteral("The zuvo server had a problem. Try again.")}) {
        Screen screen;
        // The error is set on the root object and reaches the card's upload object through
        // `parent.error`, so the same scene serves both runs.
        auto* root = screen.load(R"(
import QtQuick
import Zuvo.Links
Item {
    property string error
    LinkUploadCard {
        width: 340
        upload: ({failed: true, title: "a.txt", status: "Upload stopped", error: parent.error,
                  progress: 0, progressText: ""})
    }
}
)",
                                 {{"error", error}}, Theme::phone);
        ASSERT_TRUE(root);
        auto* line = screen.item("uploadError");
        auto* retry = screen.item("uploadRetry");
        EXPECT_GT(line->height(), 8);
        EXPECT_GE(Screen::boxOf(retry).top(), Screen::boxOf(line).bottom());
        // A stopped upload shows no bar, and its close button is named "Dismiss", since nothing is
        // left running that could be cancelled.
        EXPECT_FALSE(screen.item("uploadBar")->isVisible());
        EXPECT_EQ(screen.item("uploadClose")->property("tooltip").toString(), "Dismiss");
    }
}

} // namespace
} // namespace zuvo
