// What the controller makes of transfers: delivered items, notices, waits for a sender to resume,
// open and missed offers, failed sends and sending again. Two controllers over the in-process relay,
// or one controller against a scripted device that plays the other side of the wire by hand.

#include "zuvo/app/controller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/time.h>

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "zuvo/app/messages.h"
#include "zuvo/test/app_environment.h"
#include "zuvo_core/src/control.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/partial.h"
#include "zuvo_core/testsupport/scripted_peer.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using relay::RelayServer;
using test::run;
using test::waitUntil;

const QByteArray kTransfersSecret = QByteArray(32, '\x6b');

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Fails the delivery of one file name and delivers the rest as usual.
struct FailingDelivery : Delivery {
    std::shared_ptr<Delivery> inner;
    QString failing;
    QCoro::Task<DeliveredFile> deliver(QString source, std::optional<std::int64_t> modified, QString name,
                                       std::optional<QString> folder) override {
        if (name == failing) throw FileSystemError(QStringLiteral("disk refused"), source);
        auto delivered = inner->deliver(source, modified, name, folder);
        co_return co_await std::move(delivered);
    }
    QCoro::Task<bool> open(ReceivedItem item) override { return inner->open(std::move(item)); }
};

// One running application: its environment, controller and everything it announced.
struct App {
    std::shared_ptr<ZuvoEnvironment> env;
    std::unique_ptr<ZuvoController> c;
    QString downloads;
    std::vector<ZuvoNotice> notices;
    std::vector<ReceivedItem> received;
    std::vector<MissedOffer> missed;
    std::vector<Subscription> listening;

    ~App() {
        if (c) run(c->dispose());
    }
    ZuvoController* operator->() { return c.get(); }
    std::vector<QString> noticeTexts() const {
        std::vector<QString> texts;
        for (const auto& n : notices)
            texts.push_back(n.text);
        return texts;
    }
    bool sawNotice(const QString& text) const {
        return std::any_of(notices.begin(), notices.end(),
                           [&](const ZuvoNotice& n) { return n.text == text; });
    }
};

struct TransfersTest : ::testing::Test {
    test::TestHome home;
    RelayServer relay;
    ManualClock clock;
    // Changes to the node settings of every application made from here on.
    std::function<void(AppZuvoConfig&)> tweak;

    void SetUp() override { ASSERT_TRUE(relay.listen()); }

    std::shared_ptr<ZuvoEnvironment> environment(const QString& name) {
        auto env = std::make_shared<ZuvoEnvironment>(
            run(test::detectTestEnvironment(home.path() + "/" + name, relay.url(), name + ".local")));
        env->pushService = NoPushService::instance();
        env->updateChecker = nullptr;
        run(env->storage->write(kGroupKey, base64Encode(kTransfersSecret)));
        return env;
    }

    // Starts an application named `name` that is in the group and online. `prepare` may change the
    // environment before the controller starts.
    std::unique_ptr<App> app(const QString& name, const std::function<void(ZuvoEnvironment&)>& prepare = {}) {
        auto a = std::make_unique<App>();
        a->env = environment(name);
        a->downloads = home.path() + "/" + name + "/downloads";
        if (prepare) prepare(*a->env);
        a->c = std::make_unique<ZuvoController>(a->env, [this](AppZuvoConfig& config) {
            config.clock = clock.clock();
            config.backoffUnit = 20ms;
            config.retryDelays = {50ms};
            config.silenceLimit = 100000h; // the manual clock jumps by minutes
            config.idleTimeout = test::scaled(2s);
            config.askTimeout = 10s;
            if (tweak) tweak(config);
        });
        a->c->setTiming({.clockCheck = 5ms});
        auto* raw = a.get();
        a->listening.push_back(
            a->c->notices().listen([raw](const ZuvoNotice& n) { raw->notices.push_back(n); }));
        a->listening.push_back(
            a->c->received().listen([raw](const ReceivedItem& i) { raw->received.push_back(i); }));
        a->listening.push_back(
            a->c->missedOffers().listen([raw](const MissedOffer& m) { raw->missed.push_back(m); }));
        run(a->c->start());
        EXPECT_TRUE(waitUntil([&] { return a->c->status() == ConnectionStatus::online; }));
        return a;
    }

    // A file on disk for sending, in the test's own folder.
    OutgoingFile source(const QString& name, const QByteArray& content, std::optional<QString> folder = {}) {
        const QString path = home.path() + "/sources/" + QString::number(m_sources++) + "/" + name;
        writeFile(path, content);
        return OutgoingFile::fromPath(path, {.folder = std::move(folder)});
    }

    static QByteArray pattern(qsizetype size, int seed) {
        QByteArray out(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            out[i] = char((i * 31 + seed * 7 + i / 4096) & 0xff);
        return out;
    }

    // The two applications see each other online, under their names.
    static bool together(App& a, App& b) {
        return waitUntil([&] {
            return a->node().onlineDevices().contains(b->self().id) &&
                   b->node().onlineDevices().contains(a->self().id) &&
                   a->node().nameOf(b->self().id) == b->self().name &&
                   b->node().nameOf(a->self().id) == a->self().name;
        });
    }

private:
    int m_sources = 0;
};

TEST_F(TransfersTest, FolderAndFileArriveAsTwoItemsWithOneNotice) {
    auto a = app("Alpha");
    auto b = app("Beta");
    ASSERT_TRUE(together(*a, *b));
    auto t =
        (*a)->sendFiles((*b)->self().id, {source("x", "xx", "a"), source("y", "yyy", "a"), source("z", "z")});
    ASSERT_TRUE(waitUntil([&] { return b->received.size() == 2; }, 20s));

    // Items in the order of their first file: the folder, then the loose file.
    const auto& folder = b->received[0];
    const auto& file = b->received[1];
    EXPECT_EQ(folder.id, t->id() + "/0");
    EXPECT_EQ(folder.files, 2);
    EXPECT_EQ(folder.mime, "inode/directory");
    EXPECT_EQ(folder.name, "a");
    EXPECT_EQ(folder.size, 5);
    EXPECT_EQ(folder.target, b->downloads + "/a");
    EXPECT_EQ(folder.from, "Alpha");
    EXPECT_EQ(file.id, t->id() + "/2");
    EXPECT_FALSE(file.files);
    EXPECT_EQ(file.target, b->downloads + "/z");
    EXPECT_EQ(file.timeUs, folder.timeUs + 2);
    EXPECT_EQ(readFile(b->downloads + "/a/x"), "xx");
    EXPECT_EQ(readFile(b->downloads + "/a/y"), "yyy");
    EXPECT_EQ(readFile(b->downloads + "/z"), "z");
    // Listed before they were announced, newest first.
    ASSERT_EQ((*b)->history().size(), 2u);
    EXPECT_EQ((*b)->history()[0], file);
    EXPECT_EQ((*b)->history()[1], folder);
    EXPECT_EQ(b->noticeTexts(), std::vector<QString>({"Received 3 files from Alpha."}));
    EXPECT_FALSE(b->notices[0].error);
    EXPECT_FALSE(QFileInfo::exists(b->env->incomingDir + "/" + t->id()));
    EXPECT_EQ((*b)->receiving(), 0);

    ASSERT_TRUE(waitUntil([&] { return !a->notices.empty(); }));
    EXPECT_EQ(a->noticeTexts(), std::vector<QString>({"Sent to Beta."}));
    EXPECT_TRUE((*a)->failedSends().empty());
}

// The receive folder's cleaning can drop folder parts the sender's names kept: items follow the
// folders as they are on disk.
TEST_F(TransfersTest, FolderItemsFollowTheFoldersAsDelivered) {
    auto a = app("Alpha");
    auto b = app("Beta");
    ASSERT_TRUE(together(*a, *b));
    auto t = (*a)->sendFiles((*b)->self().id, {source("p", "p", "Trip/.../x"), source("q", "q", "Trip."),
                                               source("r", "r", "Trip"), source("s", "s", "...")});
    ASSERT_TRUE(waitUntil([&] { return !b->notices.empty(); }, 20s));
    EXPECT_EQ(readFile(b->downloads + "/Trip/x/p"), "p");
    EXPECT_EQ(readFile(b->downloads + "/Trip/q"), "q");
    EXPECT_EQ(readFile(b->downloads + "/Trip/r"), "r");
    EXPECT_EQ(readFile(b->downloads + "/s"), "s");

    ASSERT_EQ(b->received.size(), 2u);
    const auto& trip = b->received[0];
    EXPECT_EQ(trip.id, t->id() + "/0");
    EXPECT_EQ(trip.name, "Trip");
    EXPECT_EQ(trip.target, b->downloads + "/Trip");
    EXPECT_TRUE(trip.location.endsWith("/Trip")) << trip.location.toStdString();
    EXPECT_FALSE(trip.location.endsWith("/x")) << trip.location.toStdString();
    EXPECT_EQ(trip.files, 3);
    // A file whose folder parts were all dropped landed loose and is a file item.
    const auto& loose = b->received[1];
    EXPECT_EQ(loose.id, t->id() + "/3");
    EXPECT_FALSE(loose.isFolder());
    EXPECT_EQ(loose.target, b->downloads + "/s");
    EXPECT_EQ(b->noticeTexts(), std::vector<QString>({"Received 4 files from Alpha."}));
}

// The sender was told every file arrived, so one that could not be moved into the receive folder
// stays where it is rather than being deleted with the transfer's folder.
TEST_F(TransfersTest, AFileThatCannotBeDeliveredIsKept) {
    auto a = app("Alpha");
    auto b = app("Beta", [](ZuvoEnvironment& env) {
        auto failing = std::make_shared<FailingDelivery>();
        failing->inner = env.delivery;
        failing->failing = "b.txt";
        env.delivery = failing;
    });
    ASSERT_TRUE(together(*a, *b));
    auto t = (*a)->sendFiles((*b)->self().id, {source("a.txt", "aaa"), source("b.txt", "bbb")});
    ASSERT_TRUE(waitUntil([&] { return b->notices.size() == 2; }, 20s));
    EXPECT_EQ(b->noticeTexts(),
              std::vector<QString>({"zuvo could not save b.txt.", "Received a.txt from Alpha."}));
    EXPECT_TRUE(b->notices[0].error);
    ASSERT_EQ(b->received.size(), 1u);
    EXPECT_EQ(b->received[0].id, t->id() + "/0");
    EXPECT_EQ(readFile(b->env->incomingDir + "/" + t->id() + "/b.txt"), "bbb");
    EXPECT_EQ((*b)->receiving(), 0);

    // The only file of a transfer failing: no items, no "Received" notice, nothing in the history.
    auto lone = (*a)->sendFiles((*b)->self().id, {source("b.txt", "again")});
    ASSERT_TRUE(waitUntil([&] { return b->notices.size() == 3; }, 20s));
    ASSERT_TRUE(waitUntil([&] { return (*b)->receiving() == 0; }));
    EXPECT_EQ(b->notices[2].text, "zuvo could not save b.txt.");
    EXPECT_EQ((*b)->history().size(), 1u);
    EXPECT_EQ(readFile(b->env->incomingDir + "/" + lone->id() + "/b.txt"), "again");
}

TEST_F(TransfersTest, AHistoryThatCannotBeWrittenStillListsAndAnnouncesTheItems) {
    auto a = app("Alpha");
    const QString blocker = home.path() + "/not-a-folder";
    writeFile(blocker, "x");
    auto b = app("Beta", [&](ZuvoEnvironment& env) {
        StoreTiming quick;
        quick.lockTimeout = 200ms;
        env.history = std::make_shared<ReceivedHistory>(blocker + "/history.json", quick);
    });
    ASSERT_TRUE(together(*a, *b));
    // What the history held when each item was announced.
    std::vector<std::size_t> listedAtEmission;
    auto watching = (*b)->received().listen(
        [&](const ReceivedItem&) { listedAtEmission.push_back((*b)->history().size()); });
    auto t = (*a)->sendFiles((*b)->self().id, {source("a.txt", "aaa")});
    ASSERT_TRUE(waitUntil([&] { return !b->notices.empty(); }, 20s));
    EXPECT_EQ(b->noticeTexts(), std::vector<QString>({"Received a.txt from Alpha."}));
    ASSERT_EQ(b->received.size(), 1u);
    EXPECT_EQ(listedAtEmission, std::vector<std::size_t>({1}));
    ASSERT_EQ((*b)->history().size(), 1u);
    EXPECT_EQ((*b)->history()[0].id, t->id() + "/0");
    EXPECT_FALSE(QFileInfo::exists(blocker + "/history.json"));
    EXPECT_EQ((*b)->receiving(), 0);
}

TEST_F(TransfersTest, CleaningTheIncomingFolder) {
    const auto env = environment("Beta");
    const QString dir = env->incomingDir;
    writeFile(dir + "/.partial/old/.zuvo-partial.json", "{}");
    writeFile(dir + "/old/inner.bin", "x");
    writeFile(dir + "/recent.bin", "x");
    writeFile(home.path() + "/elsewhere.bin", "kept");
    // Ages on the controller's clock; folders after their content.
    const auto age = [&](const QString& path, std::chrono::seconds old) {
        const auto when = time_t((clock.now() - std::chrono::milliseconds(old).count()) / 1000);
        const struct timeval times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimes(QFile::encodeName(path).constData(), times), 0) << path.toStdString();
    };
    for (const QString& old : {dir + "/.partial/old/.zuvo-partial.json", dir + "/.partial/old",
                               dir + "/.partial", dir + "/old/inner.bin", dir + "/old"})
        age(old, 2h);
    age(home.path() + "/elsewhere.bin", 3h);
    age(dir + "/recent.bin", 10min);
    // A link to nothing has no time of its own to read; one to an old file outside is removed itself.
    ASSERT_TRUE(QFile::link(home.path() + "/nothing-here", dir + "/dangling"));
    ASSERT_TRUE(QFile::link(home.path() + "/elsewhere.bin", dir + "/link"));

    auto b = std::make_unique<App>();
    b->env = env;
    b->c = std::make_unique<ZuvoController>(env,
                                            [this](AppZuvoConfig& config) { config.clock = clock.clock(); });
    run(b->c->start());
    run(b->c->cleanIncoming());
    QStringList left =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    left.sort();
    EXPECT_EQ(left, QStringList({".partial", "recent.bin"}));
    EXPECT_EQ(readFile(home.path() + "/elsewhere.bin"), "kept");
    EXPECT_TRUE(QFileInfo::exists(dir + "/.partial/old/.zuvo-partial.json"));
}

TEST_F(TransfersTest, TheManifestGivesTimesOnlyWhenItIsWellFormed) {
    const QString dir = home.path() + "/incoming";
    const QString id = QString(32, u'c');
    const QString manifest = dir + "/.partial/" + id + "/.zuvo-partial.json";
    // A manifest as the core writes it, around the given list of files.
    const auto written = [](const QByteArray& files) {
        return QByteArray(R"({"v":1,"from":")") + QByteArray(32, 'd') + R"(","created":1,"files":)" + files +
               "}";
    };
    const auto entry = [](const char* mtime) {
        return QByteArray(R"({"name":"a","path":null,"size":1,"mtime":)") + mtime + R"(,"rel":"a"})";
    };
    using Times = std::vector<std::optional<std::int64_t>>;
    const std::vector<std::pair<QByteArray, Times>> rows = {
        {written("[" + entry("1700000000000") + "," + entry("0") + "," + entry("null") + "," + entry("-5") +
                 "]"),
         {1700000000000, std::nullopt, std::nullopt, std::nullopt}},
        {written("[]"), {}},
        // One entry the core would not read rejects the whole manifest.
        {written("[" + entry("1700000000000") + "," + entry("1.5") + "]"), {}},
        {written("[" + entry("9223372036854775807") + "]"), {}},
        {R"({"files":[{"mtime":1700000000000}]})", {}},
        {"not json", {}},
    };
    for (const auto& [text, expected] : rows) {
        writeFile(manifest, text);
        EXPECT_EQ(ZuvoController::readMtimes(dir, id), expected) << text.toStdString();
    }
    QFile::remove(manifest);
    EXPECT_TRUE(ZuvoController::readMtimes(dir, id).empty());
}

// ---- One controller against a scripted device ----

struct ScriptedTest : TransfersTest {
    std::unique_ptr<test::ScriptedPeer> peer;

    void SetUp() override {
        TransfersTest::SetUp();
        peer = std::make_unique<test::ScriptedPeer>(relay.url(), kTransfersSecret);
        ASSERT_TRUE(peer->connect());
    }
    static QString newId() { return hexEncode(randomBytes(16)); }
    static TransferFile file(const QString& name, std::int64_t size, std::optional<QString> folder = {}) {
        return TransferFile{name, size, QStringLiteral("application/octet-stream"), std::move(folder),
                            std::nullopt};
    }
    QString peerName() const { return peer->id().left(8); }

    // Offers `files` to `app` (version 1 without "v") and waits for its answer.
    std::optional<Json> offerTo(App& app, const QString& id, const std::vector<TransferFile>& files,
                                std::optional<QString> resume = {}, bool v2 = true) {
        Json o = offerMessage(id, clock.now(), files, resume);
        if (!v2) o.erase("v");
        if (!peer->sendControl(app->self().id, o)) return std::nullopt;
        std::optional<Json> found;
        waitUntil([&] {
            for (const auto& f : peer->frames) {
                if (!f.control || f.control->value("id", "") != ss(id)) continue;
                const auto t = f.control->value("t", "");
                if (t == "accept" || t == "reject") {
                    found = *f.control;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<Json> controlsFor(const std::string& t, const QString& id) const {
        std::vector<Json> out;
        for (const auto& c : peer->controls(t))
            if (c.value("id", "") == ss(id)) out.push_back(c);
        return out;
    }
    // An accepted transfer of one 600,000-byte file that took one chunk and then lost this device's
    // connection: it failed as disconnected; the application reconnects.
    QString broken(App& app, std::optional<QString> resume = {}, bool v2 = true) {
        const QString id = newId();
        const auto answer = offerTo(app, id, {file("f.bin", 600000)}, resume, v2);
        EXPECT_TRUE(answer && answer->value("t", "") == "accept");
        EXPECT_TRUE(peer->sendChunk(app->self().id, id, 0, 0, false, pattern(kChunkSize, 1)));
        EXPECT_TRUE(waitUntil([&] { return !controlsFor("ack", id).empty(); }));
        run(app->node().disconnect());
        app->connectWhenAllowed();
        EXPECT_TRUE(
            waitUntil([&] { return app->status() == ConnectionStatus::online && app->receiving() == 0; }));
        return id;
    }
    // Delivers the whole file of an accepted transfer.
    void complete(App& app, const QString& id, const Json& accept) {
        const QByteArray content = pattern(600000, 1);
        const int from = accept.contains("at") ? accept["at"].value("chunk", 0) : 0;
        for (int c = from; c < 3; ++c)
            ASSERT_TRUE(peer->sendChunk(app->self().id, id, 0, quint32(c), c == 2,
                                        content.mid(c * kChunkSize, kChunkSize)));
        ASSERT_TRUE(peer->sendControl(app->self().id, doneMessage(id)));
        ASSERT_TRUE(peer->waitControl("received"));
    }
};

TEST_F(ScriptedTest, ADroppedTransferWaitsForItsSenderToResume) {
    auto b = app("Beta");
    const QString first = broken(*b);
    ASSERT_EQ((*b)->incomingRetries().size(), 1u);
    EXPECT_TRUE((*b)->awaitingResume());
    EXPECT_TRUE((*b)->hasActiveTransfers());
    EXPECT_TRUE(b->notices.empty());

    // The sender resumes: the wait ends without a word, and the transfer is received.
    const QString second = newId();
    const auto answer = offerTo(*b, second, {file("f.bin", 600000)}, first);
    ASSERT_TRUE(answer && answer->value("t", "") == "accept");
    EXPECT_TRUE((*b)->incomingRetries().empty());
    complete(*b, second, *answer);
    ASSERT_TRUE(waitUntil([&] { return b->received.size() == 1; }));
    EXPECT_EQ(b->noticeTexts(), std::vector<QString>({"Received f.bin from " + peerName() + "."}));

    // Left alone, the wait ends after 630 seconds on the clock with the failure, once.
    broken(*b);
    ASSERT_EQ((*b)->incomingRetries().size(), 1u);
    clock.advance(629s);
    test::spinFor(50ms);
    EXPECT_EQ(b->notices.size(), 1u);
    EXPECT_EQ((*b)->incomingRetries().size(), 1u);
    clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return (*b)->incomingRetries().empty(); }));
    clock.advance(630s);
    test::spinFor(50ms);
    ASSERT_EQ(b->notices.size(), 2u);
    EXPECT_EQ(b->notices[1], (ZuvoNotice{"The connection dropped. Try again.", true}));
}

TEST_F(ScriptedTest, AGivenUpTransferRefusesItsNextResumptionOnce) {
    auto b = app("Beta");
    const QString first = broken(*b);
    ASSERT_EQ((*b)->incomingRetries().size(), 1u);
    (*b)->cancelIncomingRetry((*b)->incomingRetries()[0]);
    EXPECT_TRUE((*b)->incomingRetries().empty());

    // The node takes the resumption; the controller cancels it on arrival.
    const QString refused = newId();
    ASSERT_TRUE(offerTo(*b, refused, {file("f.bin", 600000)}, first));
    ASSERT_TRUE(waitUntil([&] { return !controlsFor("cancel", refused).empty(); }));
    EXPECT_EQ(controlsFor("cancel", refused)[0]["reason"], "user");

    // The next one is received.
    const QString third = newId();
    const auto answer = offerTo(*b, third, {file("f.bin", 600000)}, first);
    ASSERT_TRUE(answer && answer->value("t", "") == "accept");
    complete(*b, third, *answer);
    ASSERT_TRUE(waitUntil([&] { return b->received.size() == 1; }));
    test::drainEvents();
    EXPECT_EQ(b->noticeTexts(), std::vector<QString>({"Received f.bin from " + peerName() + "."}));
}

TEST_F(ScriptedTest, AVersionOneSendersFailureIsToldAtOnce) {
    auto b = app("Beta");
    broken(*b, std::nullopt, false);
    ASSERT_TRUE(waitUntil([&] { return !b->notices.empty(); }));
    EXPECT_EQ(b->notices[0], (ZuvoNotice{"The connection dropped. Try again.", true}));
    EXPECT_TRUE((*b)->incomingRetries().empty());
}

TEST_F(ScriptedTest, OffersThatReachNoAnswer) {
    tweak = [](AppZuvoConfig& config) { config.askTimeout = 300ms; };
    auto b = app("Beta");
    run((*b)->setAcceptAutomatically(peer->id(), false));
    std::vector<std::shared_ptr<IncomingOffer>> opened;
    auto watching =
        (*b)->offers().listen([&](const std::shared_ptr<IncomingOffer>& o) { opened.push_back(o); });

    // A version-1 sender cannot be asked: missed, declined, and told in the foreground.
    const auto answer = offerTo(*b, newId(), {file("f.bin", 10)}, std::nullopt, false);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("t", ""), "reject");
    ASSERT_TRUE(waitUntil([&] { return b->missed.size() == 1; }));
    EXPECT_EQ(b->missed[0].resolution, OfferResolution::declined);
    EXPECT_FALSE(b->missed[0].timedOut);
    ASSERT_TRUE(waitUntil([&] { return b->notices.size() == 1; }));
    EXPECT_EQ(b->notices[0], (ZuvoNotice{peerName() + " wanted to send f.bin. Update zuvo on " + peerName() +
                                             " so zuvo can ask you first.",
                                         true}));
    EXPECT_TRUE(opened.empty());

    // An offer put to the user stays open until it resolves; one that timed out is missed silently.
    const QString id = newId();
    ASSERT_TRUE(peer->sendControl((*b)->self().id, offerMessage(id, clock.now(), {file("g.bin", 10)})));
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
    ASSERT_EQ((*b)->openOffers().size(), 1u);
    EXPECT_EQ((*b)->openOffers()[0]->id, id);
    ASSERT_TRUE(waitUntil([&] { return b->missed.size() == 2; }, 20s));
    EXPECT_EQ(b->missed[1].resolution, OfferResolution::unanswered);
    EXPECT_TRUE(b->missed[1].timedOut);
    EXPECT_TRUE((*b)->openOffers().empty());
    test::drainEvents();
    EXPECT_EQ(b->notices.size(), 1u);
}

// ---- Sending ----

TEST_F(ScriptedTest, HowASendEnds) {
    auto a = app("Alpha");
    const QString to = peer->id();
    const QString name = peerName();
    bool present = true;
    const auto check = [&present]() -> QCoro::Task<bool> { co_return present; };

    // Declined: told, never listed.
    auto declined = (*a)->sendFiles(to, {source("a.txt", "a")}, check);
    ASSERT_TRUE(peer->waitControl("offer", 0));
    ASSERT_TRUE(
        peer->sendControl((*a)->self().id, rejectMessage(declined->id(), TransferFailureReason::declined)));
    ASSERT_TRUE(waitUntil([&] { return a->notices.size() == 1; }));
    EXPECT_EQ(a->notices[0], (ZuvoNotice{name + " declined.", true}));
    test::drainEvents();
    EXPECT_TRUE((*a)->failedSends().empty());

    // Cancelled on this device: nothing at all.
    auto mine = (*a)->sendFiles(to, {source("b.txt", "b")}, check);
    ASSERT_TRUE(peer->waitControl("offer", 1));
    run(mine->cancel());
    test::drainEvents();
    EXPECT_EQ(a->notices.size(), 1u);

    // Cancelled by the receiver: told and listed for sending again.
    auto theirs = (*a)->sendFiles(to, {source("c.txt", "c")}, check);
    ASSERT_TRUE(peer->waitControl("offer", 2));
    ASSERT_TRUE(peer->sendControl((*a)->self().id, acceptMessage(theirs->id())));
    ASSERT_TRUE(peer->sendControl((*a)->self().id, cancelMessage(theirs->id(), TransferFailureReason::user)));
    // The card is listed at once; the notice comes through the loop, after it.
    ASSERT_TRUE(waitUntil([&] { return (*a)->failedSends().size() == 1 && a->notices.size() == 2; }));
    EXPECT_EQ(a->notices.back(), (ZuvoNotice{name + " cancelled.", true}));
    const auto entry = (*a)->failedSends()[0];
    EXPECT_EQ(entry->transfer, theirs);
    EXPECT_EQ(entry->peerId, to);
    EXPECT_EQ(entry->failure, TransferResult::failure(TransferFailureReason::user, true));
    EXPECT_EQ(entry->resumeOf, theirs->id());

    // The files went away: sending again takes the card off and says so.
    present = false;
    int told = 0;
    QObject context;
    QObject::connect(a->c.get(), &ZuvoController::changed, &context, [&] { ++told; });
    EXPECT_EQ(run((*a)->sendAgain(entry)), nullptr);
    EXPECT_TRUE((*a)->failedSends().empty());
    EXPECT_GE(told, 1);
    ASSERT_TRUE(waitUntil([&] { return a->notices.back().text == "Those files are not there anymore."; }));
    EXPECT_TRUE(a->notices.back().error);
    // Dismissing what is no longer listed tells nobody.
    told = 0;
    (*a)->dismissFailed(entry);
    EXPECT_EQ(told, 0);

    // A version-1 receiver does not keep folders.
    auto flat = (*a)->sendFiles(to, {source("d.txt", "d", "docs")});
    ASSERT_TRUE(peer->waitControl("offer", 3));
    Json v1 = acceptMessage(flat->id());
    v1.erase("v");
    ASSERT_TRUE(peer->sendControl((*a)->self().id, v1));
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& f : peer->dataFrames())
            if (f.data->id() == flat->id()) return true;
        return false;
    }));
    ASSERT_TRUE(peer->sendControl((*a)->self().id, ackMessage(flat->id(), 0, 1)));
    ASSERT_TRUE(waitUntil([&] { return !controlsFor("done", flat->id()).empty(); }));
    ASSERT_TRUE(peer->sendControl((*a)->self().id, receivedMessage(flat->id())));
    ASSERT_TRUE(waitUntil([&] { return flat->isFinished(); }));
    ASSERT_TRUE(waitUntil([&] { return a->notices.back().text.startsWith("Sent to"); }));
    EXPECT_EQ(a->notices.back(), (ZuvoNotice{"Sent to " + name + ". " + name +
                                                 " runs an older zuvo, so the folders were not kept.",
                                             false}));
}

// A failed send keeps where the receiver stood only while the receiver keeps what it had: after its own
// time-out the send tries again, and when the receiver then turns the retry away as busy it still holds
// its part; after a failure that made it delete its part, sending again starts from nothing.
TEST_F(ScriptedTest, AFailedSendKeepsWhereTheReceiverStoodOnlyWhileTheReceiverKeepsIt) {
    auto a = app("Alpha");
    using R = TransferFailureReason;
    const std::vector<std::pair<R, bool>> cases = {
        {R::timeout, true}, {R::io, false}, {R::outOfOrder, false}, {R::user, false}};
    std::size_t offers = 0;
    for (const auto& [reason, kept] : cases) {
        SCOPED_TRACE(toString(reason).toStdString());
        auto out = (*a)->sendFiles(peer->id(), {source("f.bin", pattern(3 * kChunkSize, 2))});
        ASSERT_TRUE(peer->waitControl("offer", offers++));
        ASSERT_TRUE(peer->sendControl((*a)->self().id, acceptMessage(out->id())));
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& f : peer->dataFrames())
                if (f.data->id() == out->id()) return true;
            return false;
        }));
        ASSERT_TRUE(peer->sendControl((*a)->self().id, ackMessage(out->id(), 0, 1)));
        ASSERT_TRUE(waitUntil([&] { return out->progress().bytesDone == kChunkSize; }));
        ASSERT_TRUE(peer->sendControl((*a)->self().id, cancelMessage(out->id(), reason)));
        if (kept) {
            const auto retry = peer->waitControl("offer", offers++);
            ASSERT_TRUE(retry);
            EXPECT_EQ(out->progress().bytesDone, kChunkSize);
            const QString retryId = qs((*retry)["id"].get<std::string>());
            ASSERT_TRUE(peer->sendControl((*a)->self().id, rejectMessage(retryId, R::busy)));
        }
        ASSERT_TRUE(waitUntil([&] { return (*a)->failedSends().size() == 1; }));
        const auto entry = (*a)->failedSends()[0];
        EXPECT_EQ(entry->resumeOf, out->id());
        EXPECT_EQ(entry->held, (kept ? HeldPosition{kChunkSize, 0} : HeldPosition{}));
        (*a)->dismissFailed(entry);
    }
}

TEST(CanSendAgain, ByReason) {
    using R = TransferFailureReason;
    for (R r : {R::offline, R::unreachable, R::noResponse, R::disconnected, R::busy, R::noSpace, R::timeout,
                R::outOfOrder, R::io, R::unanswered})
        EXPECT_TRUE(canSendAgain(TransferResult::failure(r))) << toString(r).toStdString();
    for (R r : {R::declined, R::notInGroup, R::invalid, R::replay, R::stale})
        EXPECT_FALSE(canSendAgain(TransferResult::failure(r, true))) << toString(r).toStdString();
    EXPECT_TRUE(canSendAgain(TransferResult::failure(R::user, true)));
    EXPECT_FALSE(canSendAgain(TransferResult::failure(R::user, false)));
}

// A send cut off after data flowed is listed with the attempt the receiver accepted, and sending it
// again resumes where the receiver stands.
TEST_F(TransfersTest, SendingAgainResumesWhereTheReceiverStands) {
    auto a = app("Alpha");
    auto b = app("Beta");
    ASSERT_TRUE(together(*a, *b));
    const QByteArray content = pattern(30 * kChunkSize, 4);
    const QString from = (*a)->self().id;
    // Let ten chunks of the first attempt through, then hold the rest back.
    int passed = 0;
    int dataFrames = 0;
    bool holding = true;
    relay.setBinaryFilter(
        [&](const QString&, const QString& sender, const QString&, const QByteArray& payload) {
            if (sender != from || payload.isEmpty() || payload[0] != 2) return true;
            ++dataFrames;
            return !holding || ++passed <= 10;
        });
    auto out = (*a)->sendFiles((*b)->self().id, {source("big.bin", content)});
    ASSERT_TRUE(waitUntil([&] {
        return (*b)->transfers().size() == 1 && (*b)->transfers()[0]->progress().bytesDone == 10 * kChunkSize;
    }));
    run((*a)->node().disconnect());
    // The card is listed at once; the notice comes through the loop, after it.
    ASSERT_TRUE(waitUntil([&] { return (*a)->failedSends().size() == 1 && !a->notices.empty(); }));
    const auto entry = (*a)->failedSends()[0];
    EXPECT_EQ(entry->failure, TransferResult::failure(TransferFailureReason::disconnected));
    ASSERT_TRUE(out->acceptedAttempt());
    EXPECT_EQ(entry->resumeOf, *out->acceptedAttempt());
    EXPECT_EQ(entry->held, (HeldPosition{10 * kChunkSize, 0}));
    EXPECT_EQ(a->notices.back(), (ZuvoNotice{"The connection dropped. Try again.", true}));
    // The receiver waits for the sender.
    ASSERT_TRUE(waitUntil([&] { return (*b)->incomingRetries().size() == 1; }, 20s));

    holding = false;
    dataFrames = 0;
    (*a)->connectWhenAllowed();
    ASSERT_TRUE(together(*a, *b));
    auto again = run((*a)->sendAgain(entry));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->resumeOf(), entry->resumeOf);
    // The new transfer stands where the receiver stood from its first look on.
    EXPECT_GE(again->progress().bytesDone, 10 * kChunkSize);
    ASSERT_TRUE(waitUntil([&] { return b->received.size() == 1; }, 20s));
    EXPECT_EQ(readFile(b->downloads + "/big.bin"), content);
    // Only what the receiver lacked went out again.
    EXPECT_LT(dataFrames, 30);
    EXPECT_TRUE((*b)->incomingRetries().empty());
    EXPECT_EQ(b->noticeTexts(), std::vector<QString>({"Received big.bin from Alpha."}));
    // The folder of the attempt that was cut off went on in the resumed one; nothing of it stays behind.
    EXPECT_EQ(QDir(partialRoot(b->env->incomingDir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList());
}

// An offer accepted from its prompt stays open until its transfer is set up; the queue does not put
// it to the user a second time meanwhile, so it is neither declined nor accepted twice.
TEST_F(TransfersTest, AnOfferAcceptedFromItsPromptIsPutOnce) {
    auto a = app("Alpha");
    auto b = app("Beta");
    ASSERT_TRUE(together(*a, *b));
    run((*b)->setAcceptAutomatically((*a)->self().id, false));

    std::vector<std::shared_ptr<IncomingOffer>> shown;
    OfferQueue queue(*b->c, [&shown](std::shared_ptr<IncomingOffer> offer) -> QCoro::Task<void> {
        shown.push_back(offer);
        // The prompt's "Accept": the prompt closes, then the answer runs on its own.
        spawn(answerOffer(offer, true), "test accept");
        co_return;
    });
    auto t = (*a)->sendFiles((*b)->self().id, {source("x", "xx", "a"), source("y", "yyy")});
    ASSERT_TRUE(waitUntil([&] { return b->received.size() == 2; }, 20s));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->id, t->id());
    EXPECT_EQ(shown[0]->resolution(), OfferResolution::accepted);
    EXPECT_EQ(readFile(b->downloads + "/a/x"), "xx");
    EXPECT_EQ(readFile(b->downloads + "/y"), "yyy");
    ASSERT_TRUE(waitUntil([&] { return !a->notices.empty(); }));
    EXPECT_EQ(a->noticeTexts(), std::vector<QString>({"Sent to Beta."}));
    EXPECT_TRUE((*a)->failedSends().empty());
    EXPECT_TRUE(b->missed.empty());
    queue.dispose();
}

} // namespace
} // namespace zuvo
