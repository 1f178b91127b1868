// The links controller over a started application controller and the in-process relay's share
// endpoints: listings and their races with group changes and uploads, uploads with their phases,
// retry and cancel, deleting and e-mailing links, and the link settings.

#include "zuvo/app/links.h"

#include <QDir>

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "tools/relay/relay_share.h"
#include "tools/relay/relay_web.h"
#include "zuvo/app/controller.h"
#include "zuvo/test/app_environment.h"
#include "zuvo/test/links_support.h"
#include "zuvo/test/text_printer.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using relay::RelayServer;
using relay::RelayShares;
using relay::RelayWeb;
using relay::WebResponse;
using test::FakeLinkPlatform;
using test::run;
using test::ScriptedFile;
using test::waitUntil;

const QByteArray kLinksSecret = QByteArray(32, '\x3c');

struct LinksTest : ::testing::Test {
    test::TestHome home;
    RelayServer relay;
    std::unique_ptr<RelayWeb> web;
    std::unique_ptr<RelayShares> stored;
    std::shared_ptr<ZuvoEnvironment> env;
    std::unique_ptr<ZuvoController> controller;
    std::shared_ptr<FakeLinkPlatform> platform = std::make_shared<FakeLinkPlatform>();
    ManualClock clock;
    QString group = GroupKeys::derive(kLinksSecret).groupId();

    void SetUp() override {
        ASSERT_TRUE(relay.listen());
        web = std::make_unique<RelayWeb>(relay);
        stored = std::make_unique<RelayShares>(*web);
        stored->settings().mailer = [](const QStringList&, const QByteArray&) { return true; };
        env = std::make_shared<ZuvoEnvironment>(
            run(test::detectTestEnvironment(home.path(), relay.url(), QStringLiteral("desk"))));
        env->updateChecker = nullptr;
    }

    void TearDown() override {
        if (controller) run(controller->dispose());
    }

    // Starts the application controller, paired unless told otherwise, and gives its links controller
    // with loaded settings.
    LinksController& start(bool paired = true) {
        if (paired) run(env->storage->write(kGroupKey, base64Encode(kLinksSecret)));
        controller = std::make_unique<ZuvoController>(env, [](AppZuvoConfig& config) {
            config.backoffUnit = 20ms;
            // One try per request, so that a forced answer is the answer.
            config.web.shareRetryDelays = {};
        });
        run(controller->start());
        auto& links = LinksController::of(*controller);
        links.setPlatform(platform);
        links.setClock(clock.clock());
        EXPECT_TRUE(waitUntil([&] { return links.settingsLoaded(); }));
        return links;
    }

    std::vector<relay::WebLogEntry> requests(const QByteArray& method, const QString& pathPart = {}) const {
        std::vector<relay::WebLogEntry> found;
        for (const auto& e : web->requests())
            if (e.method == method && e.path.contains(pathPart)) found.push_back(e);
        return found;
    }

    QString sharesPath() const { return "/g/" + group + "/shares"; }

    // Makes a link through the controller and waits until it is done.
    Share makeLink(LinksController& links, const QString& name) {
        ScriptedFile file(name, "hello");
        auto upload = links.create(file.files(), LinkExpiry(7), {});
        EXPECT_TRUE(waitUntil([&] { return upload->phase() != LinkUploadPhase::running; }));
        EXPECT_EQ(upload->phase(), LinkUploadPhase::done) << upload->error().value_or("").toStdString();
        return upload->share().value_or(Share{});
    }

    void resetGroup() { run(controller->resetThisDevice()); }
};

// A reply with a status and no body.
WebResponse bare(int status) {
    WebResponse r;
    r.status = status;
    return r;
}

QStringList idsOf(const std::vector<Share>& shares) {
    QStringList ids;
    for (const auto& s : shares)
        ids << s.id;
    return ids;
}

TEST_F(LinksTest, OneControllerPerApplicationControllerAvailableOnlyWhenStartedAndPaired) {
    controller = std::make_unique<ZuvoController>(env);
    auto& before = LinksController::of(*controller);
    EXPECT_EQ(&LinksController::of(*controller), &before);
    EXPECT_FALSE(before.available());
    EXPECT_FALSE(before.group());
    run(controller->dispose());
    controller.reset();

    auto& links = start();
    EXPECT_TRUE(links.available());
    EXPECT_EQ(links.group(), group);
    EXPECT_EQ(links.count(), 0);
    // Nothing was stored: no name, no reply-to, never asked.
    EXPECT_EQ(links.senderName(), "");
    EXPECT_EQ(links.replyTo(), "");
    EXPECT_FALSE(links.askedName());
}

TEST_F(LinksTest, UploadsListingsAndTheirOrder) {
    auto& links = start();
    const Share first = makeLink(links, "first.txt");
    EXPECT_EQ(idsOf(links.shares()), QStringList{first.id});
    EXPECT_TRUE(links.uploads().empty());

    // A second link holds on its file's bytes after the service created it.
    ScriptedFile held("second.txt", "later", false);
    auto upload = links.create(held.files(), LinkExpiry(1), "  for Ana  ");
    EXPECT_EQ(upload->note(), "for Ana");
    EXPECT_EQ(upload->names(), QStringList{"second.txt"});
    EXPECT_EQ(links.uploads().front(), upload);
    EXPECT_EQ(links.count(), 2);
    ASSERT_TRUE(waitUntil([&] { return stored->shares(group).size() == 2; }));

    // The listing shows the link being made through its upload only.
    run(links.refresh());
    EXPECT_EQ(idsOf(links.shares()), QStringList{first.id});
    EXPECT_FALSE(links.error());
    ASSERT_TRUE(links.lastRefreshed());
    EXPECT_EQ(links.count(), 2);

    // Once done it stands first.
    held.release();
    ASSERT_TRUE(waitUntil([&] { return upload->phase() == LinkUploadPhase::done; }));
    ASSERT_TRUE(upload->share());
    EXPECT_EQ(upload->share()->note, "for Ana");
    EXPECT_EQ(idsOf(links.shares()), QStringList({upload->share()->id, first.id}));
    EXPECT_TRUE(links.uploads().empty());
    EXPECT_EQ(links.count(), 2);
}

TEST_F(LinksTest, RefreshIsSingleFlightAndStaleAfterSixtySeconds) {
    auto& links = start();
    const auto lists = [&] { return requests("GET", "/shares").size(); };

    auto a = links.refresh();
    auto b = links.refresh();
    EXPECT_TRUE(links.refreshing());
    run(std::move(a));
    run(std::move(b));
    EXPECT_EQ(lists(), 1u);
    EXPECT_FALSE(links.refreshing());

    run(links.refreshIfStale());
    clock.advance(59s);
    run(links.refreshIfStale());
    EXPECT_EQ(lists(), 1u);
    clock.advance(1s);
    run(links.refreshIfStale());
    EXPECT_EQ(lists(), 2u);

    // After a failed listing it always lists again; the sentence is the one for listings.
    web->forceResponse(sharesPath(), bare(503));
    run(links.refresh());
    EXPECT_EQ(links.error(), "The zuvo server had a problem. Try again.");
    run(links.refreshIfStale());
    EXPECT_EQ(lists(), 4u);
    EXPECT_FALSE(links.error());
}

TEST_F(LinksTest, AGroupChangeCancelsRunningUploadsAndEmptiesTheLists) {
    auto& links = start();
    const Share first = makeLink(links, "kept.txt");
    // The chunk's answer comes late, so the upload is mid-way when the group goes.
    web->delayAnswers("PUT", 10s);
    ScriptedFile file("running.txt", "bytes");
    auto upload = links.create(file.files(), LinkExpiry(7), {});
    ASSERT_TRUE(waitUntil([&] { return web->openRequests("PUT") > 0; }));
    const QString runningId = upload->upload()->id();
    EXPECT_EQ(links.count(), 2);

    resetGroup();
    ASSERT_TRUE(waitUntil([&] { return !links.group(); }));
    EXPECT_TRUE(links.uploads().empty());
    EXPECT_TRUE(links.shares().empty());
    EXPECT_FALSE(links.lastRefreshed());
    EXPECT_FALSE(links.available());
    ASSERT_TRUE(waitUntil([&] { return upload->phase() == LinkUploadPhase::cancelled; }));
    // The share upload took back what it had sent; the earlier link stays on the service.
    ASSERT_TRUE(waitUntil([&] { return !requests("DELETE", runningId).empty(); }));
    EXPECT_EQ(stored->shares(group).size(), 1u);
    EXPECT_EQ(stored->shares(group).front().id, first.id);
    EXPECT_EQ(links.count(), 0);

    // Without a group nothing is listed or made.
    run(links.refresh());
    EXPECT_TRUE(links.shares().empty());
    EXPECT_FALSE(links.error());
    auto orphan = links.create(file.files(), LinkExpiry(7), {});
    EXPECT_EQ(orphan->phase(), LinkUploadPhase::failed);
    EXPECT_EQ(orphan->error(), "Pair a device first.");
}

TEST_F(LinksTest, AListingThatEndsAfterTheGroupChangedIsDropped) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing listing" : "good listing");
        auto& links = start();
        makeLink(links, "a.txt");
        if (fails) web->forceResponse(sharesPath(), bare(503));
        // The answer leaves well after the group is gone; the test checks that order itself.
        web->delayAnswers("GET", 3s);
        auto listing = links.refresh();
        ASSERT_TRUE(waitUntil([&] { return web->openRequests("GET") == 1; }));
        resetGroup();
        ASSERT_TRUE(waitUntil([&] { return !links.group(); }));
        ASSERT_TRUE(links.refreshing()) << "the listing ended before the group changed";
        run(std::move(listing), 20s);
        EXPECT_FALSE(links.refreshing());
        EXPECT_TRUE(links.shares().empty());
        EXPECT_FALSE(links.error());
        EXPECT_FALSE(links.lastRefreshed());

        web->delayAnswers("GET", 0ms);
        run(controller->dispose());
        controller.reset();
        run(env->storage->write(kGroupKey, std::nullopt));
    }
}

TEST_F(LinksTest, FailedUploadsRetryCancelAndDismiss) {
    auto& links = start();
    // Nothing is sent for a selection the service would refuse.
    auto none = links.create({}, LinkExpiry(7), {});
    EXPECT_EQ(none->phase(), LinkUploadPhase::failed);
    EXPECT_EQ(none->error(), "Choose at least one file.");
    EXPECT_EQ(none->progress(), (ShareProgress{0, 0, ShareUploadState::creating}));
    // A day that is over: the share client refuses the lifetime.
    ScriptedFile late("late.txt", "x");
    auto expired = links.create(late.files(), LinkExpiry::until(QDate(2000, 1, 1)), {});
    EXPECT_EQ(expired->error(), "Something went wrong. Try again.");
    EXPECT_TRUE(requests("POST").empty());

    // Dismissing and cancelling a failed upload both remove it; retry lists it again.
    EXPECT_EQ(links.uploads().size(), 2u);
    links.cancel(none);
    links.dismiss(expired);
    EXPECT_TRUE(links.uploads().empty());

    // The file cannot be read after the share was created, and the service cannot delete it then: the
    // share stays there, and a listing shows it.
    ScriptedFile flaky("flaky.txt", "data");
    flaky.state->fail = true;
    web->forceResponse(sharesPath() + "/", bare(503), 1);
    auto upload = links.create(flaky.files(), LinkExpiry(7), {});
    ASSERT_TRUE(waitUntil([&] { return upload->phase() == LinkUploadPhase::failed; }));
    EXPECT_EQ(upload->error(), "zuvo could not read one of the files.");
    const QString oldId = upload->upload()->id();
    ASSERT_EQ(requests("DELETE", oldId).size(), 1u);
    run(links.refresh());
    EXPECT_EQ(idsOf(links.shares()), QStringList{oldId});
    EXPECT_EQ(links.count(), 1); // a failed upload is not counted

    links.dismiss(upload);
    EXPECT_TRUE(links.uploads().empty());
    flaky.state->fail = false;
    links.retry(upload);
    EXPECT_EQ(links.uploads().front(), upload);
    EXPECT_EQ(upload->phase(), LinkUploadPhase::running);
    EXPECT_FALSE(upload->error());
    ASSERT_TRUE(waitUntil([&] { return upload->phase() == LinkUploadPhase::done; }));
    // The new attempt ran under a new identifier; the old share left the service and the list.
    EXPECT_NE(upload->share()->id, oldId);
    ASSERT_TRUE(waitUntil([&] { return requests("DELETE", oldId).size() == 2u; }));
    EXPECT_FALSE(stored->share(group, oldId));
    // The relay logs the request before its answer reaches the controller, which forgets the share then.
    ASSERT_TRUE(waitUntil([&] { return !idsOf(links.shares()).contains(oldId); }));
    EXPECT_EQ(idsOf(links.shares()), QStringList{upload->share()->id});
    // Retrying or dismissing what is not failed does nothing.
    links.retry(upload);
    EXPECT_EQ(upload->phase(), LinkUploadPhase::done);

    // Cancelling a running upload ends it cancelled and removes it.
    ScriptedFile held("held.txt", "x", false);
    auto running = links.create(held.files(), LinkExpiry(7), {});
    links.dismiss(running);
    EXPECT_EQ(links.uploads().front(), running);
    links.cancel(running);
    ASSERT_TRUE(waitUntil([&] { return running->phase() == LinkUploadPhase::cancelled; }));
    EXPECT_TRUE(links.uploads().empty());
    held.release();
}

TEST_F(LinksTest, DeletingAndEmailingLinks) {
    auto& links = start();
    const Share kept = makeLink(links, "kept.txt");
    const Share doomed = makeLink(links, "doomed.txt");
    const Share vanished = makeLink(links, "vanished.txt");

    EXPECT_EQ(run(links.deleteShare(doomed)), std::nullopt);
    EXPECT_EQ(idsOf(links.shares()), QStringList({vanished.id, kept.id}));
    // Already gone on the service: still no failure, and gone from the list.
    EXPECT_EQ(run(links.deleteShare(doomed)), std::nullopt);
    web->forceResponse(sharesPath() + "/" + kept.id, bare(503));
    EXPECT_EQ(run(links.deleteShare(kept)), "The zuvo server had a problem. Try again.");
    EXPECT_EQ(links.shares().size(), 2u);

    const QStringList two{"ana@example.com", "bo@example.org"};
    EXPECT_EQ(run(links.email(kept, two)), LinkEmailResult(LinkEmailSent{2, 2}));
    EXPECT_EQ(stored->emails(group), std::vector<int>{2});
    EXPECT_EQ(run(links.email(kept, {})), LinkEmailResult(LinkEmailFailed{"Enter 1 to 10 email addresses."}));
    web->forceResponse(sharesPath() + "/" + kept.id, bare(503));
    EXPECT_EQ(run(links.email(kept, two)), LinkEmailResult(LinkEmailUseMailApp{}));
    const auto mailer = std::exchange(stored->settings().mailer, nullptr);
    EXPECT_EQ(run(links.email(kept, two)), LinkEmailResult(LinkEmailUseMailApp{}));
    stored->settings().mailer = mailer;
    web->forceResponse(sharesPath() + "/" + kept.id, WebResponse::code(429, "rate_limited"));
    EXPECT_EQ(run(links.email(kept, two)),
              LinkEmailResult(LinkEmailFailed{
                  "zuvo has emailed as many links as it can today. Copy the link and send it yourself."}));

    // The service no longer has it: it leaves the list with the gone sentence.
    run(controller->node().shares()->deleteShare(vanished.id));
    EXPECT_EQ(run(links.email(vanished, two)),
              LinkEmailResult(LinkEmailFailed{"That link is gone. It expired or was deleted."}));
    EXPECT_EQ(idsOf(links.shares()), QStringList{kept.id});

    EXPECT_FALSE(links.isExpired(kept));
    clock.set(kept.expires.toMSecsSinceEpoch());
    EXPECT_TRUE(links.isExpired(kept));

    // The mail application gets the prepared message; the sender is the share's when none is set.
    EXPECT_TRUE(run(links.openMailApp(kept, {"c+d@example.com"})));
    ASSERT_EQ(platform->mailed.size(), 1);
    EXPECT_TRUE(
        platform->mailed[0].startsWith("mailto:c%2Bd@example.com?subject=A%20file%20was%20shared%20with%20you"
                                       "&body=Download%20the%20files%3A%0A"));
    run(links.setSenderName("Ana"));
    platform->mailOpens = false;
    EXPECT_FALSE(run(links.openMailApp(kept, {"c@example.com"})));
    EXPECT_TRUE(platform->mailed[1].contains("subject=Ana%20sent%20you%20a%20file"));
    EXPECT_FALSE(run(links.shareSheet(kept)));
    ASSERT_EQ(platform->sheets.size(), 1u);
    EXPECT_EQ(platform->sheets[0], std::make_pair(kept.url, QString("Ana sent you a file")));
    run(links.copy(kept));
    EXPECT_EQ(platform->copied, QStringList{kept.url});

    // Without a group.
    resetGroup();
    ASSERT_TRUE(waitUntil([&] { return !links.group(); }));
    EXPECT_EQ(run(links.deleteShare(kept)), "Pair a device first.");
    EXPECT_EQ(run(links.email(kept, two)), LinkEmailResult(LinkEmailFailed{"Pair a device first."}));
}

TEST(SenderName, CleanedCutAndNeverSplittingACharacter) {
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // two UTF-16 units
    const struct {
        QString name;
        QString stored;
    } cases[] = {
        {"  Ana  ", "Ana"},
        {"Ana\nBo\tCy\u2028Di\u202eEd\u2067Fi\u0085Gu\x7f", "Ana Bo Cy Di Ed Fi Gu"},
        {QString(35, 'a') + "\n" + QString(35, 'b'), QString(35, 'a') + " " + QString(24, 'b')},
        {QString(59, 'a') + emoji + "z", QString(59, 'a')},
        {QString(58, 'a') + emoji + "z", QString(58, 'a') + emoji},
        {QString(58, 'a') + " " + emoji, QString(58, 'a')},
        {"\n\t ", ""},
    };
    for (const auto& c : cases) {
        const QString cleaned = cleanSenderName(c.name);
        EXPECT_EQ(cleaned, c.stored) << c.name.toStdString();
    }
}

TEST_F(LinksTest, SettingsAreStoredAndReadBack) {
    const auto storedName = [&] { return run(env->storage->readApp("links.name")); };
    const auto storedReplyTo = [&] { return run(env->storage->readApp("links.replyTo")); };
    auto& links = start();
    QObject context;
    int told = 0;
    QObject::connect(&links, &LinksController::changed, &context, [&] { ++told; });

    run(links.setSenderName(QString(10, 'x') + "\n" + QString(59, 'y'))); // 70 characters
    EXPECT_EQ(links.senderName(), QString(10, 'x') + " " + QString(49, 'y'));
    EXPECT_EQ(links.senderName().size(), 60);
    EXPECT_EQ(storedName(), Json(links.senderName().toStdString()));
    const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\x89");
    run(links.setSenderName(QString(59, 'n') + emoji));
    EXPECT_EQ(links.senderName(), QString(59, 'n'));
    EXPECT_EQ(storedName(), Json(std::string(59, 'n')));
    run(links.setSenderName("  "));
    EXPECT_EQ(links.senderName(), "");
    EXPECT_TRUE(storedName().is_null());

    EXPECT_TRUE(run(links.setReplyTo(" me@example.com ")));
    EXPECT_EQ(links.replyTo(), "me@example.com");
    EXPECT_FALSE(run(links.setReplyTo("not an address")));
    EXPECT_EQ(links.replyTo(), "me@example.com");
    EXPECT_EQ(storedReplyTo(), Json("me@example.com"));
    EXPECT_TRUE(run(links.setReplyTo("")));
    EXPECT_EQ(links.replyTo(), "");
    EXPECT_TRUE(storedReplyTo().is_null());

    EXPECT_FALSE(links.askedName());
    run(links.markAskedName());
    EXPECT_TRUE(links.askedName());
    const int afterFirst = told;
    run(links.markAskedName());
    EXPECT_EQ(told, afterFirst);
    EXPECT_TRUE(run(controller->flag("askedLinkName")));
    EXPECT_GE(told, 6);

    // A new application controller reads them at construction; a value of another type reads as "".
    run(links.setSenderName("Ana"));
    run(env->storage->writeApp("links.replyTo", Json(42)));
    run(controller->dispose());
    controller = std::make_unique<ZuvoController>(env);
    auto& again = LinksController::of(*controller);
    EXPECT_TRUE(again.askedName()); // until the settings are known
    ASSERT_TRUE(waitUntil([&] { return again.settingsLoaded(); }));
    EXPECT_EQ(again.senderName(), "Ana");
    EXPECT_EQ(again.replyTo(), "");
    EXPECT_TRUE(again.askedName());
}

} // namespace
} // namespace zuvo
