// The relay on its own data folder: the room it keeps for deletions on a disk that strangers filled, a
// store that is gone or damaged, one relay per folder, and the earlier files' fields checked at import.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "tools/relay/relay_store.h"
#include "tools/relay/test/relay_test_support.h"

namespace zuvo::relay::test {
namespace {

constexpr qint64 kMargin = 1 << 20; // what the relay keeps free on a disk this small

// A share of one file of one chunk, created, uploaded and completed: 200 when all went through, else
// the first refusal's status.
int storeShare(const QString& base, const QString& group, const QByteArray& token, const QString& id,
               std::int64_t expires, const QByteArray& chunk) {
    const QString path = "/g/" + group + "/shares";
    const int created =
        request(base, "POST", path, token, createBody(id, expires, QByteArray(40, 'm'), chunk.size())).status;
    if (created != 201) return created;
    const int put = request(base, "PUT", path + "/" + id + "/0/0", token, bodyOf(chunk)).status;
    if (put != 200) return put;
    return request(base, "POST", path + "/" + id + "/complete", token).status;
}

// Strangers, each with a group of its own, a roster of 9 KB and a share of 60 KB, until the relay has
// refused three new groups in a row; `next` numbers them across calls.
void fillWithStrangers(const QUrl& url, int* next) {
    const QString base = shareHttpBase(url);
    const std::int64_t expires = systemNowMs() + 20LL * 86'400'000;
    const QByteArray chunk = randomBytes(60'000, 11);
    for (int refused = 0; refused < 3 && *next < 3000;) {
        const int n = (*next)++;
        const QString group = QStringLiteral("5%1").arg(n, 31, 16, QLatin1Char('0'));
        const QByteArray token = relayToken(char('A' + n % 26));
        Client c;
        if (!openAt(c, url, group, kDevA, token)) {
            ++refused;
            continue;
        }
        refused = 0;
        c.sendJson({{"t", "roster.put"}, {"ver", 1}, {"blob", std::string(9000, 'A')}});
        waitUntil([&] { return !c.json("roster").empty() || c.ended; });
        storeShare(base, group, token, shareId(char('a' + n / 250), n % 250), expires, chunk);
    }
}

// A group.delete from one of the group's devices (kDevB, which the group must know already once the disk
// is full); true when the relay confirmed it.
bool deleteGroup(const QUrl& url, const QString& group, const QByteArray& token) {
    Client c;
    if (!openAt(c, url, group, kDevB, token)) return false;
    c.sendJson({{"t", "group.delete"}});
    return c.waitForEnd() && c.closeCode == 4003;
}

// Lets kDevB into the group while the disk has room, so that it can connect later.
void meetDevice(const QUrl& url, const QString& group, const QByteArray& token) {
    Client c;
    ASSERT_TRUE(openAt(c, url, group, kDevB, token));
}

// The share's link answers 404 for its manifest and its chunk.
void expectGone(const QString& base, const QString& id) {
    EXPECT_EQ(request(base, "GET", "/s/" + id + "/meta", {}).status, 404);
    EXPECT_EQ(request(base, "GET", "/s/" + id + "/0/0", {}).status, 404);
}

// A new group that stores a roster.
bool newGroupWorks(const QUrl& url, const QString& group) {
    Client c;
    if (!openAt(c, url, group, kDevA, relayToken('n'))) return false;
    c.sendJson({{"t", "roster.put"}, {"ver", 1}, {"blob", std::string(1000, 'B')}});
    return c.waitForJson("roster");
}

// The relay program on a small disk (one address plays every stranger, so with `unbounded` nothing is
// bounded per address); start() kills the one running first, as a crash would.
struct RelayOnDisk {
    RelayOnDisk(const SmallDisk& on, bool unbounded) : disk(on) {
        args = QStringList{"--listen", "127.0.0.1:0", "--data", disk.path()};
        if (unbounded) args += QStringList{"--address-groups-per-hour", "0", "--address-share-bytes", "0"};
    }
    bool start(const QStringList& environment = {}) {
        if (relay) relay->kill();
        relay = std::make_unique<RelayProgram>(args, environment, disk.wrapper());
        url = relay->waitForAddress();
        base = shareHttpBase(url);
        return url.isValid();
    }

    const SmallDisk& disk;
    QStringList args;
    std::unique_ptr<RelayProgram> relay;
    QUrl url;
    QString base;
};

TEST(RelayOnAFullDisk, DeletesPurgesAndGroupDeletionsFreeADiskStrangersFilled) {
    SmallDisk disk("24m");
    if (!disk.ok()) GTEST_SKIP() << "no tmpfs in a private mount namespace here (unshare)";
    RelayOnDisk relay(disk, true);
    ASSERT_TRUE(relay.start());
    const QUrl& url = relay.url;
    const QString& base = relay.base;

    // The honest groups: one with shares (one of them expires in an hour), two whose devices will delete
    // them.
    const QString honest = hexId('1'), doomed = hexId('2'), doomedLater = hexId('3');
    const QByteArray token = relayToken('h');
    const std::int64_t day = systemNowMs() + 86'400'000, hour = systemNowMs() + 3'600'000;
    const QByteArray chunk = randomBytes(786'000, 3);
    const qint64 freed = 500'000; // at least, once the log has taken its pages for the change
    const QString kept = shareId('k'), removed = shareId('r'), removedLater = shareId('q'),
                  expiring = shareId('e');
    for (const QString& id : {kept, removed, removedLater})
        ASSERT_EQ(storeShare(base, honest, token, id, day, chunk), 200);
    ASSERT_EQ(storeShare(base, honest, token, expiring, hour, chunk), 200);
    for (const QString& group : {doomed, doomedLater}) {
        ASSERT_EQ(storeShare(base, group, token, shareId('d', group == doomed ? 1 : 2), day, chunk), 200);
        meetDevice(url, group, token);
    }

    int strangers = 0;
    fillWithStrangers(url, &strangers);
    const qint64 full = disk.available();
    // The disk is full up to the margin (1 MiB on this disk) and no further.
    EXPECT_GT(full, 0);
    EXPECT_LT(full, kMargin + 128 * 1024);
    EXPECT_FALSE(newGroupWorks(url, hexId('6')));
    EXPECT_EQ(storeShare(base, honest, token, shareId('x'), day, chunk), 507);

    // A share's deletion and a group's deletion go through and give their space back; then a new group
    // has room.
    EXPECT_EQ(request(base, "DELETE", "/g/" + honest + "/shares/" + removed, token).status, 200);
    EXPECT_TRUE(waitUntil([&] { return disk.available() >= full + freed; }));
    const qint64 afterDelete = disk.available();
    EXPECT_TRUE(deleteGroup(url, doomed, token));
    EXPECT_TRUE(waitUntil([&] { return disk.available() >= afterDelete + freed; }));
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(disk.inside("shares/" + doomed)); }));
    EXPECT_TRUE(newGroupWorks(url, hexId('7')));

    // Full again, and killed in that state: the start purges the share that expired meanwhile (the
    // clock two hours on), and deletions go through again.
    fillWithStrangers(url, &strangers);
    const qint64 fullAgain = disk.available();
    EXPECT_LT(fullAgain, kMargin + 128 * 1024);
    ASSERT_TRUE(relay.start({"ZUVO_RELAY_CLOCK_OFFSET_MS=7200000"})) << "no start on the full disk";
    EXPECT_TRUE(
        waitUntil([&] { return !QFileInfo::exists(disk.inside("shares/" + honest + "/" + expiring)); }));
    EXPECT_GE(disk.available(), fullAgain + freed);
    EXPECT_EQ(request(base, "GET", "/s/" + expiring + "/meta", {}).status, 404);
    const qint64 afterPurge = disk.available();
    EXPECT_EQ(request(base, "DELETE", "/g/" + honest + "/shares/" + removedLater, token).status, 200);
    EXPECT_TRUE(waitUntil([&] { return disk.available() >= afterPurge + freed; }));
    EXPECT_TRUE(deleteGroup(url, doomedLater, token));
    EXPECT_TRUE(newGroupWorks(url, hexId('8')));
    // What nobody deleted is all there.
    EXPECT_EQ(request(base, "GET", "/s/" + kept + "/0/0", {}).body, chunk);
    Client again;
    EXPECT_TRUE(openAt(again, url, hexId('7'), kDevA, relayToken('n')));
    EXPECT_EQ(again.json("hello").front()["roster"]["ver"], 1);
}

// Sixty groups made while there was room, then the disk filled to the margin with shares: nothing that
// would grow the store is taken any more (push tokens, device ids the groups have not seen), free space
// stays at the margin, and the owner's deletions go through, also after a kill.
TEST(RelayOnAFullDisk, NothingGrowsPastTheMarginAndTheOwnerStillDeletes) {
    SmallDisk disk("32m");
    if (!disk.ok()) GTEST_SKIP() << "no tmpfs in a private mount namespace here (unshare)";
    RelayOnDisk relay(disk, true);
    ASSERT_TRUE(relay.start());
    const QUrl& url = relay.url;
    const QString& base = relay.base;

    const QString honest = hexId('1');
    const QByteArray token = relayToken('h');
    const std::int64_t day = systemNowMs() + 86'400'000;
    const QByteArray small = randomBytes(20'000, 4);
    const std::vector<QString> links = {shareId('o', 1), shareId('o', 2)};
    for (const QString& id : links)
        ASSERT_EQ(storeShare(base, honest, token, id, day, small), 200);
    const auto early = [](int n) { return hexId('6', n); };
    for (int n = 0; n < 60; ++n)
        meetDevice(url, early(n), relayToken('e'));

    // Shares of a stranger until the disk is at the margin: large ones, then small ones to the brim.
    const QString stranger = hexId('9');
    int made = 0;
    const QByteArray large = randomBytes(400'000, 5);
    // What the shares leave above the margin is less than a share's block, but may still hold a device's
    // row for as long as the log reuses its pages; another program takes that last bit, so that every
    // kind of growth meets the margin.
    const auto fillToTheMargin = [&](const QString& filler) {
        for (const QByteArray& chunk : {large, small})
            while (storeShare(base, stranger, relayToken('s'), shareId('z', made++), day, chunk) == 200) {
            }
        EXPECT_LT(disk.available(), kMargin + 64 * 1024);
        QFile file(disk.inside(filler));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const qint64 above = disk.available() - (kMargin - 8 * 1024);
        if (above > 0) {
            ASSERT_EQ(file.write(QByteArray(above, 'f')), above);
        }
        file.close();
        EXPECT_LT(disk.available(), kMargin);
    };
    fillToTheMargin("filler-before");

    // Per group: a device it has not seen, and a 4 KiB push token from one it knows. What still fits
    // above the margin may be taken; after that each is refused with the reason (the device's socket
    // stays open for the token), and the free space never goes below the margin.
    const auto tryToGrow = [&](int from, int to) {
        SCOPED_TRACE(from);
        bool anyRefused = false;
        qint64 least = disk.available();
        for (int n = from; n < to; ++n) {
            SCOPED_TRACE(n);
            const RawResponse newcomer = rawUpgrade(url.port(), groupTarget("", early(n), hexId('d', n)),
                                                    {{"Authorization", "Bearer " + relayToken('e')}});
            Client known;
            ASSERT_TRUE(openAt(known, url, early(n), kDevB, relayToken('e')));
            known.sendJson({{"t", "push.register"}, {"token", std::string(4096, 't')}});
            known.sendText("ping");
            ASSERT_TRUE(known.waitForTexts("pong", 1));
            least = std::min(least, disk.available());
            const bool refused = newcomer.status == 503 && !known.json("error").empty();
            if (!refused) continue;
            anyRefused = true;
            EXPECT_TRUE(newcomer.body.contains(R"("code":"unavailable")")) << newcomer.body.toStdString();
            EXPECT_EQ(known.json("error").front()["code"], "unavailable");
            EXPECT_FALSE(known.ended);
            Client again;
            ASSERT_TRUE(openAt(again, url, early(n), kDevB, relayToken('e')));
            EXPECT_TRUE(again.json("hello").front()["push"].empty());
        }
        // A later attempt may still be taken when the log gave space back in between (when that
        // happens depends on the machine's pace); what holds every time is that growth is refused and
        // the free space stays at the margin. (What a few commits write beyond their rows' bytes is in
        // the margin's slack.)
        EXPECT_TRUE(anyRefused);
        EXPECT_GE(least, kMargin - 128 * 1024);
    };
    tryToGrow(0, 30);

    // The owner deletes a link (it answers 404 at once) and a group.
    EXPECT_EQ(request(base, "DELETE", "/g/" + honest + "/shares/" + links[0], token).status, 200);
    expectGone(base, links[0]);
    EXPECT_TRUE(deleteGroup(url, early(0), relayToken('e')));

    // The same after a kill. The start cuts the write-ahead log back, which gives its space back to the
    // disk: the stranger takes it first.
    ASSERT_TRUE(relay.start()) << "no start on the full disk";
    expectGone(base, links[0]);
    fillToTheMargin("filler-after");
    tryToGrow(30, 60);
    EXPECT_EQ(request(base, "DELETE", "/g/" + honest + "/shares/" + links[1], token).status, 200);
    expectGone(base, links[1]);
    EXPECT_TRUE(deleteGroup(url, early(1), relayToken('e')));
}

// Another program filled the disk to its last byte: the relay gives back its reserve so that a share's
// deletion and a group's deletion go through, says so, and makes the reserve again once there is room;
// a relay killed on the full disk starts and deletes too.
TEST(RelayOnAFullDisk, ADiskAnotherProgramFilledStillTakesDeletions) {
    SmallDisk disk("16m");
    if (!disk.ok()) GTEST_SKIP() << "no tmpfs in a private mount namespace here (unshare)";
    RelayOnDisk relay(disk, false);
    ASSERT_TRUE(relay.start());
    const QUrl& url = relay.url;
    const QString& base = relay.base;
    EXPECT_EQ(QFileInfo(disk.inside("relay.reserve")).size(), kMargin);

    const QString honest = hexId('1');
    const QByteArray token = relayToken('h');
    const std::int64_t day = systemNowMs() + 86'400'000;
    const std::vector<QString> links = {shareId('o', 1), shareId('o', 2)};
    for (const QString& id : links)
        ASSERT_EQ(storeShare(base, honest, token, id, day, randomBytes(30'000, 6)), 200);
    const std::vector<QString> doomed = {hexId('2'), hexId('3')};
    for (const QString& group : doomed)
        meetDevice(url, group, token);

    disk.fill();
    ASSERT_EQ(disk.available(), 0);
    EXPECT_EQ(request(base, "DELETE", "/g/" + honest + "/shares/" + links[0], token).status, 200);
    expectGone(base, links[0]);
    EXPECT_TRUE(deleteGroup(url, doomed[0], token));
    const QByteArray said = relay.relay->standardError();
    EXPECT_TRUE(said.contains("gave back the reserve")) << said.toStdString();
    EXPECT_EQ(said.count("gave back the reserve"), 1) << said.toStdString();

    // Room again: the reserve comes back.
    disk.free();
    EXPECT_TRUE(waitUntil([&] { return QFileInfo(disk.inside("relay.reserve")).size() == kMargin; },
                          std::chrono::seconds(20)));

    // Full to the last byte again, and killed: the start finds no room for its own writes, takes it from
    // the reserve, and the owner deletes.
    disk.fill();
    ASSERT_TRUE(relay.start()) << "no start on the full disk";
    EXPECT_EQ(request(base, "DELETE", "/g/" + honest + "/shares/" + links[1], token).status, 200);
    expectGone(base, links[1]);
    EXPECT_TRUE(deleteGroup(url, doomed[1], token));
    EXPECT_TRUE(relay.relay->standardError().contains("gave back the reserve"));
}

// A store whose files were lost or damaged refuses the start with a sentence naming the file, and starts
// empty only when told to.
TEST(RelayStart, AStoreThatIsGoneOrDamagedIsRefusedUnlessANewOneIsAskedFor) {
    struct Damage {
        const char* what;
        bool killed; // the relay before did not stop cleanly
        std::function<void(const QDir&)> apply;
        const char* says;
    };
    const std::vector<Damage> damages = {
        {"relay.db cut to 0 bytes", false, [](const QDir& d) { QFile(d.filePath("relay.db")).resize(0); },
         "relay.db is empty"},
        // (Without the folder's note: the shares left show that a store was there.)
        {"relay.db deleted, shares/ left", false,
         [](const QDir& d) {
             QFile::remove(d.filePath("relay.db"));
             QFile::remove(d.filePath("relay.state"));
         },
         "relay.db is missing"},
        {"relay.db-wal deleted after a kill", true,
         [](const QDir& d) { QFile::remove(d.filePath("relay.db-wal")); },
         "relay.db-wal is missing after a relay that did not stop cleanly"},
        {"relay.db overwritten past its first page", false,
         [](const QDir& d) {
             QFile db(d.filePath("relay.db"));
             ASSERT_TRUE(db.open(QIODevice::ReadWrite));
             const qint64 size = db.size();
             db.seek(16384);
             db.write(randomBytes(size - 16384, 5));
         },
         "relay.db is damaged"},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        QTemporaryDir dir;
        const QStringList args = {"--listen", "127.0.0.1:0", "--data", dir.path()};
        {
            RelayProgram relay(args);
            const QUrl url = relay.waitForAddress();
            Client a;
            ASSERT_TRUE(openAt(a, url, kGroup, kDevA, relayToken('t')));
            a.sendJson({{"t", "roster.put"}, {"ver", 1}, {"blob", std::string(20000, 'R')}});
            ASSERT_TRUE(a.waitForJson("roster"));
            ASSERT_EQ(storeShare(shareHttpBase(url), kGroup, relayToken('t'), shareId('s'),
                                 systemNowMs() + 3'600'000, randomBytes(1000)),
                      200);
            if (damage.killed)
                relay.kill();
            else
                ASSERT_TRUE(relay.stop());
        }
        damage.apply(QDir(dir.path()));
        {
            RelayProgram refused(args);
            EXPECT_EQ(refused.waitForExit(), 1);
            const QByteArray said = refused.standardError();
            EXPECT_TRUE(said.contains(damage.says)) << said.toStdString();
            EXPECT_TRUE(said.contains(dir.path().toUtf8())) << said.toStdString();
            EXPECT_TRUE(said.contains("--new-store")) << said.toStdString();
        }
        // Refused again and again: nothing of the start is taken for a store.
        EXPECT_EQ(RelayProgram(args).waitForExit(), 1);

        RelayProgram fresh(args + QStringList{"--new-store"});
        const QUrl url = fresh.waitForAddress();
        ASSERT_TRUE(url.isValid());
        // Empty on purpose: the group is new to it, and what was left is kept aside.
        Client b;
        EXPECT_TRUE(openAt(b, url, kGroup, kDevA, relayToken('x')));
        EXPECT_EQ(QDir(dir.path()).entryList({"old-store-*"}, QDir::Dirs).size(), 1u);
        ASSERT_TRUE(fresh.stop());
        // And from now on it is the folder's store.
        RelayProgram next(args);
        ASSERT_TRUE(next.waitForAddress().isValid());
        Client c;
        EXPECT_FALSE(openAt(c, next.waitForAddress(), kGroup, kDevA, relayToken('t')));
    }
}

// The database itself notes a stop that was not clean: removing relay.state with the log after a kill is
// refused as a lost log is, while a copy that SQLite's backup made as the relay ran is taken as it is.
TEST(RelayStart, TheStoreKnowsItsLastStopWasNotCleanWhereACopyOfItDoesNot) {
    QTemporaryDir dir;
    const QDir data(dir.path());
    const QStringList args = {"--listen", "127.0.0.1:0", "--data", dir.path()};
    const QString copy = dir.filePath("copy.db");
    {
        RelayProgram relay(args);
        const QUrl url = relay.waitForAddress();
        Client a;
        ASSERT_TRUE(openAt(a, url, kGroup, kDevA, relayToken('t')));
        a.sendJson({{"t", "roster.put"}, {"ver", 1}, {"blob", "one"}});
        ASSERT_TRUE(a.waitForJson("roster"));
        sqlite3* from = nullptr;
        sqlite3* to = nullptr;
        ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(data.filePath("relay.db")).constData(), &from,
                                  SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_open(QFile::encodeName(copy).constData(), &to), SQLITE_OK);
        sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
        ASSERT_NE(backup, nullptr);
        EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
        sqlite3_backup_finish(backup);
        sqlite3_close(to);
        sqlite3_close(from);
        a.sendJson({{"t", "roster.put"}, {"ver", 2}, {"blob", "two"}});
        ASSERT_TRUE(a.waitForJson("roster", 2));
        relay.kill();
    }
    for (const char* name : {"relay.state", "relay.db-wal", "relay.db-shm"})
        ASSERT_TRUE(QFile::remove(data.filePath(name))) << name;
    RelayProgram refused(args);
    EXPECT_EQ(refused.waitForExit(), 1);
    const QByteArray said = refused.standardError();
    EXPECT_TRUE(said.contains("relay.db-wal is missing after a relay that did not stop cleanly"))
        << said.toStdString();
    EXPECT_TRUE(said.contains("--new-store")) << said.toStdString();

    // The copy in the store's place: its roster is what the relay had answered when it was made.
    ASSERT_TRUE(QFile::remove(data.filePath("relay.db")));
    ASSERT_TRUE(QFile::rename(copy, data.filePath("relay.db")));
    RelayProgram restored(args);
    const QUrl url = restored.waitForAddress();
    ASSERT_TRUE(url.isValid()) << restored.standardError().toStdString();
    Client b;
    ASSERT_TRUE(openAt(b, url, kGroup, kDevA, relayToken('t')));
    EXPECT_EQ(b.json("hello").front()["roster"]["ver"], 1);
}

TEST(RelayStart, ASecondRelayOnTheSameFolderIsRefused) {
    QTemporaryDir dir;
    const QStringList args = {"--listen", "127.0.0.1:0", "--data", dir.path()};
    RelayProgram first(args);
    ASSERT_TRUE(first.waitForAddress().isValid());
    RelayProgram second(args);
    EXPECT_EQ(second.waitForExit(), 1);
    EXPECT_TRUE(second.standardError().contains(
        QStringLiteral("another zuvo-relay uses %1 (pid %2)").arg(dir.path()).arg(first.pid()).toUtf8()));
    ASSERT_TRUE(first.stop());
    RelayProgram third(args);
    EXPECT_TRUE(third.waitForAddress().isValid());
}

// An earlier relay's groups file whose fields have the wrong type refuses the start with the file and
// the field named (never an abort), and imports nothing.
TEST(RelayStart, AnEarlierGroupsFileOfTheWrongShapeIsRefusedByName) {
    const QByteArray id = kGroup.toLatin1();
    const QByteArray token = R"("token":"abcd")";
    struct Case {
        QByteArray groups;  // groups.json
        QByteArray journal; // groups.journal
        QString says;
    };
    const std::vector<Case> cases = {
        {R"({"groups":{")" + id + R"(":{)" + token + R"(,"deleted":"yes"}}})", {}, R"("deleted")"},
        {R"({"groups":{")" + id + R"(":{)" + token + R"(,"deleted":null}}})", {}, R"("deleted")"},
        {R"({"groups":{")" + id + R"(":{)" + token + R"(,"deleted":1}}})", {}, R"("deleted")"},
        {R"({"groups":{")" + id + R"(":{"token":5}}})", {}, R"("token")"},
        {R"({"groups":{")" + id + R"(":{"roster":{"ver":"4","blob":"Um9z"}}}})", {}, R"("roster.ver")"},
        {R"({"groups":{")" + id + R"(":{"push":{"d":5}}}})", {}, R"("push.d")"},
        {R"({"groups":{")" + id + R"(":{"devices":"d"}}})", {}, R"("devices")"},
        {R"({"groups":{"ABCDEF":{"deleted":false}}})", {}, "\"ABCDEF\" is not 32 hex characters"},
        {R"({"groups":{}})",
         R"({"g":")" + id +
             R"(","s":{"deleted":"yes"}})"
             "\n",
         "groups.journal line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.groups.toStdString() + c.journal.toStdString());
        QTemporaryDir dir;
        for (const auto& [name, bytes] :
             {std::pair{"groups.json", c.groups}, std::pair{"groups.journal", c.journal}}) {
            if (bytes.isEmpty()) continue;
            QFile f(dir.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        RelayStore store(dir.path());
        EXPECT_FALSE(store.isOpen());
        EXPECT_TRUE(store.errorString().contains(c.says)) << store.errorString().toStdString();
        EXPECT_TRUE(store.errorString().contains(dir.path())) << store.errorString().toStdString();
        EXPECT_TRUE(QFile::exists(dir.filePath("groups.json")));
    }
    // The program ends with status 1 and says so.
    QTemporaryDir dir;
    QFile f(dir.filePath("groups.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(cases.front().groups);
    f.close();
    RelayProgram relay({"--listen", "127.0.0.1:0", "--data", dir.path()});
    EXPECT_EQ(relay.waitForExit(), 1);
    EXPECT_TRUE(relay.standardError().contains("groups.json: group " + id + R"(: the field "deleted")"));
}

} // namespace
} // namespace zuvo::relay::test
