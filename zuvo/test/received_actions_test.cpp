// Actions on received items: which an item offers, and what each does with the files, the history
// and the shell's host. The files are answered by a scripted native bridge; sends go to a scripted
// device over the in-process relay.

#include "zuvo/app/received_actions.h"

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "zuvo/app/messages.h"
#include "zuvo/test/app_environment.h"
#include "zuvo/test/fake_native.h"
#include "zuvo/test/files.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/testsupport/scripted_peer.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using A = ReceivedAction;
using test::run;
using test::waitUntil;

// Runs each action on a received item against a real controller and checks its effects from
// outside. act() builds the actions over a FakeNative bridge and waits for them to finish, after
// which a test reads three places: what RecordingHost was asked or told, which native calls were
// made, and whether the item is still in the controller's history. What the user would choose is
// set on the host beforehand, and what the platform would answer is set on the bridge. The tables
// for action lists and types need none of this and call plain functions.
const QByteArray kActionsSecret = QByteArray(32, '\x2c');

// All items made here share one id, and so do the folders built on them; tests that look items up
// by id use one item at a time. The size of 3 fits the "abc" that the fixture writes.
ReceivedItem fileItem(const QString& name, const QString& mime, const QString& target) {
    ReceivedItem item;
    item.id = QString(32, u'a') + "/0";
    item.name = name;
    item.size = 3;
    item.mime = mime;
    item.from = "Pocket";
    item.timeUs = 1'700'000'000'000'000;
    item.location = "Downloads/zuvo";
    item.target = target;
    return item;
}

ReceivedItem folderItem(const QString& name, const QString& target, std::int64_t files) {
    // The type "inode/directory" is what marks the item as a folder.
    ReceivedItem item = fileItem(name, "inode/directory", target);
    item.location = "Downloads/zuvo/" + name;
    item.files = files;
    return item;
}

TEST(ReceivedActionsFor, ByKindAndItem) {
    const auto folder = folderItem("Trip", "/r/Trip", 3);
    const auto pdf = fileItem("a.pdf", "application/pdf", "/r/a.pdf");
    const auto apk = fileItem("app.apk", "application/octet-stream", "/r/app.apk");
    // The name has no extension, so only the type can tell that this is an app, and it must be
    // recognised despite the spaces and the capital letter. The item above is the reverse: a
    // generic type and a telling name.
    const auto typedApk = fileItem("app", " Application/vnd.android.package-archive ", "/r/app");
    using List = std::vector<A>;
    EXPECT_EQ(receivedActionsFor(folder, DeviceKind::phone),
              List({A::open, A::sendTo, A::deleteItem, A::removeFromList}));
    EXPECT_EQ(receivedActionsFor(folder, DeviceKind::tv),
              List({A::open, A::sendTo, A::deleteItem, A::removeFromList}));
    // A TV offers no sharing; a phone, below, does. For folders the two lists are the same, since
    // a folder has neither sharing nor a choice of app.
    EXPECT_EQ(receivedActionsFor(pdf, DeviceKind::tv),
              List({A::open, A::openWith, A::sendTo, A::deleteItem, A::removeFromList}));
    EXPECT_EQ(receivedActionsFor(pdf, DeviceKind::phone),
              List({A::open, A::openWith, A::share, A::sendTo, A::deleteItem, A::removeFromList}));
    EXPECT_EQ(
        receivedActionsFor(apk, DeviceKind::phone),
        List({A::open, A::openWith, A::share, A::sendTo, A::installAgain, A::deleteItem, A::removeFromList}));
    EXPECT_TRUE(isApkItem(apk));
    EXPECT_TRUE(isApkItem(typedApk));
    EXPECT_FALSE(isApkItem(pdf));
    // A folder is never an app, even when its name ends in .apk.
    EXPECT_FALSE(isApkItem(folderItem("x.apk", "/r/x.apk", 1)));
}

TEST(OpenWithTypes, FromTheItemsTypeAndName) {
    struct Row {
        const char* name;
        const char* mime;
        // The braces in the rows fill the extra types first and the primary one second.
        OpenWithTypes expected;
    };
    // A generic or empty type gives way to the one the name suggests and the generic one is kept
    // as an extra, so notes.log opens as text/plain. When the name suggests nothing, as with
    // data.bin, the generic type stays primary. Text-like formats such as JSON and HTML also get
    // text/plain as an extra; a.csv meets both rules and gets two.
    const Row rows[] = {
        {"notes.log", "application/octet-stream", {{"application/octet-stream"}, "text/plain"}},
        {"data.bin", "application/octet-stream", {{}, "application/octet-stream"}},
        {"photo.jpg", "", {{"application/octet-stream"}, "image/jpeg"}},
        {"a.json", "application/json", {{"text/plain"}, "application/json"}},
        {"a.txt", "text/plain", {{}, "text/plain"}},
        {"page.html", " TEXT/HTML ", {{"text/plain"}, "text/html"}},
        {"a.csv", "binary/octet-stream", {{"text/plain", "application/octet-stream"}, "text/csv"}},
        {"a.pdf", "application/pdf", {{}, "application/pdf"}},
    };
    for (const auto& row : rows) {
        // The target has no extension, so the expected types can come only from the item's name
        // and type.
        const auto got = openWithTypes(fileItem(row.name, row.mime, "/r/x"));
        EXPECT_EQ(got.primary, row.expected.primary) << row.name;
        EXPECT_EQ(got.extra, row.expected.extra) << row.name;
    }
}

// The shell's side, answering as the test sets and recording what it was asked.
struct RecordingHost : ReceivedMenuHost {
    std::vector<std::pair<QString, bool>> notices;
    std::vector<std::pair<QString, QString>> removalOffers; // body, title
    std::vector<QString> opened;
    std::vector<QString> installs;
    int beforeSends = 0;
    // The user agrees to everything by default, so a test sets these only to refuse.
    bool confirm = true;
    bool remove = true;
    // Empty means that the user picked no device.
    std::optional<DeviceEntry> device;

    QCoro::Task<void> open(ReceivedItem item) override {
        opened.push_back(item.target);
        co_return;
    }
    void notice(QString text, bool error) override { notices.emplace_back(text, error); }
    QCoro::Task<void> installAgain(ReceivedItem item) override {
        installs.push_back(item.target);
        co_return;
    }
    QCoro::Task<bool> confirmDelete(ReceivedItem) override { co_return confirm; }
    QCoro::Task<std::optional<DeviceEntry>> pickDevice(ReceivedItem) override { co_return device; }
    QCoro::Task<bool> offerRemove(QString body, QString title) override {
        removalOffers.emplace_back(body, title);
        co_return remove;
    }
    void beforeSend() override { ++beforeSends; }
};

struct ActionsTest : ::testing::Test {
    test::TestHome home;
    relay::RelayServer relay;
    std::shared_ptr<ZuvoEnvironment> env;
    std::unique_ptr<ZuvoController> controller;
    std::shared_ptr<test::FakeNative> native = std::make_shared<test::FakeNative>();
    RecordingHost host;
    QString file;
    ReceivedItem item;

    void SetUp() override {
        ASSERT_TRUE(relay.listen());
        env = std::make_shared<ZuvoEnvironment>(
            run(test::detectTestEnvironment(home.path(), relay.url(), QStringLiteral("desk.local"))));
        env->pushService = NoPushService::instance();
        env->updateChecker = nullptr;
        // The key is stored before start(), so the controller comes up in the group that the
        // scripted peer joins with the same secret.
        run(env->storage->write(kGroupKey, base64Encode(kActionsSecret)));
        controller =
            std::make_unique<ZuvoController>(env, [](AppZuvoConfig& config) { config.backoffUnit = 20ms; });
        run(controller->start());

        file = home.path() + "/downloads/a.txt";
        QDir().mkpath(home.path() + "/downloads");
        // The file is really on disk, but presence is answered by the fake bridge. The item counts
        // as missing until a test adds its path to native->present.
        test::writeBytes(file, "abc");
        item = fileItem("a.txt", "text/plain", file);
        run(env->history->addAll({item}));
    }
    void TearDown() override { run(controller->dispose()); }

    void act(A action, const ReceivedItem& on) {
        // The actions are made anew for each call, so nothing they hold can carry over from one
        // action to the next.
        ReceivedActions actions(*controller, std::make_shared<NativeReceivedFiles>(native));
        run(actions.run(action, on, host));
    }
    bool listed(const ReceivedItem& on) const {
        // Asks the controller's history and not the stored one, and goes by id alone.
        return std::any_of(controller->history().begin(), controller->history().end(),
                           [&](const ReceivedItem& i) { return i.id == on.id; });
    }
};

TEST_F(ActionsTest, AMissingItemIsOfferedForRemovalAndAFailingCheckCountsAsPresent) {
    // Not there: nothing is opened; the user is offered the removal.
    host.remove = false;
    // The path is not in native->present, so the check says that the file is gone.
    act(A::open, item);
    EXPECT_TRUE(host.opened.empty());
    ASSERT_EQ(host.removalOffers.size(), 1u);
    EXPECT_EQ(host.removalOffers[0], std::make_pair(QString("Remove it from the list?"),
                                                    QString("That file is no longer in Downloads/zuvo.")));
    EXPECT_TRUE(listed(item));
    host.remove = true;
    // Installing makes the same check first. This time the offer is accepted, so the item leaves
    // the list and nothing is installed.
    act(A::installAgain, item);
    EXPECT_TRUE(host.installs.empty());
    EXPECT_FALSE(listed(item));

    // A check that cannot answer lets the action go ahead.
    native->existsFails = true;
    // The item is no longer in the history, but an action works on the item it is given and does
    // not look it up there.
    act(A::open, item);
    EXPECT_EQ(host.opened, std::vector<QString>({file}));
    act(A::installAgain, item);
    EXPECT_EQ(host.installs, std::vector<QString>({file}));
    // Still the two offers from above: a failed check must not be taken for a missing file.
    EXPECT_EQ(host.removalOffers.size(), 2u);
}

TEST_F(ActionsTest, OpenWithAndShareTellWhenNothingOpened) {
    native->present.insert(file);
    // The bridge opens nothing yet, so both actions end in an error notice.
    act(A::openWith, item);
    EXPECT_TRUE(native->calls.contains("openWith Open a.txt with"));
    act(A::share, item);
    EXPECT_TRUE(native->calls.contains("shareFiles " + file + " text/plain"));
    // A chooser that fails gives the same notice as one that finds no app.
    native->chooserFails = true;
    act(A::openWith, item);
    using Notices = std::vector<std::pair<QString, bool>>;
    EXPECT_EQ(host.notices, Notices({{"No app on this Mac can open a.txt.", true},
                                     {"Could not open the share sheet.", true},
                                     {"No app on this Mac can open a.txt.", true}}));
    native->chooserFails = false;
    native->chooserOpens = native->shareOpens = true;
    act(A::openWith, item);
    act(A::share, item);
    // The count stays at three, as success is not announced.
    EXPECT_EQ(host.notices.size(), 3u);
}

TEST_F(ActionsTest, RemovingFromTheListTouchesNoFile) {
    act(A::removeFromList, item);
    EXPECT_FALSE(listed(item));
    EXPECT_EQ(test::readBytes(file), "abc");
    EXPECT_TRUE(native->calls.isEmpty()); // not even a presence check
    EXPECT_EQ(host.notices, (std::vector<std::pair<QString, bool>>{
                                {"Removed a.txt from the list. The file stays in Downloads/zuvo.", false}}));
}

TEST_F(ActionsTest, DeleteOutcomes) {
    struct Row {
        const char* name;
        // The three lists hold the targets that were deleted, those that were already gone and
        // those that need the user's consent.
        MediaDeleteResult deletion;
        // Matters only when the third list names the file; the other rows must not lead to a
        // request at all.
        DeleteRequestResult request;
        bool fails;
        // True also where deleting failed but the offer to remove the item was made, because the
        // host accepts such offers by default.
        bool removed;
        std::vector<std::pair<QString, bool>> notices;
        bool offered;
    };
    const QString t = file;
    // A denied request is the user's own choice, so it brings neither a notice nor an offer. A
    // file that appears in none of the lists counts as a failure, and so does a call that throws,
    // whatever its lists say.
    const std::vector<Row> rows = {
        {"deleted",
         {{t}, {}, {}},
         DeleteRequestResult::unavailable,
         false,
         true,
         {{"Deleted a.txt.", false}},
         false},
        {"missing",
         {{}, {t}, {}},
         DeleteRequestResult::unavailable,
         false,
         true,
         {{"That file is no longer in Downloads/zuvo. zuvo removed it from the list.", false}},
         false},
        {"consented",
         {{}, {}, {t}},
         DeleteRequestResult::deleted,
         false,
         true,
         {{"Deleted a.txt.", false}},
         false},
        {"denied", {{}, {}, {t}}, DeleteRequestResult::denied, false, false, {}, false},
        {"unavailable", {{}, {}, {t}}, DeleteRequestResult::unavailable, false, true, {}, true},
        {"not listed", {{}, {}, {}}, DeleteRequestResult::deleted, false, true, {}, true},
        {"failing", {{t}, {}, {}}, DeleteRequestResult::deleted, true, true, {}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Most rows take the item off the list, so it is put back before each one.
        run(env->history->addAll({item}));
        // A new host drops the notices and offers of the row before and sets the answers back to
        // yes.
        host = RecordingHost();
        native->calls.clear();
        native->deletion = row.deletion;
        native->request = row.request;
        native->deletionFails = row.fails;
        act(A::deleteItem, item);
        EXPECT_EQ(!listed(item), row.removed);
        EXPECT_EQ(host.notices, row.notices);
        if (row.offered) {
            ASSERT_EQ(host.removalOffers.size(), 1u);
            EXPECT_EQ(host.removalOffers[0].first,
                      "Android did not let zuvo delete it. You can remove it from the list instead.");
            EXPECT_EQ(host.removalOffers[0].second, "Could not delete a.txt");
        } else {
            EXPECT_TRUE(host.removalOffers.empty());
        }
    }
    // The request names the item's primary type.
    EXPECT_TRUE(native->calls.filter("requestDeleteMediaItems").isEmpty());
    native->deletionFails = false;
    // Now the file needs consent, so the request is made and its arguments can be checked. The
    // answer is still the one set by the last row.
    native->deletion = {{}, {}, {file}};
    native->calls.clear();
    act(A::deleteItem, item);
    EXPECT_TRUE(native->calls.contains("requestDeleteMediaItems " + file + " text/plain"));

    // Not confirmed: nothing is asked of the files.
    host.confirm = false;
    native->calls.clear();
    act(A::deleteItem, item);
    EXPECT_TRUE(native->calls.isEmpty());
}

TEST_F(ActionsTest, SendingOnGoesToThePickedDevice) {
    // The same secret as the controller's puts the peer in its group, so the two can reach each
    // other through the relay.
    test::ScriptedPeer peer(relay.url(), kActionsSecret);
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(waitUntil([&] { return controller->status() == ConnectionStatus::online; }));
    host.device = DeviceEntry{DeviceInfo{peer.id(), "Pocket", DeviceKind::phone}, DeviceState::ready};

    // A folder of 500 files goes out as one transfer.
    const QString folderPath = home.path() + "/downloads/Trip";
    const auto folder = folderItem("Trip", folderPath, 500);
    native->present.insert(folderPath);
    std::vector<SourceFile> listing;
    for (int i = 0; i < 500; ++i)
        listing.push_back(
            SourceFile{file, QString("f%1.txt").arg(i), 3, "text/plain", QString("Trip"), native});
    native->folders[folderPath] = listing;
    act(A::sendTo, folder);
    const auto offer = peer.waitControl("offer");
    ASSERT_TRUE(offer);
    EXPECT_EQ((*offer)["files"].size(), 500u);
    EXPECT_EQ((*offer)["files"][0]["path"], "Trip");
    // The host is told once for the whole folder and not for each file.
    EXPECT_EQ(host.beforeSends, 1);
    ASSERT_EQ(controller->transfers().size(), 1u);

    // 501 are refused with a notice.
    listing.push_back(listing.front());
    native->folders[folderPath] = listing;
    act(A::sendTo, folder);
    EXPECT_EQ(host.notices,
              (std::vector<std::pair<QString, bool>>{
                  {"That folder has more than 500 files. zuvo sends up to 500 at a time.", true}}));
    EXPECT_EQ(host.beforeSends, 1);

    // Sources that cannot be read, or that are gone.
    native->listingFails = true;
    act(A::sendTo, folder);
    EXPECT_EQ(host.notices.back(), std::make_pair(QString("zuvo could not read Trip."), true));
    native->listingFails = false;
    // The folder still passes the presence check, as its path stays in native->present, but
    // listing it now finds nothing. That is treated like a missing item, whereas the failed
    // listing above gave only a notice.
    native->folders.erase(folderPath);
    act(A::sendTo, folder);
    ASSERT_EQ(host.removalOffers.size(), 1u);
    EXPECT_EQ(host.removalOffers[0].second, "That folder is no longer in Downloads/zuvo.");

    // No device picked: nothing more is asked.
    host.device = std::nullopt;
    native->calls.clear();
    act(A::sendTo, folder);
    // The presence check comes before the choice of device, and the folder is not listed until a
    // device has been picked.
    EXPECT_EQ(native->calls, QStringList({"mediaExists " + folderPath}));
    EXPECT_EQ(host.beforeSends, 1);
}

TEST_F(ActionsTest, TheSourceOfAFileItemIsItsDescription) {
    NativeReceivedFiles files(native);
    // Not there: no sources, and the platform is not asked to describe it.
    EXPECT_FALSE(run(files.sources(item)));
    EXPECT_TRUE(native->calls.filter("describe").isEmpty());
    native->present.insert(file);
    // The file is present now, but the bridge has no description for it, which also means no
    // sources.
    EXPECT_FALSE(run(files.sources(item)));
    // A generic described type gives way to the item's own.
    native->descriptions[file] =
        SourceFile{"content://media/1", "1", 3, "application/octet-stream", std::nullopt, nullptr};
    // The path comes from the description, but the name does not: "1" is replaced by the item's
    // own name. The bridge is filled in too, since the description carried none.
    auto sources = run(files.sources(item));
    ASSERT_TRUE(sources && sources->size() == 1);
    EXPECT_EQ((*sources)[0].path, "content://media/1");
    EXPECT_EQ((*sources)[0].name, "a.txt");
    EXPECT_EQ((*sources)[0].mime, "text/plain");
    EXPECT_EQ((*sources)[0].native, native);
    // A specific type from the description wins over the item's text/plain; only a generic one is
    // replaced.
    native->descriptions[file].mime = "text/markdown";
    EXPECT_EQ((*run(files.sources(item)))[0].mime, "text/markdown");
    EXPECT_EQ(run(files.install(item)), InstallState::started);
    EXPECT_TRUE(native->calls.contains("installApk " + file));
}

} // namespace
} // namespace zuvo
