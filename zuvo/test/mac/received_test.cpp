// Received batches on the Mac: grouping per transfer on a clock the test moves, the notification and
// the popup request a batch becomes, the popup's content, the saved-elsewhere notice, and what the
// popup's Open and Show buttons do.

#include "zuvo/ui/mac/received_batch.h"
#include "zuvo/ui/mac/received_popup.h"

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

// The name is the target's text after its last "/", so "/dl/a.txt" gives "a.txt"; a target without
// "/" is kept whole, since lastIndexOf then gives -1 and mid starts at 0. The location is the
// fixed text "Downloads/zuvo" whatever the target is, which is why the expected sentences name
// that place even for files in a temporary folder.
ReceivedItem fileItem(const QString& id, const QString& target, const QString& from = "P",
                      std::int64_t size = 1) {
    ReceivedItem i;
    i.id = id;
    i.name = target.mid(target.lastIndexOf('/') + 1);
    i.from = from;
    i.size = size;
    i.target = target;
    i.location = "Downloads/zuvo";
    return i;
}

// Builds on fileItem and must run it first, because the location is made from the name it sets:
// "/dl/Trip" gives "Downloads/zuvo/Trip". The size stays at fileItem's default of 1; `files` is
// the count the titles show.
ReceivedItem folderItem(const QString& id, const QString& target, std::int64_t files) {
    ReceivedItem i = fileItem(id, target);
    i.mime = ReceivedItem::kFolderMime;
    i.files = files;
    i.location = "Downloads/zuvo/" + i.name;
    return i;
}

QStringList idsOf(const std::vector<ReceivedItem>& items) {
    QStringList ids;
    for (const auto& i : items)
        ids << i.id;
    return ids;
}

// A batcher on a hand-moved clock that logs each report as (ms since construction, key, item ids).
// Member order matters: `start` reads `timers`, so it must come after it, and `batcher` is
// destroyed before the `timers` and `seen` that it and its callback use.
struct Batches {
    std::vector<std::tuple<std::int64_t, QString, QStringList>> seen;
    ManualTimers timers;
    std::unique_ptr<ReceivedBatcher> batcher;
    std::int64_t start = timers.now();

    Batches() {
        // The deleter does nothing because `timers` is a member; an ordinary shared_ptr would
        // delete it a second time.
        auto source = std::shared_ptr<TimerSource>(&timers, [](TimerSource*) {});
        batcher = std::make_unique<ReceivedBatcher>(
            [this](const QString& key, const std::vector<ReceivedItem>& items) {
                seen.emplace_back(timers.now() - start, key, idsOf(items));
            },
            source, 150ms);
    }
    void add(const QString& id) { batcher->add(fileItem(id, "/dl/" + id)); }
};

// The last three cases are the edges: without a slash the whole id is the key, and a leading slash
// or an empty id gives an empty key.
TEST(ReceivedBatches, TransferOfIsTheTextBeforeTheFirstSlash) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"t1/0", "t1"}, {"t1/a/b/3", "t1"}, {"solo", "solo"}, {"/0", ""}, {"", ""}};
    for (const auto& [id, expected] : cases)
        EXPECT_EQ(transferOf(fileItem(id, "/dl/x")), expected) << id.toStdString();
}

TEST(ReceivedBatches, ABatchEndsOneDelayAfterItsTransfersLastItem) {
    Batches b;
    // Three items 100 ms apart: one batch, 150 ms after the third.
    b.add("t1/0");
    b.timers.advance(100ms);
    b.add("t1/1");
    b.timers.advance(100ms);
    b.add("t1/2");
    // The clock now stands at 349 ms. Had the first item's wait not been restarted by the later
    // ones, it would have ended at 150 ms and `seen` would not be empty.
    b.timers.advance(149ms);
    EXPECT_TRUE(b.seen.empty());
    b.timers.advance(1ms);
    ASSERT_EQ(b.seen.size(), 1u);
    // The last item came at 200 ms, and 200 + 150 = 350.
    EXPECT_EQ(b.seen[0],
              std::make_tuple(std::int64_t(350), QString("t1"), QStringList({"t1/0", "t1/1", "t1/2"})));

    // A fourth item 200 ms after the third starts a second batch of the same transfer.
    b.timers.advance(50ms);
    // Added at 350 + 50 = 400 ms, so its batch is due at 550 ms. It holds only the new item,
    // because reporting a batch empties it.
    b.add("t1/3");
    b.timers.advance(150ms);
    ASSERT_EQ(b.seen.size(), 2u);
    EXPECT_EQ(b.seen[1], std::make_tuple(std::int64_t(550), QString("t1"), QStringList({"t1/3"})));
}

TEST(ReceivedBatches, TransfersAreBatchedApartAndDisposeReportsNothing) {
    Batches b;
    // Identifiers sharing the text before the first "/" share a batch; "solo" is its own key.
    b.add("x/a/1");
    b.add("y/0");
    b.add("x/b/2");
    b.add("solo");
    // Nothing moved the clock between the four additions, so they share one due time. "x/b/2"
    // restarted the wait of "x" after "y" had begun its own, which puts "y" ahead of "x"; "solo"
    // began last.
    b.timers.advance(150ms);
    // Each transfer is reported on its own, in the order their waits end.
    ASSERT_EQ(b.seen.size(), 3u);
    EXPECT_EQ(std::get<1>(b.seen[0]), "y");
    EXPECT_EQ(std::get<1>(b.seen[1]), "x");
    EXPECT_EQ(std::get<2>(b.seen[1]), QStringList({"x/a/1", "x/b/2"}));
    EXPECT_EQ(std::get<1>(b.seen[2]), "solo");

    // "z/0" is still waiting when the batcher is disposed. A second is far beyond its 150 ms, so
    // an unchanged count shows the batch was dropped, and no timer may be left behind either.
    b.add("z/0");
    b.batcher->dispose();
    b.timers.advance(1s);
    EXPECT_EQ(b.seen.size(), 3u);
    EXPECT_EQ(b.timers.pending(), 0u);
}

TEST(ReceivedPopup, TitlesSubtitlesAndSentences) {
    const auto a = fileItem("t/0", "/dl/a.txt", "P", 1500);
    const auto b = fileItem("t/1", "/dl/b.txt", "P", 500);
    // A folder counts as the files inside it, so this one item reads "Trip, 3 files" rather than
    // "1 file".
    const auto trip = folderItem("t/2", "/dl/Trip", 3);
    using Items = std::vector<ReceivedItem>;
    EXPECT_EQ(receivedTitle(Items{a, b}), "Received 2 files from P");
    EXPECT_EQ(receivedTitle(Items{}), "");
    EXPECT_EQ(receivedPopupTitle(Items{a, b}), "2 files");
    EXPECT_EQ(receivedPopupTitle(Items{trip}), "Trip, 3 files");
    // The sizes are added up, 1500 + 500 = 2000 bytes, before they are put into words. The escaped
    // bytes are the UTF-8 form of the middle dot, hence fromUtf8.
    EXPECT_EQ(receivedPopupSubtitle(Items{a, b}), QString::fromUtf8("From P \xc2\xb7 2 KB"));
    EXPECT_EQ(receivedPopupSubtitle(Items{}), "");
    // Several items open the folder that holds the first one; a single item opens itself.
    EXPECT_EQ(receivedOpenTarget(Items{a, b}), "/dl");
    EXPECT_EQ(receivedOpenTarget(Items{trip}), "/dl/Trip");
    // The folder item's own location ends in "/Trip", yet the place named is the folder above it.
    // The sentence for a missing single folder below follows the same rule.
    EXPECT_EQ(receivedPlace(Items{trip, a}), "Downloads/zuvo");
    EXPECT_EQ(receivedMissingSentence(Items{a}), "That file is no longer in Downloads/zuvo.");
    EXPECT_EQ(receivedMissingSentence(Items{trip}), "That folder is no longer in Downloads/zuvo.");
    EXPECT_EQ(receivedMissingSentence(Items{trip, a}), "Those files are no longer in Downloads/zuvo.");
    EXPECT_EQ(noAppOpensSentence("a.txt"), "No app on this Mac can open a.txt.");
}

TEST(ReceivedPopup, FolderPreviewsComeFromTheFirst200VisibleFilesInCaseBlindOrder) {
    test::TestHome home;
    const QString folder = home.path() + "/Trip";
    // Listed first, name by name: ".h" (hidden, 5 files), then "Z" (200 files), then "a" (95 files).
    // Lower-cased, "a/..." would sort before "z/...", but the listing stops after the 200 of "Z".
    for (int i = 0; i < 5; ++i)
        writeFile(folder + QString::asprintf("/.h/%d.txt", i));
    // Capital and small initials alternate, so only a case-blind order gives f000, F001, f002 and
    // so on; a case-sensitive one would put the capitals first.
    for (int i = 0; i < 200; ++i)
        writeFile(folder + QString::asprintf(i % 2 ? "/Z/F%03d.txt" : "/Z/f%03d.txt", i));
    for (int i = 0; i < 95; ++i)
        writeFile(folder + QString::asprintf("/a/%03d.txt", i));
    const auto trip = folderItem("t/0", folder, 300);
    QStringList expected;
    // Twelve is the most previews a batch gets, however many files were listed.
    for (int i = 0; i < 12; ++i)
        expected << folder + QString::asprintf(i % 2 ? "/Z/F%03d.txt" : "/Z/f%03d.txt", i);
    EXPECT_EQ(run(previewCandidates({trip})).join('\n').toStdString(), expected.join('\n').toStdString());

    // Plain items come first as they are; a folder that cannot be listed adds nothing.
    const auto plain = fileItem("t/1", "/nowhere/one.jpg");
    const auto gone = folderItem("t/2", home.path() + "/gone", 2);
    // "/nowhere/one.jpg" does not exist and is still passed on, so plain items are not checked on
    // disk here. It takes one of the twelve places and the folder fills the other eleven, starting
    // again from its first file.
    const auto previews = run(previewCandidates({plain, gone, trip}));
    ASSERT_EQ(previews.size(), 12);
    EXPECT_EQ(previews[0], "/nowhere/one.jpg");
    EXPECT_EQ(previews[1], expected[0]);
}

TEST_F(MacTest, ABatchBecomesOneNotificationAndWhileHiddenOnePopup) {
    ManualTimers timers;
    auto a = app("Alpha");
    // The shell takes its batch delay from the test's clock, so real time passing during the event
    // loop cannot end a batch early. The empty deleter leaves the stack object to its scope.
    auto s = shell(*a, {}, MacTiming{.timers = std::shared_ptr<TimerSource>(&timers, [](TimerSource*) {})});
    const std::vector<ReceivedItem> items = {fileItem("tx/0", "/dl/a.txt"), fileItem("tx/1", "/dl/b.txt"),
                                             fileItem("tx/2", "/dl/c.txt")};
    for (const auto& i : items)
        a->c->received().add(i);
    // Pending events run before the clock moves, so that work queued by the additions is done and
    // the wait is counted from the right moment.
    test::drainEvents();
    timers.advance(149ms);
    test::drainEvents();
    EXPECT_EQ(s->host.count(mac_method::notify), 0);
    timers.advance(1ms);
    // Only the popup is waited for. The notification is then asserted at once, so it must have
    // been sent by the time the popup request arrives.
    ASSERT_TRUE(waitUntil([&] { return s->host.count(mac_method::showReceivedPopup) == 1; }));
    ASSERT_EQ(s->host.count(mac_method::notify), 1);
    EXPECT_EQ(s->host.callsOf(mac_method::notify)[0].arguments,
              QVariant(QVariantMap{{"id", "tx"},
                                   {"title", "Received 3 files from P"},
                                   {"body", "Click to show them in Finder."},
                                   {"paths", QVariantList{"/dl/a.txt", "/dl/b.txt", "/dl/c.txt"}}}));
    const QVariantMap popup = s->host.callsOf(mac_method::showReceivedPopup)[0].arguments.toMap();
    // The subtitle's 3 B is three items of fileItem's default size, 1. The icon is null for a
    // batch of plain files, while a single folder gives its own path.
    const QVariantMap expected{{"id", "tx"},
                               {"title", "3 files"},
                               {"subtitle", QString::fromUtf8("From P \xc2\xb7 3 B")},
                               {"paths", QVariantList{"/dl/a.txt", "/dl/b.txt", "/dl/c.txt"}},
                               {"previews", QVariantList{"/dl/a.txt", "/dl/b.txt", "/dl/c.txt"}},
                               {"icon", QVariant()},
                               {"openLabel", "Open"},
                               {"revealLabel", "Show in Finder"},
                               {"closeLabel", "Close"},
                               {"seconds", qint64(12)}};
    // QVariantMap sorts its keys, so this compares which keys are present and says nothing about
    // their order.
    EXPECT_EQ(popup.keys(), expected.keys());
    // As the batch's map is built: its keys in their own order (not sorted).
    const auto built = run(receivedPopupPayload("tx", items)).toMap();
    EXPECT_EQ(built.keys().join(' ').toStdString(),
              "id title subtitle paths previews icon openLabel revealLabel closeLabel seconds");
    for (const auto& key : expected.keys())
        EXPECT_EQ(popup[key], expected[key]) << key.toStdString();
    // QVariant equality converts between number types, so the comparison above would also accept a
    // 12 of another type. The channel type is therefore checked apart, as is the null.
    EXPECT_TRUE(isChannelInteger(popup["seconds"]));
    EXPECT_TRUE(isChannelNull(popup["icon"]));
    ASSERT_EQ(s->ui->pendingPopups().size(), 1u);

    // With the window up, a batch is notified but neither shown in a popup nor remembered.
    s->host.call(mac_method::windowShown);
    a->c->received().add(fileItem("ty/0", "/dl/d.txt"));
    test::drainEvents();
    timers.advance(150ms);
    ASSERT_TRUE(waitUntil([&] { return s->host.count(mac_method::notify) == 2; }));
    // The loop runs once more after the notification, so that a popup request sent after it would
    // be counted below.
    test::drainEvents();
    EXPECT_EQ(s->host.callsOf(mac_method::notify)[1].arguments.toMap()["body"],
              "Click to show it in Finder.");
    EXPECT_EQ(s->host.count(mac_method::showReceivedPopup), 1);
    EXPECT_EQ(s->ui->pendingPopups().size(), 1u);
}

TEST_F(MacTest, PopupStatusesAndASingleFolderBatch) {
    auto a = app("Alpha");
    auto s = shell(*a);
    const QString trip = home.path() + "/dl/Trip";
    writeFile(trip + "/x.jpg");
    const std::vector<ReceivedItem> folder = {folderItem("f", trip, 1)};

    // An empty batch stops before the host is asked. The next call does reach it, and the
    // unscripted host answers null, which is reported as "unknown".
    EXPECT_EQ(run(s->ui->maybeShowReceivedPopup("none", {})), "nothing");
    EXPECT_EQ(run(s->ui->maybeShowReceivedPopup("f", folder)), "unknown");
    const QVariantMap sent = s->host.callsOf(mac_method::showReceivedPopup).back().arguments.toMap();
    // A batch of one folder uses the folder itself as icon, and its previews come from listing the
    // disk, which is why x.jpg was really written.
    EXPECT_EQ(sent["icon"], trip);
    EXPECT_EQ(sent["title"], "Trip, 1 file");
    EXPECT_EQ(sent["previews"], QVariantList{trip + "/x.jpg"});
    s->host.answer(mac_method::showReceivedPopup, "replaced");
    EXPECT_EQ(run(s->ui->maybeShowReceivedPopup("f", folder)), "replaced");
    s->host.fail(mac_method::showReceivedPopup, "broken", "no popup");
    EXPECT_EQ(run(s->ui->maybeShowReceivedPopup("f", folder)), "error: broken: no popup");
    // The same id was shown three times, once with a failing host, and there is still a single
    // remembered entry.
    EXPECT_EQ(s->ui->pendingPopups().size(), 1u);

    // Switched off: nothing is sent or remembered.
    run(s->ui->setReceivedPopup(false));
    s->host.clearCalls();
    EXPECT_EQ(run(s->ui->maybeShowReceivedPopup("g", folder)), "off");
    EXPECT_TRUE(s->host.calls().empty());
    EXPECT_EQ(s->ui->pendingPopups().size(), 1u);
    // The stored switch is read back by the next run.
    EXPECT_EQ(run(a->env->storage->readApp("mac.receivedPopup")), Json(false));
    auto t = shell(*a);
    // The stored switch is loaded asynchronously, so reading it before the load completes could
    // give the value from before.
    ASSERT_TRUE(waitUntil([&] { return t->ui->popupSettingLoaded().isCompleted(); }));
    EXPECT_FALSE(t->ui->receivedPopup());
}

TEST_F(MacTest, TheSixthRememberedBatchPushesOutTheOldest) {
    auto a = app("Alpha");
    auto s = shell(*a);
    for (int i = 0; i < 6; ++i) {
        const QString file = home.path() + QString::asprintf("/dl/%d.txt", i);
        // The files must exist, because an item missing from disk is not handed to the host to
        // open.
        writeFile(file);
        run(s->ui->maybeShowReceivedPopup(QString::number(i), {fileItem(QString::number(i), file)}));
    }
    ASSERT_EQ(s->ui->pendingPopups().size(), 5u);
    // Ids "0" to "5" were remembered in that order and five are kept, so "0" is gone and "1" is
    // now the oldest.
    EXPECT_EQ(s->ui->pendingPopups().front().first, "1");
    s->host.clearCalls();
    s->host.call(mac_method::receivedPopupOpen, QVariantMap{{"id", "0"}});
    test::drainEvents();
    EXPECT_EQ(s->host.count(mac_method::openPath), 0);
    // A false answer would put up the "No app" notice, and the test ends by requiring that there
    // are none.
    s->host.answer(mac_method::openPath, true);
    s->host.call(mac_method::receivedPopupOpen, QVariantMap{{"id", "1"}});
    ASSERT_TRUE(waitUntil([&] { return s->host.count(mac_method::openPath) == 1; }));
    EXPECT_EQ(s->host.callsOf(mac_method::openPath)[0].arguments,
              QVariant(QVariantMap{{"path", home.path() + "/dl/1.txt"}}));
    // The entry stays for a later press.
    s->host.call(mac_method::receivedPopupReveal, QVariantMap{{"id", "1"}});
    ASSERT_TRUE(waitUntil([&] { return s->host.count(mac_method::reveal) == 1; }));
    EXPECT_TRUE(s->notices.empty());
}

TEST_F(MacTest, OpenAndRevealSayWhatWentWrongInTheWindow) {
    auto a = app("Alpha");
    auto s = shell(*a);
    const QString dir = home.path() + "/dl";
    writeFile(dir + "/a.txt");
    writeFile(dir + "/b.txt");
    const std::vector<ReceivedItem> batch = {fileItem("t/0", dir + "/a.txt"),
                                             fileItem("t/1", dir + "/b.txt")};

    // Several items open the folder that holds the first; no app for it says so.
    s->host.answer(mac_method::openPath, false);
    run(s->ui->openReceived(batch));
    EXPECT_EQ(s->host.callsOf(mac_method::openPath)[0].arguments, QVariant(QVariantMap{{"path", dir}}));
    EXPECT_EQ(s->errors(), QStringList({"No app on this Mac can open dl."}));

    // Reveal names only what is still there.
    QFile::remove(dir + "/a.txt");
    // With a.txt removed, the request carries b.txt alone and adds no sentence about the missing
    // one.
    run(s->ui->revealReceived(batch));
    EXPECT_EQ(s->host.callsOf(mac_method::reveal)[0].arguments,
              QVariant(QVariantMap{{"paths", QVariantList{dir + "/b.txt"}}}));

    // All gone: the window comes up first, then the sentence.
    QFile::remove(dir + "/b.txt");
    // The earlier "No app" notice has to go, or the waits and checks below would see it instead of
    // the new one.
    s->notices.clear();
    // Holding the answer to showWindow freezes the method between its two steps, so their order
    // can be seen. It is spawned because running it to its end here would wait on an answer that
    // only the later release gives.
    s->host.hold(mac_method::showWindow);
    spawn(s->ui->revealReceived(batch), "reveal");
    ASSERT_TRUE(waitUntil([&] { return s->host.heldCount(mac_method::showWindow) == 1; }));
    test::drainEvents();
    EXPECT_TRUE(s->notices.empty());
    s->host.release(mac_method::showWindow);
    ASSERT_TRUE(waitUntil([&] { return !s->notices.empty(); }));
    EXPECT_EQ(s->errors(), QStringList({"Those files are no longer in Downloads/zuvo."}));
    EXPECT_EQ(s->host.count(mac_method::reveal), 1);

    // A missing single item is not handed to the host to open.
    s->notices.clear();
    run(s->ui->openReceived({batch[0]}));
    // Still the one call from the start of the test, so nothing was sent for the missing file.
    EXPECT_EQ(s->host.count(mac_method::openPath), 1);
    EXPECT_EQ(s->errors(), QStringList({"That file is no longer in Downloads/zuvo."}));
}

TEST_F(MacTest, FilesThatMissedTheChosenFolderAreToldWhereTheyWent) {
    ManualTimers timers;
    auto a = app("Alpha", true, false);
    auto b = app("Beta");
    ASSERT_TRUE(seesStates(*a, {{"Beta", DeviceState::ready}}));
    const QString chosen = home.path() + "/Chosen";
    QDir().mkpath(chosen);
    // The folder is stored before the shell exists, so that the shell finds it when it loads its
    // settings. The wait below makes sure it was loaded before the folder is removed.
    run(a->env->storage->writeApp("mac.downloadDir", Json(chosen.toStdString())));
    auto s = shell(*a, {}, MacTiming{.timers = std::shared_ptr<TimerSource>(&timers, [](TimerSource*) {})});
    ASSERT_TRUE(waitUntil([&] { return s->ui->receiveFolder().has_value(); }));
    EXPECT_FALSE(s->ui->receiveFolder()->isDefault);
    // The folder goes away before the files arrive, so they land in the fallback.
    QDir(chosen).removeRecursively();
    const QString src = home.path() + "/src";
    writeFile(src + "/one.txt");
    writeFile(src + "/two.txt");
    b->c->sendFiles(a->id(),
                    {OutgoingFile::fromPath(src + "/one.txt"), OutgoingFile::fromPath(src + "/two.txt")});
    ASSERT_TRUE(waitUntil([&] { return a->received.size() == 2; }));
    test::drainEvents();
    // The batch clock stood still during the real transfer, so both files are in one batch however
    // long they took, and a single step of 150 ms ends it.
    timers.advance(150ms);
    ASSERT_TRUE(waitUntil([&] { return s->host.count(mac_method::notify) == 1; }));
    EXPECT_EQ(s->errors(),
              QStringList({"Chosen is not available, so zuvo saved 2 files in Downloads/zuvo."}));
    const auto body = s->host.callsOf(mac_method::notify)[0].arguments.toMap()["body"].toString();
    EXPECT_EQ(body, "Saved in Downloads/zuvo. Click to show them in Finder.");
    // The problem is noticed separately from the notice, so it is waited for.
    ASSERT_TRUE(waitUntil([&] { return s->ui->receiveFolder()->problem == FolderProblem::missing; }));
}

} // namespace
} // namespace zuvo
