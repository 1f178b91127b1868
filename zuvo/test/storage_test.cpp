#include "zuvo/app/storage.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include "zuvo/test/files.h"
#include "zuvo/testsupport/read_only_folder.h"
#include "zuvo_core/src/config.h"
#include "zuvo_core/src/node.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo {
namespace {

using test::ReadOnlyFolder;
using test::run;
using test::TestHome;
using test::waitUntil;
using namespace zuvo::test;
using namespace std::chrono_literals;

void touchLock(const QString& path) {
    writeBytes(path, {});
    setAge(path, 0);
}

// Keeps the umask at 0 while it lives, so modes come from the code alone.
struct OpenUmask {
    mode_t old = ::umask(0);
    ~OpenUmask() { ::umask(old); }
};

TEST(StateStoreTest, FirstWriteMakesPrivateFolderAndFileAndLeavesNothingBehind) {
    TestHome home;
    OpenUmask umask;
    const QString folder = home.path() + "/state/deeper";
    AppStorage storage(folder + "/zuvo_state.json");
    EXPECT_EQ(run(storage.read("zuvo.identity")), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(folder));

    run(storage.write("zuvo.identity", QString("{\"id\":\"x\"}")));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(storage.store().file()), 0600u);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"zuvo_state.json"});
    EXPECT_EQ(readBytes(storage.store().file()), R"({"zuvo.identity":"{\"id\":\"x\"}"})");

    // A leftover temporary file readable by everyone is not reused.
    writeBytes(storage.store().tempFile(), "old");
    ::chmod(QFile::encodeName(storage.store().tempFile()).constData(), 0666);
    ::chmod(QFile::encodeName(storage.store().file()).constData(), 0644);
    run(storage.write("zuvo.group", QString("c2VjcmV0")));
    EXPECT_EQ(modeOf(storage.store().file()), 0600u);
    EXPECT_FALSE(QFileInfo::exists(storage.store().tempFile()));
    EXPECT_EQ(run(storage.read("zuvo.group")), QString("c2VjcmV0"));
}

// Writes `content` with `mode` as a state file, checks that it reads as empty and stays untouched by
// reads, then that the next write moves it aside.
void expectKeptAsideOnWrite(const QByteArray& content, unsigned mode) {
    TestHome home;
    const QString folder = home.path() + "/state";
    makeFolders(folder, 0700);
    ManualClock clock(1'781'604'245'000); // 2026-06-16 10:04:05 UTC
    StoreTiming timing;
    timing.clock = clock.clock();
    AppStorage storage(folder + "/zuvo_state.json", timing);
    std::vector<std::pair<QString, QString>> told;
    storage.store().setDamagedHandler(
        [&](const QString& file, const QString& movedTo) { told.emplace_back(file, movedTo); });
    writeBytes(storage.store().file(), content);
    ASSERT_EQ(::chmod(QFile::encodeName(storage.store().file()).constData(), mode), 0);

    EXPECT_EQ(storage.store().readAll(), Json::object());
    EXPECT_EQ(run(storage.read("zuvo.group")), std::nullopt);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 1);

    LogCapture log;
    run(storage.writeApp("directTransfer", false));
    EXPECT_EQ(readBytes(storage.store().file()), R"({"app.directTransfer":false})");
    const QString aside = storage.store().file() + ".damaged-20260616T100405Z";
    EXPECT_EQ(QDir(folder).entryList(QDir::Files),
              (QStringList{"zuvo_state.json", "zuvo_state.json.damaged-20260616T100405Z"}));
    EXPECT_EQ(readBytes(aside), content);
    EXPECT_EQ(modeOf(aside), 0600u);
    EXPECT_EQ(told, (std::vector<std::pair<QString, QString>>{{storage.store().file(), aside}}));
    EXPECT_TRUE(log.contains(storage.store().file()) && log.contains(aside)) << log.text().toStdString();
}

const QByteArray kGoodState = R"({"zuvo.group":"c2VjcmV0","zuvo.identity":"x"})";

TEST(StateStoreTest, UndecodableFilesReadAsEmptyAndAreMovedAsideBeforeTheNextWrite) {
    QByteArray noise(600, Qt::Uninitialized);
    for (int i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 167 + 89) % 251);
    struct Row {
        const char* what;
        QByteArray content;
    };
    const Row rows[] = {
        {"truncated", kGoodState.left(kGoodState.size() / 2)},
        {"random bytes", noise},
        {"a JSON array", "[1,2]"},
        {"a JSON text", "\"text\""},
        {"not UTF-8", "{\"a\":\"\xff\xfe\"}"},
        {"nested too deep", QByteArray(65, '[') + QByteArray(65, ']')},
        {"empty", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        expectKeptAsideOnWrite(row.content, 0644);
    }
}

// A file that parses but holds a value of the node's that does not decode is damaged too: the node's
// start sets it aside at once (reported like an unreadable file) and goes on without that value, keeping
// the rest (the identity above all).
TEST(StateStoreTest, AValueThatDoesNotDecodeSetsTheFileAsideAndIsDropped) {
    const std::string identity = R"({"id":"0123456789abcdef0123456789abcdef","name":"Desk","kind":"mac"})";
    struct Row {
        const char* what;
        Json group;
    };
    const Row rows[] = {
        {"a secret that is not base64", "ESIzRFVmd4iZqrvM3e7/A!EiM0RVZneImaq7zN3u/wA="},
        {"a secret of 31 bytes", "ESIzRFVmd4iZqrvM3e7/ABEiM0RVZneImaq7zN3u/w=="},
        {"a number", 42},
        {"an object", Json::object()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TestHome home;
        ManualClock clock(1'781'604'245'000);
        StoreTiming timing;
        timing.clock = clock.clock();
        auto storage = std::make_shared<AppStorage>(home.path() + "/zuvo_state.json", timing);
        std::vector<QString> told;
        storage->store().setDamagedHandler(
            [&](const QString&, const QString& movedTo) { told.push_back(movedTo); });
        const Json stored{{"zuvo.identity", identity}, {"zuvo.group", row.group}, {"app.kept", true}};
        writeBytes(storage->store().file(), QByteArray::fromStdString(stored.dump()));

        ZuvoNode node(std::make_shared<ZuvoConfig>(QUrl("ws://127.0.0.1:1"), home.path() + "/in"), storage);
        run(node.init(DeviceKind::mac, "Other"));
        EXPECT_FALSE(node.paired());
        EXPECT_EQ(node.self().id, "0123456789abcdef0123456789abcdef");
        const QString aside = storage->store().file() + ".damaged-20260616T100405Z";
        EXPECT_EQ(told, std::vector<QString>{aside});
        EXPECT_EQ(readBytes(aside), QByteArray::fromStdString(stored.dump()));
        EXPECT_EQ(storage->store().readAll(), (Json{{"zuvo.identity", identity}, {"app.kept", true}}));
        // Nothing is left to set aside again.
        run(storage->damaged("zuvo.group"));
        EXPECT_EQ(told.size(), 1u);
        run(node.dispose());
    }
}

// Keeps this thread from passing over file modes while it lives, as root can: its capabilities for
// that leave the effective set (they stay permitted, and come back at the end).
class ModesApply {
public:
    ModesApply() {
        if (::syscall(SYS_capget, &m_header, m_saved) != 0) return;
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            reduced[cap / 32].effective &= ~(1u << (cap % 32));
        m_ok = ::syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~ModesApply() {
        if (m_ok) ::syscall(SYS_capset, &m_header, m_saved);
    }
    bool ok() const { return m_ok; }

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_ok = false;
};

// A file this user may not read (it belongs to another user, as after a start with sudo, or its folder
// does) is no damage: reads and changes fail with the reason, and the file is neither moved nor
// replaced.
TEST(StateStoreTest, AFileThisUserMayNotReadFailsAndStaysAsItIs) {
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "its folder" : "the file");
        TestHome home;
        const QString dir = home.path() + "/state";
        makeFolders(dir, 0700);
        AppStorage storage(dir + "/zuvo_state.json");
        std::vector<QString> told;
        storage.store().setDamagedHandler(
            [&](const QString&, const QString& movedTo) { told.push_back(movedTo); });
        writeBytes(storage.store().file(), kGoodState);
        const QByteArray closed = QFile::encodeName(folder ? dir : storage.store().file());
        // Closed to this user; for root, another user's and closed to everyone else, and the modes made
        // to apply to root as well.
        const bool root = ::geteuid() == 0;
        const mode_t open = folder ? 0700 : 0600;
        if (root) {
            ASSERT_EQ(::chown(closed.constData(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod(closed.constData(), root ? open : 0), 0);
        {
            ModesApply modes;
            if (root && !modes.ok()) GTEST_SKIP() << "cannot keep root from reading here";
            try {
                storage.store().readAll();
                ADD_FAILURE() << "the read did not fail";
            } catch (const FileSystemError& e) {
                EXPECT_EQ(e.message(), "cannot read: " + QString::fromLocal8Bit(std::strerror(EACCES)));
                EXPECT_EQ(e.path(), storage.store().file());
            }
            EXPECT_THROW(run(storage.read("zuvo.group")), FileSystemError);
            EXPECT_THROW(run(storage.writeApp("directTransfer", false)), FileSystemError);
        }
        if (root) {
            ASSERT_EQ(::chown(closed.constData(), 0, 0), 0);
        }
        ASSERT_EQ(::chmod(closed.constData(), open), 0);
        EXPECT_TRUE(told.empty());
        EXPECT_EQ(QDir(dir).entryList(QDir::Files), QStringList{"zuvo_state.json"});
        EXPECT_EQ(readBytes(storage.store().file()), kGoodState);
    }
}

TEST(StateStoreTest, ASecondDamagedFileInTheSameSecondKeepsTheFirst) {
    TestHome home;
    ManualClock clock(1'781'604'245'000);
    StoreTiming timing;
    timing.clock = clock.clock();
    AppStorage storage(home.path() + "/zuvo_state.json", timing);
    writeBytes(storage.store().file(), "first");
    run(storage.writeApp("a", 1));
    writeBytes(storage.store().file(), "second");
    run(storage.writeApp("a", 2));
    const QString aside = storage.store().file() + ".damaged-20260616T100405Z";
    EXPECT_EQ(readBytes(aside), "first");
    EXPECT_EQ(readBytes(aside + "-2"), "second");
}

TEST(StateStoreTest, AFolderInPlaceOfTheFileIsNeitherMovedNorReplaced) {
    TestHome home;
    AppStorage storage(home.path() + "/zuvo_state.json");
    makeFolders(storage.store().file());
    EXPECT_EQ(storage.store().readAll(), Json::object());
    EXPECT_THROW(run(storage.writeApp("a", 1)), FileSystemError);
    EXPECT_TRUE(QFileInfo(storage.store().file()).isDir());
    EXPECT_EQ(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"zuvo_state.json"});
}

TEST(StateStoreTest, ChangesKeepKeyOrderAndAlwaysRewrite) {
    TestHome home;
    JsonStore store(home.path() + "/s.json");
    writeBytes(store.file(), R"({ "a": 1, "b": [2], "c": {"z":1,"y":2} })");
    run(store.set("zzz", nullptr)); // absent key removed: still rewritten, compactly
    EXPECT_EQ(readBytes(store.file()), R"({"a":1,"b":[2],"c":{"z":1,"y":2}})");
    run(store.set("b", "two"));
    run(store.set("d", 4));
    run(store.set("a", nullptr));
    EXPECT_EQ(readBytes(store.file()), R"({"b":"two","c":{"z":1,"y":2},"d":4})");
    EXPECT_EQ(store.get("d"), Json(4));
    EXPECT_TRUE(store.get("a").is_null());
    // Numbers keep their kind: an integer never turns into 10.0 or back.
    run(store.set("f", 10.0));
    EXPECT_EQ(readBytes(store.file()), R"({"b":"two","c":{"z":1,"y":2},"d":4,"f":10.0})");
}

TEST(StateStoreTest, StringReadsOnlyGiveTextWhileAppReadsGiveAnyValue) {
    TestHome home;
    AppStorage storage(home.path() + "/zuvo_state.json");
    writeBytes(storage.store().file(),
               R"({"zuvo.roster":"{}","app.updateCheckedAt":1700000000000,"app.mac.receivedPopup":true})");
    EXPECT_EQ(run(storage.read("zuvo.roster")), QString("{}"));
    EXPECT_EQ(run(storage.read("app.updateCheckedAt")), std::nullopt);
    EXPECT_EQ(run(storage.read("app.mac.receivedPopup")), std::nullopt);
    EXPECT_EQ(run(storage.readApp("updateCheckedAt")), Json(1700000000000));
    EXPECT_EQ(run(storage.readApp("mac.receivedPopup")), Json(true));
    run(storage.write("zuvo.roster", std::nullopt));
    run(storage.writeApp("mac.receivedPopup", nullptr));
    run(storage.writeApp("links.name", "Ann"));
    EXPECT_EQ(readBytes(storage.store().file()),
              R"({"app.updateCheckedAt":1700000000000,"app.links.name":"Ann"})");
}

std::function<void(Json&)> appendToLog(int n) {
    return [n](Json& o) { o["log"].push_back(n); };
}

TEST(StateStoreTest, UpdatesRunInCallOrderAndAFailedOneStopsNothing) {
    TestHome home;
    JsonStore store(home.path() + "/s.json");
    // A held lock makes all three wait, so they are truly queued behind each other.
    makeFolders(home.path());
    touchLock(store.lockFile());
    Outcome first, second, third;
    spawn(track(store.update(appendToLog(1)), &first), "first");
    spawn(track(store.update([](Json& o) {
              o["log"].push_back(2);
              throw FormatError("change refused");
          }),
                &second),
          "second");
    spawn(track(store.update(appendToLog(3)), &third), "third");
    EXPECT_FALSE(first.done);
    QFile::remove(store.lockFile());
    ASSERT_TRUE(waitUntil([&] { return third.done; }));
    EXPECT_TRUE(first.done && second.done);
    EXPECT_FALSE(first.error || third.error);
    EXPECT_THROW(std::rethrow_exception(second.error), FormatError);
    EXPECT_EQ(readBytes(store.file()), R"({"log":[1,3]})");
    EXPECT_FALSE(QFileInfo::exists(store.lockFile()));

    // The change's own result comes back to the caller.
    EXPECT_EQ(run(store.update([](Json& o) { return o["log"].size(); })), 2u);

    // A value that cannot be encoded fails that update and leaves the file as it was.
    EXPECT_TRUE(failureOf(store.set("bad", std::string("\xff"))));
    EXPECT_EQ(readBytes(store.file()), R"({"log":[1,3]})");
    EXPECT_FALSE(QFileInfo::exists(store.lockFile()));
}

// The lock's waits scaled down from 5 s (stale) and 10 s (timeout); the rules are the same.
StoreTiming shortLockTiming() {
    StoreTiming timing;
    timing.staleLock = 1s;
    timing.lockTimeout = 2s;
    return timing;
}

TEST(StateStoreLockTest, LeftoverLockIsRemovedAndAYoungOneIsWaitedOut) {
    TestHome home;
    JsonStore store(home.path() + "/s.json", shortLockTiming());
    makeFolders(home.path());

    // Older than the stale age: removed, and the write goes through on the first attempt, without a pause.
    touchLock(store.lockFile());
    setAge(store.lockFile(), 1200);
    auto task = store.set("a", 1);
    EXPECT_TRUE(task.isReady());
    EXPECT_EQ(readBytes(store.file()), R"({"a":1})");
    EXPECT_FALSE(QFileInfo::exists(store.lockFile()));

    // Younger: the write waits until the lock has passed the stale age.
    touchLock(store.lockFile());
    setAge(store.lockFile(), 300);
    const auto lockTime = mtimeMs(store.lockFile());
    Outcome write;
    spawn(track(store.set("a", 2), &write), "write");
    test::spinFor(100ms);
    EXPECT_FALSE(write.done);
    ASSERT_TRUE(waitUntil([&] { return write.done; }, 10s));
    EXPECT_FALSE(write.error);
    EXPECT_GT(mtimeMs(store.file()), lockTime + 1000);
    EXPECT_EQ(readBytes(store.file()), R"({"a":2})");
    EXPECT_FALSE(QFileInfo::exists(store.lockFile()));
}

// A folder that cannot be made, or one nothing can be created in: no other writer holds anything, so
// there is nothing to wait out, and the reason is told at once.
TEST(StateStoreLockTest, AFolderThatCannotBeWrittenFailsAtOnceWithItsReason) {
    TestHome home;
    touchLock(home.path() + "/not-a-folder");
    ReadOnlyFolder locked(home.path() + "/locked");
    if (locked.writable()) GTEST_SKIP() << "no read-only folder here";
    struct Case {
        QString file;
        QString message;
        QString path;
    };
    const QString reason = QString::fromLocal8Bit(std::strerror(getuid() == 0 ? EPERM : EACCES));
    const Case cases[] = {
        {home.path() + "/not-a-folder/state/s.json", "cannot create folder: File exists",
         home.path() + "/not-a-folder"},
        {home.path() + "/locked/s.json", "cannot create the lock file: " + reason,
         home.path() + "/locked/s.json.lock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        JsonStore store(c.file);
        auto task = store.set("a", 1);
        EXPECT_TRUE(task.isReady());
        try {
            run(std::move(task));
            ADD_FAILURE() << "the write went through";
        } catch (const FileSystemError& e) {
            EXPECT_EQ(e.message().toStdString(), c.message.toStdString());
            EXPECT_EQ(e.path().toStdString(), c.path.toStdString());
        }
    }
}

TEST(StateStoreLockTest, ALockKeptFreshTimesOutAndTheNextUpdateWorks) {
    TestHome home;
    JsonStore store(home.path() + "/s.json", shortLockTiming());
    makeFolders(home.path());
    touchLock(store.lockFile());
    QTimer keeper;
    QObject::connect(&keeper, &QTimer::timeout, [&] { touchLock(store.lockFile()); });
    keeper.start(100);

    Outcome write;
    spawn(track(store.set("a", 1), &write), "write");
    ASSERT_TRUE(waitUntil([&] { return write.done; }, 30s));
    ASSERT_TRUE(write.error) << "the write went through although the lock was kept fresh";
    try {
        std::rethrow_exception(write.error);
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.message(), "lock timeout");
        EXPECT_EQ(e.path(), store.lockFile());
    } catch (...) {
        ADD_FAILURE() << "expected the lock timeout";
    }
    EXPECT_FALSE(QFileInfo::exists(store.file()));

    keeper.stop();
    QFile::remove(store.lockFile());
    run(store.set("a", 2));
    EXPECT_EQ(readBytes(store.file()), R"({"a":2})");
}

TEST(StateStoreLockTest, TwoProcessesCountingTogetherLoseNothing) {
    TestHome home;
    const QString file = home.path() + "/state/counter.json";
    ASSERT_TRUE(runTogether(ZUVO_STORE_INCREMENT, {{file, "200"}, {file, "200"}}));
    EXPECT_EQ(JsonStore(file).get("counter"), Json(400));
    EXPECT_FALSE(QFileInfo::exists(file + ".lock"));
}

} // namespace
} // namespace zuvo
