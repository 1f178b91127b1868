#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/partial.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace std::chrono_literals;

namespace {

const QString kSender = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kStranger = QStringLiteral("ffffffffffffffffffffffffffffffff");
const QString kOfferId = QStringLiteral("99999999999999999999999999999999");

QString idOf(char c) {
    return QString(32, QLatin1Char(c));
}

QByteArray pattern(std::int64_t length, char seed = 0) {
    QByteArray bytes(int(length), Qt::Uninitialized);
    for (std::int64_t i = 0; i < length; ++i)
        bytes[int(i)] = char((i * 31 + seed) & 0xff);
    return bytes;
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

QString sha256Hex(const QByteArray& bytes) {
    return hexEncode(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
}

PartialManifest manifestOf(std::vector<PartialFile> files, std::int64_t created = 1000,
                           QString from = kSender) {
    return {std::move(from), created, std::move(files)};
}

// Sets a folder's modification time to `ms` since the epoch.
void setFolderTime(const QString& path, std::int64_t ms) {
    const auto sys = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    std::filesystem::last_write_time(path.toStdString(), std::chrono::file_clock::from_sys(sys));
}

} // namespace

TEST(PartialManifest, TextIsCompactWithKeysInOrder) {
    const auto manifest = manifestOf(
        {{"Zeugnis ä.pdf", QStringLiteral("Docs/2024"), 1234, 1700000000123, "Docs/2024/Zeugnis ä.pdf"},
         {"a:b", std::nullopt, 0, std::nullopt, "a_b"}},
        1700000000000);
    EXPECT_EQ(
        manifest.toJson().dump(),
        "{\"v\":1,\"from\":\"0123456789abcdef0123456789abcdef\",\"created\":1700000000000,\"files\":["
        "{\"name\":\"Zeugnis \xc3\xa4.pdf\",\"path\":\"Docs/2024\",\"size\":1234,\"mtime\":1700000000123,"
        "\"rel\":\"Docs/2024/Zeugnis \xc3\xa4.pdf\"},"
        "{\"name\":\"a:b\",\"path\":null,\"size\":0,\"mtime\":null,\"rel\":\"a_b\"}]}");

    test::TestHome home;
    const QString folder = home.sub("stage");
    writeManifest(folder, manifest);
    EXPECT_EQ(readFile(folder + "/.zuvo-partial.json"), QByteArray::fromStdString(manifest.toJson().dump()));
    EXPECT_FALSE(QFile::exists(folder + "/.zuvo-partial.json.tmp"));
    EXPECT_EQ(readManifest(folder), manifest);

    // Rewriting replaces the old manifest; a folder that does not exist is an error for the caller.
    auto changed = manifest;
    changed.created = 5;
    writeManifest(folder, changed);
    EXPECT_EQ(readManifest(folder)->created, 5);
    EXPECT_THROW(writeManifest(folder + "/missing", manifest), FileSystemError);
}

TEST(PartialManifest, ParsingRejectsAnythingOutOfShape) {
    const std::string from = ss(kSender);
    auto text = [&](const std::string& top, const std::string& entry) {
        return "{" + top + ",\"files\":[" + entry + "]}";
    };
    const std::string goodTop = R"("v":1,"from":")" + from + R"(","created":5)";
    const std::string goodEntry = R"({"name":"x","path":null,"size":3,"mtime":null,"rel":"d/x"})";
    ASSERT_TRUE(PartialManifest::parse(Json::parse(text(goodTop, goodEntry))));
    // Absent path and time read as none.
    const auto bare =
        PartialManifest::parse(Json::parse(text(goodTop, R"({"name":"x","size":3,"rel":"x"})")));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->files[0], (PartialFile{"x", std::nullopt, 3, std::nullopt, "x"}));

    const std::pair<std::string, std::string> broken[] = {
        {R"("v":2,"from":")" + from + R"(","created":5)", goodEntry},
        {R"("v":1.0,"from":")" + from + R"(","created":5)", goodEntry},
        {R"("from":")" + from + R"(","created":5)", goodEntry},
        {R"("v":1,"from":"0123456789ABCDEF0123456789abcdef","created":5)", goodEntry},
        {R"("v":1,"from":")" + from + R"(","created":5.5)", goodEntry},
        {R"("v":1,"from":")" + from + R"(","created":"5")", goodEntry},
        {goodTop, R"({"name":"x","size":3,"rel":"../x"})"},
        {goodTop, R"({"name":"x","size":3,"rel":"/x"})"},
        {goodTop, R"({"name":"x","size":3,"rel":"a//b"})"},
        {goodTop, R"({"name":"x","size":3,"rel":"a/."})"},
        {goodTop, R"({"name":"x","size":3,"rel":""})"},
        {goodTop, R"({"name":"x","size":3})"},
        {goodTop, R"({"name":"x","size":3.0,"rel":"x"})"},
        {goodTop, R"({"name":7,"size":3,"rel":"x"})"},
        {goodTop, R"({"name":"x","size":3,"rel":"x","path":5})"},
        {goodTop, R"({"name":"x","size":3,"rel":"x","mtime":"5"})"},
        {goodTop, goodEntry + R"(,"x")"}, // one bad entry spoils the whole manifest
    };
    for (const auto& [top, entry] : broken)
        EXPECT_EQ(PartialManifest::parse(Json::parse(text(top, entry))), std::nullopt) << text(top, entry);
    EXPECT_EQ(
        PartialManifest::parse(Json::parse(R"({"v":1,"from":")" + from + R"(","created":5,"files":{}})")),
        std::nullopt);

    test::TestHome home;
    const QString folder = home.sub("stage");
    EXPECT_EQ(readManifest(folder), std::nullopt); // missing
    writeFile(folder + "/.zuvo-partial.json", "{\"v\":1,");
    EXPECT_EQ(readManifest(folder), std::nullopt); // not JSON
}

TEST(PartialManifest, MatchesComparesTheOfferedNamesFoldersSizesAndTimes) {
    const auto manifest = manifestOf(
        {{"a:b", QStringLiteral("Docs"), 10, 500, "Docs/a_b"}, {"c", std::nullopt, 0, std::nullopt, "c"}});
    auto offered = [](std::optional<std::int64_t> t0, std::optional<std::int64_t> t1) {
        return std::vector<TransferFile>{{"a:b", 10, "x/y", QStringLiteral("Docs"), t0},
                                         {"c", 0, "x/y", std::nullopt, t1}};
    };
    EXPECT_TRUE(manifest.matches(kSender, offered(500, 77))); // a time missing on one side matches any
    EXPECT_TRUE(manifest.matches(kSender, offered(std::nullopt, std::nullopt)));
    EXPECT_FALSE(manifest.matches(kSender, offered(501, 77)));
    EXPECT_FALSE(manifest.matches(kStranger, offered(500, 77)));

    struct Row {
        const char* what;
        std::function<void(std::vector<TransferFile>&)> edit;
    };
    const Row rows[] = {
        {"cleaned name", [](auto& f) { f[0].name = "a_b"; }},
        {"folder letter case", [](auto& f) { f[0].path = "docs"; }},
        {"folder where none was", [](auto& f) { f[1].path = "Docs"; }},
        {"no folder where one was", [](auto& f) { f[0].path.reset(); }},
        {"size", [](auto& f) { f[1].size = 1; }},
        {"one file more", [](auto& f) { f.push_back(f[1]); }},
        {"one file less", [](auto& f) { f.pop_back(); }},
    };
    for (const auto& row : rows) {
        auto files = offered(500, 77);
        row.edit(files);
        EXPECT_FALSE(manifest.matches(kSender, files)) << row.what;
    }
}

TEST(FindPosition, KeepsWholeChunksOfTheFirstIncompleteFileAndCutsTheRest) {
    test::TestHome home;
    const QString folder = home.sub("stage");
    const QByteArray first = pattern(1000, 1);
    const QByteArray second = pattern(600000, 2);
    writeFile(folder + "/a", first);
    writeFile(folder + "/d/b", second);
    CompleteRecord::write(folder, 1); // the receiver closed "a" whole
    const std::vector<PartialFile> files = {{"a", std::nullopt, 1000, std::nullopt, "a"},
                                            {"b", QStringLiteral("d"), 1000000, std::nullopt, "d/b"},
                                            {"c", std::nullopt, 5, std::nullopt, "c"}};
    const auto position =
        test::run(findPosition(folder, files, std::numeric_limits<std::int64_t>::max(), systemClock()));
    EXPECT_EQ(position, (ResumePosition{1, 2, sha256Hex(second.left(524288)), 1000 + 524288}));
    EXPECT_EQ(readFile(folder + "/d/b"), second.left(524288));
    EXPECT_EQ(readFile(folder + "/a"), first); // a complete file is not touched
    EXPECT_EQ(position.toWire(), (Json{{"file", 1}, {"chunk", 2}, {"sha256", ss(*position.sha256)}}));

    // The sender, hashing the same prefix of its whole file, arrives at the same digest.
    const QByteArray whole = second + pattern(400000, 5);
    writeFile(home.path() + "/sender-b", whole);
    EXPECT_EQ(test::run(sha256Prefix(openFileStream(home.path() + "/sender-b"), 2 * kChunkSize, 1LL << 62,
                                     systemClock())),
              position.sha256);
}

TEST(FindPosition, EdgesOfWhatMayBeKept) {
    struct Row {
        const char* what;
        std::int64_t size;
        std::int64_t written;
        std::int64_t keptChunks;
    };
    const Row rows[] = {
        {"one chunk half written", 262144, 131072, 0},
        {"two full chunks of a longer file", 600000, 524288, 2},
        {"longer than declared", 600000, 700000, 2},
        {"last chunk is always received again", 524288, 524287, 1},
        {"non-empty file declared empty", 0, 10, 0},
    };
    for (const auto& row : rows) {
        test::TestHome home;
        const QString folder = home.sub("stage");
        const QByteArray bytes = pattern(row.written);
        writeFile(folder + "/f", bytes);
        const auto position = test::run(findPosition(
            folder, {{"f", std::nullopt, row.size, std::nullopt, "f"}}, 1LL << 62, systemClock()));
        const QByteArray kept = bytes.left(int(row.keptChunks * kChunkSize));
        EXPECT_EQ(position.file, 0) << row.what;
        EXPECT_EQ(position.chunk, row.keptChunks) << row.what;
        EXPECT_EQ(position.bytes, row.keptChunks * kChunkSize) << row.what;
        EXPECT_EQ(position.sha256, row.keptChunks ? std::optional(sha256Hex(kept)) : std::nullopt)
            << row.what;
        EXPECT_EQ(readFile(folder + "/f"), kept) << row.what;
    }
}

TEST(FindPosition, MissingAndCompleteFiles) {
    test::TestHome home;
    const QString folder = home.sub("stage");
    writeFile(folder + "/a", pattern(300000));
    writeFile(folder + "/empty", {});
    CompleteRecord::write(folder, 2);
    std::vector<PartialFile> files = {{"a", std::nullopt, 300000, std::nullopt, "a"},
                                      {"empty", std::nullopt, 0, std::nullopt, "empty"},
                                      {"b", std::nullopt, 700000, std::nullopt, "sub/b"}};
    const auto missing = test::run(findPosition(folder, files, 1LL << 62, systemClock()));
    EXPECT_EQ(missing, (ResumePosition{2, 0, std::nullopt, 300000}));
    EXPECT_FALSE(QFileInfo::exists(folder + "/sub/b")); // not created
    EXPECT_FALSE(QFileInfo::exists(folder + "/sub"));

    files.pop_back();
    const auto all = test::run(findPosition(folder, files, 1LL << 62, systemClock()));
    EXPECT_EQ(all, (ResumePosition{2, 0, std::nullopt, 300000}));
    EXPECT_EQ(readFile(folder + "/a").size(), 300000);
}

// A length alone never makes a file complete: a file of full length that the receiver did not note as
// closed whole (a write that never landed leaves a hole of zeros before a later chunk) is checked like
// a partial one, and the sender's digest then sees the hole. Files after it lose their note, since they
// are written again.
TEST(FindPosition, AFullLengthFileNotNotedAsCompleteIsCheckedByItsDigest) {
    test::TestHome home;
    const QString folder = home.sub("stage");
    const QByteArray a = pattern(300000, 1);
    const QByteArray sent = pattern(3 * kChunkSize + 10, 2);
    QByteArray holed = sent;
    holed.replace(0, int(kChunkSize), QByteArray(int(kChunkSize), '\0'));
    writeFile(folder + "/a", a);
    writeFile(folder + "/b", holed);
    writeFile(folder + "/c", pattern(5, 3));
    CompleteRecord record(folder);
    record.add(0);
    record.add(2); // noted by an earlier attempt that then wrote "b" again
    record.close();
    EXPECT_EQ(CompleteRecord::read(folder), (std::set<std::int64_t>{0, 2}));
    const std::vector<PartialFile> files = {{"a", std::nullopt, 300000, std::nullopt, "a"},
                                            {"b", std::nullopt, sent.size(), std::nullopt, "b"},
                                            {"c", std::nullopt, 5, std::nullopt, "c"}};
    const auto position = test::run(findPosition(folder, files, 1LL << 62, systemClock()));
    // Every chunk of "b" but its last is kept and hashed; the digest is of the hole, not of what was sent.
    EXPECT_EQ(position,
              (ResumePosition{1, 3, sha256Hex(holed.left(int(3 * kChunkSize))), 300000 + 3 * kChunkSize}));
    EXPECT_NE(position.sha256, sha256Hex(sent.left(int(3 * kChunkSize))));
    EXPECT_EQ(readFile(folder + "/b"), holed.left(int(3 * kChunkSize)));
    EXPECT_EQ(CompleteRecord::read(folder), (std::set<std::int64_t>{0}));

    // Noted and of full length: taken unread.
    writeFile(folder + "/b", sent);
    CompleteRecord::write(folder, 3);
    EXPECT_EQ(test::run(findPosition(folder, files, 1LL << 62, systemClock())),
              (ResumePosition{3, 0, std::nullopt, 300000 + sent.size() + 5}));
}

// A folder without a record it can trust (made by an older version, its record emptied by a write that
// was cut off, or damaged) keeps
// every file that is whole on disk: a file of full length is read through, and kept when no block of
// it reads as zeros. The first one with such a block (a write that never landed leaves one) is checked
// by its digest as before, and the search stops there; the record is then written afresh.
TEST(FindPosition, WithoutAUsableRecordEveryWholeFileIsKept) {
    const QByteArray a = pattern(300000, 1), b = pattern(3 * kChunkSize + 10, 2);
    QByteArray holed = pattern(3 * kChunkSize + 10, 3);
    holed.replace(int(kChunkSize), 4096, QByteArray(4096, '\0'));
    const std::vector<PartialFile> files = {{"a", std::nullopt, a.size(), std::nullopt, "a"},
                                            {"b", std::nullopt, b.size(), std::nullopt, "d/b"},
                                            {"c", std::nullopt, holed.size(), std::nullopt, "c"},
                                            {"e", std::nullopt, 700000, std::nullopt, "e"}};
    struct Row {
        const char* what;
        std::optional<QByteArray> record; // none: no record at all
        bool damaged;
    };
    const Row rows[] = {
        {"no record", std::nullopt, false},
        {"an empty record", QByteArray(), false},
        {"a line cut short", QByteArray("0\n1"), true},
        {"a line that is no index", QByteArray("0\n-1\n"), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        test::TestHome home;
        const QString folder = home.sub("stage");
        writeFile(folder + "/a", a);
        writeFile(folder + "/d/b", b);
        writeFile(folder + "/c", holed);
        writeFile(folder + "/e", pattern(600000, 4));
        if (row.record) writeFile(folder + "/" + kCompleteName, *row.record);
        test::LogCapture log;
        const auto position = test::run(findPosition(folder, files, 1LL << 62, systemClock()));
        EXPECT_EQ(position, (ResumePosition{2, 3, sha256Hex(holed.left(int(3 * kChunkSize))),
                                            a.size() + b.size() + 3 * kChunkSize}));
        EXPECT_EQ(readFile(folder + "/d/b"), b);
        EXPECT_EQ(readFile(folder + "/c"), holed.left(int(3 * kChunkSize)));
        EXPECT_EQ(CompleteRecord::read(folder), (std::set<std::int64_t>{0, 1}));
        EXPECT_EQ(log.text().count(QStringLiteral("is damaged")), row.damaged ? 1 : 0)
            << log.text().toStdString();
    }

    // All whole: nothing is received again.
    test::TestHome home;
    const QString folder = home.sub("stage");
    writeFile(folder + "/a", a);
    writeFile(folder + "/d/b", b);
    writeFile(folder + "/empty", QByteArray());
    const std::vector<PartialFile> whole = {
        files[0], files[1], {"empty", std::nullopt, 0, std::nullopt, "empty"}};
    EXPECT_EQ(test::run(findPosition(folder, whole, 1LL << 62, systemClock())),
              (ResumePosition{3, 0, std::nullopt, a.size() + b.size()}));
    EXPECT_EQ(readFile(folder + "/d/b"), b);
}

// The record is replaced through a file of its own and a rename: what was there before is never cut
// short in place (a link to the old record keeps the old lines), and no temporary file stays.
TEST(CompleteRecord, IsReplacedWholeNeverRewrittenInPlace) {
    test::TestHome home;
    const QString folder = home.sub("stage");
    QDir().mkpath(folder);
    CompleteRecord::write(folder, 2);
    const QString record = folder + "/" + kCompleteName;
    std::filesystem::create_hard_link(record.toStdString(), (folder + "/old").toStdString());
    CompleteRecord::write(folder, 4);
    EXPECT_EQ(readFile(folder + "/old"), QByteArray("0\n1\n"));
    EXPECT_EQ(CompleteRecord::read(folder), (std::set<std::int64_t>{0, 1, 2, 3}));
    EXPECT_FALSE(QFileInfo::exists(folder + "/" + kCompleteTempName));
}

TEST(FindPosition, StopsHashingAtTheDeadline) {
    test::TestHome home;
    const QString folder = home.sub("stage");
    const QByteArray bytes = pattern(20 * kChunkSize, 3);
    writeFile(folder + "/f", bytes);
    // The clock moves one millisecond at every look, which happens once before each read: a deadline
    // six milliseconds on lets exactly seven chunks be read.
    auto ticks = std::make_shared<std::int64_t>(0);
    const Clock clock = [ticks] { return 1000 + (*ticks)++; };
    const auto position = test::run(
        findPosition(folder, {{"f", std::nullopt, 21 * kChunkSize, std::nullopt, "f"}}, 1006, clock));
    EXPECT_EQ(position, (ResumePosition{0, 7, sha256Hex(bytes.left(int(7 * kChunkSize))), 7 * kChunkSize}));
    EXPECT_EQ(QFileInfo(folder + "/f").size(), 7 * kChunkSize);

    // A deadline already passed keeps nothing.
    const auto none = test::run(
        findPosition(folder, {{"f", std::nullopt, 21 * kChunkSize, std::nullopt, "f"}}, 0, systemClock()));
    EXPECT_EQ(none, (ResumePosition{0, 0, std::nullopt, 0}));
    EXPECT_EQ(QFileInfo(folder + "/f").size(), 0);
}

TEST(FindPosition, YieldsToTheEventLoopBetweenChunks) {
    test::TestHome home;
    const QString folder = home.sub("stage");
    writeFile(folder + "/f", pattern(8 * kChunkSize));
    bool otherEventRan = false;
    postToLoop([&] { otherEventRan = true; });
    bool ranBeforeEnd = false;
    const std::vector<PartialFile> files = {{"f", std::nullopt, 9 * kChunkSize, std::nullopt, "f"}};
    auto task = [&]() -> QCoro::Task<void> {
        co_await findPosition(folder, files, 1LL << 62, systemClock());
        ranBeforeEnd = otherEventRan;
    };
    test::run(task());
    EXPECT_TRUE(ranBeforeEnd);
}

namespace {

// An incoming folder with staging folders, and the node's side of the search.
struct Staging {
    test::TestHome home;
    QString incoming = home.sub("incoming");
    ClaimedIds claimed;
    std::map<QString, QString> live; // live incoming transfer -> its sender
    std::vector<QString> superseded;

    StagingContext context() {
        return {incoming, claimed,
                [this](const QString& id) -> std::optional<QString> {
                    auto it = live.find(id);
                    if (it == live.end()) return std::nullopt;
                    return it->second;
                },
                [this](QString id) -> QCoro::Task<void> {
                    superseded.push_back(id);
                    co_await timerCompletion(0ms); // winds down after the current event
                    live.erase(id);
                }};
    }

    static std::vector<TransferFile> offered() {
        return {{"a.txt", 10, "text/plain", std::nullopt, 5},
                {"b", 20, "", QStringLiteral("x"), std::nullopt},
                {"c", 30, "", std::nullopt, std::nullopt}};
    }

    static PartialManifest manifest(std::int64_t created, const QString& from = kSender,
                                    std::int64_t thirdSize = 30) {
        return {from,
                created,
                {{"a.txt", std::nullopt, 10, 5, "a.txt"},
                 {"b", QStringLiteral("x"), 20, std::nullopt, "x/b"},
                 {"c", std::nullopt, thirdSize, std::nullopt, "c"}}};
    }

    QString add(const QString& id, const std::optional<PartialManifest>& m) {
        const QString folder = stagingFolder(incoming, id);
        QDir().mkpath(folder);
        if (m) writeManifest(folder, *m);
        return folder;
    }

    ResumeRequest request(std::optional<QString> resume, const QString& from = kSender) const {
        return {from, kOfferId, std::move(resume), offered()};
    }

    std::optional<ResumeMatch> find(std::optional<QString> resume, const QString& from = kSender) {
        return test::run(findResume(context(), request(std::move(resume), from)));
    }
};

} // namespace

TEST(StagingSearch, TheNamedFolderIsTakenWhenItMatches) {
    Staging s;
    s.add(idOf('a'), Staging::manifest(100));
    s.add(idOf('b'), Staging::manifest(900)); // later, but not the one named
    const auto match = s.find(idOf('a'));
    ASSERT_TRUE(match);
    EXPECT_EQ(match->id, idOf('a'));
    EXPECT_EQ(match->folder, s.incoming + "/.partial/" + idOf('a'));
    EXPECT_EQ(match->manifest, Staging::manifest(100));
    EXPECT_TRUE(s.claimed.empty()); // the claim ends with the search

    // Without a named attempt nothing resumes, even with matching folders present.
    EXPECT_EQ(s.find(std::nullopt), std::nullopt);
    EXPECT_EQ(s.find(idOf('a'), kStranger), std::nullopt);
    EXPECT_TRUE(QFileInfo::exists(stagingFolder(s.incoming, idOf('b'))));
}

TEST(StagingSearch, ANamedFolderThatNoLongerMatchesIsDeletedAndTheLatestOtherWins) {
    Staging s;
    s.add(idOf('a'), Staging::manifest(100, kSender, 31)); // the third file changed size
    s.add(idOf('b'), Staging::manifest(300));
    s.add(idOf('c'), Staging::manifest(700));
    s.add(idOf('d'), Staging::manifest(700)); // equal time: the one listed first stays
    s.add(idOf('e'), Staging::manifest(900, kStranger));
    s.add(kOfferId, Staging::manifest(950)); // the offer's own folder
    s.add(idOf('f'), std::nullopt);          // no manifest
    s.add("not-an-id", Staging::manifest(990));
    const auto match = s.find(idOf('a'));
    ASSERT_TRUE(match);
    EXPECT_EQ(match->id, idOf('c'));
    EXPECT_FALSE(QFileInfo::exists(stagingFolder(s.incoming, idOf('a'))));
    for (char c : {'b', 'd', 'e', 'f'})
        EXPECT_TRUE(QFileInfo::exists(stagingFolder(s.incoming, idOf(c)))) << c;

    // A claimed folder is skipped.
    auto claim = s.claimed.claim(idOf('c'));
    EXPECT_EQ(s.find(idOf('z'))->id, idOf('d'));
    claim.release();
    EXPECT_FALSE(s.claimed.contains(idOf('c')));

    // Another sender finds only its own folders; an incoming folder without staging finds nothing.
    EXPECT_EQ(test::run(matchAnyPartial(s.context(), s.request(std::nullopt, kStranger)))->id, idOf('e'));
    Staging empty;
    EXPECT_EQ(empty.find(idOf('a')), std::nullopt);
}

TEST(StagingSearch, ANamedFolderAnotherOfferHoldsIsLeftAlone) {
    Staging s;
    s.add(idOf('a'), Staging::manifest(100, kSender, 31)); // would not match, but is in use elsewhere
    s.add(idOf('b'), Staging::manifest(300));
    auto held = s.claimed.claim(idOf('a'));
    const auto match = s.find(idOf('a'));
    ASSERT_TRUE(match);
    EXPECT_EQ(match->id, idOf('b'));
    EXPECT_TRUE(QFileInfo::exists(stagingFolder(s.incoming, idOf('a'))));
    EXPECT_TRUE(s.claimed.contains(idOf('a')));
}

TEST(StagingSearch, LiveTransfersAreSupersededOnlyForTheirOwnSender) {
    {
        // Named folder live for another sender: no result, nothing else searched or deleted.
        Staging s;
        s.add(idOf('a'), Staging::manifest(100));
        s.add(idOf('b'), Staging::manifest(200));
        s.live[idOf('a')] = kStranger;
        EXPECT_EQ(s.find(idOf('a')), std::nullopt);
        EXPECT_TRUE(s.superseded.empty());
        EXPECT_TRUE(QFileInfo::exists(stagingFolder(s.incoming, idOf('a'))));
    }
    {
        // Named folder live for the same sender: that transfer ends first, then its folder is taken.
        Staging s;
        s.add(idOf('a'), Staging::manifest(100));
        s.live[idOf('a')] = kSender;
        const auto match = s.find(idOf('a'));
        EXPECT_EQ(s.superseded, std::vector<QString>{idOf('a')});
        ASSERT_TRUE(match);
        EXPECT_EQ(match->id, idOf('a'));
    }
    {
        // The winner of the wider search is live: another sender gives none, the same sender supersedes.
        Staging s;
        s.add(idOf('b'), Staging::manifest(200));
        s.live[idOf('b')] = kStranger;
        EXPECT_EQ(s.find(idOf('a')), std::nullopt);
        s.live[idOf('b')] = kSender;
        bool claimedWhileWaiting = false;
        auto ctx = s.context();
        ctx.supersede = [&](QString id) -> QCoro::Task<void> {
            claimedWhileWaiting = s.claimed.contains(id);
            s.superseded.push_back(id);
            co_return;
        };
        const auto match = test::run(findResume(ctx, s.request(idOf('a'))));
        ASSERT_TRUE(match);
        EXPECT_EQ(match->id, idOf('b'));
        EXPECT_TRUE(claimedWhileWaiting);
        EXPECT_TRUE(s.claimed.empty());
    }
}

// Once a transfer of the same files from the same sender is set up, the other folders that could have
// carried it go; everything another transfer may still want stays.
TEST(StagingSearch, FoldersReplacedByANewTransferOfTheSameFilesAreRemoved) {
    Staging s;
    PartialManifest timeUnknown = Staging::manifest(50);
    timeUnknown.files[0].mtime = std::nullopt;
    struct Row {
        QString id;
        std::optional<PartialManifest> manifest;
        bool stays;
        const char* what;
    };
    const Row rows[] = {
        {idOf('a'), Staging::manifest(100), false, "an earlier folder of the same files"},
        {idOf('b'), Staging::manifest(900), false, "a later one"},
        {idOf('c'), timeUnknown, false, "the same files with a time it does not know"},
        {idOf('d'), Staging::manifest(100, kStranger), true, "another sender's"},
        {idOf('e'), Staging::manifest(100, kSender, 31), true, "other files"},
        {idOf('f'), Staging::manifest(100), true, "held by a live transfer or an offer"},
        {kOfferId, Staging::manifest(100), true, "the new transfer's own"},
        {idOf('g'), std::nullopt, true, "no manifest"},
        {"not-an-id", Staging::manifest(100), true, "not named by a transfer"},
    };
    for (const auto& row : rows)
        s.add(row.id, row.manifest);
    std::set<QString> asked;
    removeReplacedPartials(s.incoming, kSender, Staging::offered(), [&](const QString& id) {
        asked.insert(id);
        return id == idOf('f') || id == kOfferId;
    });
    for (const auto& row : rows)
        EXPECT_EQ(QFileInfo::exists(stagingFolder(s.incoming, row.id)), row.stays) << row.what;
    // Only folders of the same files are asked about (the node marks the running transfers it asks of).
    EXPECT_EQ(asked, (std::set<QString>{idOf('a'), idOf('b'), idOf('c'), idOf('f'), kOfferId}));

    // No staging folders at all: nothing to do.
    Staging empty;
    removeReplacedPartials(empty.incoming, kSender, Staging::offered(), [](const QString&) { return false; });
    EXPECT_FALSE(QFileInfo::exists(partialRoot(empty.incoming)));
}

TEST(ClaimedIds, ClaimsAreCountedAndReleasedWithTheirHandles) {
    ClaimedIds ids;
    {
        auto one = ids.claim(idOf('a'));
        auto two = ids.claim(idOf('a'));
        one.release();
        EXPECT_TRUE(ids.contains(idOf('a')));
        ClaimedIds::Claim moved = std::move(two);
        EXPECT_TRUE(ids.contains(idOf('a')));
    }
    EXPECT_FALSE(ids.contains(idOf('a')));
    // Copies share one set.
    ClaimedIds copy = ids;
    auto shared = copy.claim(idOf('c'));
    EXPECT_TRUE(ids.contains(idOf('c')));
    shared.release();
    EXPECT_TRUE(ids.empty());
    // A handle may outlive the set.
    auto orphan = std::make_unique<ClaimedIds>()->claim(idOf('b'));
    orphan.release();
}

TEST(PrunePartials, RemovesFoldersOlderThanAWeekAndKeepsClaimedOnes) {
    test::TestHome home;
    const QString incoming = home.sub("incoming");
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    const std::int64_t day = 86'400'000;
    struct Row {
        char id;
        std::optional<std::int64_t> created; // manifest's time, or no manifest
        std::int64_t folderTime;
        bool keep;
        bool stays;
    };
    const Row rows[] = {
        {'a', now - 8 * day, now, false, false},           // old by its manifest, though touched today
        {'b', now - 6 * day, now - 30 * day, false, true}, // young by its manifest, though the folder is old
        {'c', std::nullopt, now - 8 * day, false, false},  // no manifest: aged by the folder
        {'d', std::nullopt, now - 6 * day, false, true},
        {'e', now - 8 * day, now - 8 * day, true, true},    // claimed
        {'f', -kMaxDateMs - 1, now - 8 * day, false, true}, // a time no date can hold: skipped
        {'g', now - 7 * day, now - 30 * day, false, true},  // exactly seven days is not older
    };
    for (const auto& row : rows) {
        const QString folder = stagingFolder(incoming, idOf(row.id));
        QDir().mkpath(folder);
        if (row.created) {
            PartialManifest m{kSender, *row.created, {}};
            writeManifest(folder, m);
        }
        setFolderTime(folder, row.folderTime);
    }
    writeFile(partialRoot(incoming) + "/stray-file", "x");
    setFolderTime(partialRoot(incoming) + "/stray-file", now - 30 * day);
    std::set<QString> keep;
    for (const auto& row : rows)
        if (row.keep) keep.insert(idOf(row.id));

    prunePartials(incoming, now, 604800s, [&](const QString& id) { return keep.count(id) > 0; });
    for (const auto& row : rows)
        EXPECT_EQ(QFileInfo::exists(stagingFolder(incoming, idOf(row.id))), row.stays) << row.id;
    EXPECT_TRUE(QFileInfo::exists(partialRoot(incoming) + "/stray-file"));

    // No staging root: nothing to do.
    prunePartials(home.sub("other"), now, 604800s, [](const QString&) { return false; });
}

namespace {

// A byte stream from fixed blocks; a block "!" makes the read fail.
class FakeStream : public ByteStream {
public:
    FakeStream(std::vector<QByteArray> blocks, bool& cancelled)
        : m_blocks(std::move(blocks)), m_cancelled(cancelled) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        if (m_next >= m_blocks.size()) co_return std::nullopt;
        const QByteArray block = m_blocks[m_next++];
        if (block == "!") throw std::runtime_error("read failed");
        co_return block;
    }
    void cancel() override { m_cancelled = true; }

private:
    std::vector<QByteArray> m_blocks;
    std::size_t m_next = 0;
    bool& m_cancelled;
};

} // namespace

TEST(Sha256Prefix, HashesExactlyTheCountOrGivesNone) {
    const QByteArray data = "hello world, this is a stream";
    const QString emptyDigest =
        QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    struct Row {
        const char* what;
        std::vector<QByteArray> blocks;
        std::int64_t count;
        std::int64_t deadline;
        std::optional<QString> expected;
    };
    const Row rows[] = {
        {"count 0", {data}, 0, 1000, emptyDigest},
        {"negative count", {}, -5, 0, emptyDigest},
        {"a block crossing the count", {data.left(4), data.mid(4)}, 11, 1000, sha256Hex(data.left(11))},
        {"exact end", {data.left(4), data.mid(4)}, data.size(), 1000, sha256Hex(data)},
        {"short stream", {data.left(4), data.mid(4)}, data.size() + 1, 1000, std::nullopt},
        {"read failure", {data.left(4), "!"}, 11, 1000, std::nullopt},
        {"deadline passed", {data}, 4, 999, std::nullopt},
    };
    for (const auto& row : rows) {
        bool cancelled = false;
        ManualClock clock(1000);
        EXPECT_EQ(test::run(sha256Prefix(std::make_unique<FakeStream>(row.blocks, cancelled), row.count,
                                         row.deadline, clock.clock())),
                  row.expected)
            << row.what;
        EXPECT_TRUE(cancelled) << row.what;
    }
}
