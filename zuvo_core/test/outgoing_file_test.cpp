/*
 * Checks how files, folders and in-memory streams are turned into the chunks and file entries that
 * get sent. Data runs from an OutgoingFile through the stream it opens into a ProtocolChunker,
 * which recuts blocks of any size into chunks of one size and compares the total with the size
 * promised up front. BlockStream serves where a test needs chosen block sizes, a wrong length or a
 * read error, and the Probe it shares with the test still tells its state once the chunker owns
 * it. The usual order of calls is one next per chunk, then finish, as in readAll.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/outgoing_file.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;

namespace {

constexpr std::int64_t kChunk = kChunkSize;

// Bytes that differ at every position of a chunk, so a misplaced slice shows.
QByteArray pattern(qsizetype size, int seed = 0) {
    QByteArray out(size, Qt::Uninitialized);
    // Multiplying by 7 alone would repeat every 256 bytes, and a chunk is a multiple of that, so
    // all chunks would look alike. The i / 251 term breaks the cycle: the first byte of the data
    // is 0, while position 262'144 adds 1044, which is 20 after the mask.
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 7 + i / 251 + seed) & 0xff);
    return out;
}

// What a test stream saw of its reader.
struct Probe {
    bool cancelled = false;
    int reads = 0;
};

// A stream of `data` cut into blocks of the sizes of `sizes`, taken in turn (0 gives an empty block).
// With `failAfter`, the read after that many blocks throws.
class BlockStream final : public ByteStream {
public:
    // `sizes` must not be empty, since next() takes the turn modulo its length, and needs one
    // entry above 0 if there is data, or the position would stand still. A probe is made when none
    // is given, so next() can use it without a null check.
    BlockStream(QByteArray data, std::vector<qsizetype> sizes, std::shared_ptr<Probe> probe = {},
                std::optional<int> failAfter = {})
        : m_data(std::move(data)), m_sizes(std::move(sizes)),
          m_probe(probe ? probe : std::make_shared<Probe>()), m_failAfter(failAfter) {}

    QCoro::Task<std::optional<QByteArray>> next() override {
        // Tested before the count goes up: with `failAfter` 2, two reads pass and the third
        // throws. In a coroutine the exception is kept in the task and comes out where that is
        // awaited, not at the call.
        if (m_failAfter && m_probe->reads == *m_failAfter) throw FileSystemError("read failed", "test");
        ++m_probe->reads;
        if (m_probe->cancelled || m_pos >= m_data.size()) co_return std::nullopt;
        // The sizes repeat, and the last block is cut to what is left. With {100'000, 300'000, 7}
        // over 700'001 bytes the blocks are 100'000, 300'000, 7, 100'000 and 199'994.
        const qsizetype size = std::min(m_sizes[m_turn++ % m_sizes.size()], m_data.size() - m_pos);
        QByteArray block = m_data.sliced(m_pos, size);
        m_pos += size;
        co_return block;
    }
    void cancel() override { m_probe->cancelled = true; }

private:
    QByteArray m_data;
    std::vector<qsizetype> m_sizes;
    std::shared_ptr<Probe> m_probe;
    std::optional<int> m_failAfter;
    qsizetype m_pos = 0;
    size_t m_turn = 0;
};

QString writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    // The QFile flushes and closes when it goes out of scope, so the bytes are written before the
    // caller takes the file's size.
    f.write(bytes);
    return path;
}

// Reads every chunk of `expected` bytes from the stream, then finishes it.
std::vector<QByteArray> readAll(ByteStreamPtr stream, std::int64_t expected, std::int64_t chunk = kChunk) {
    ProtocolChunker chunker(std::move(stream), expected, chunk);
    std::vector<QByteArray> chunks;
    // Rounds up: 600'000 bytes give (600'000 + 262'143) / 262'144 = 3 chunks. The formula would
    // give 0 for an empty file, which is read as one empty chunk instead.
    const std::int64_t count = expected == 0 ? 1 : (expected + chunk - 1) / chunk;
    for (std::int64_t i = 0; i < count; ++i)
        chunks.push_back(test::run(chunker.next()));
    test::run(chunker.finish());
    return chunks;
}

QByteArray joined(const std::vector<QByteArray>& chunks) {
    QByteArray out;
    for (const auto& c : chunks)
        out += c;
    return out;
}

std::vector<qsizetype> sizesOf(const std::vector<QByteArray>& chunks) {
    std::vector<qsizetype> out;
    for (const auto& c : chunks)
        out.push_back(c.size());
    return out;
}

// Returns a copy of the exception so that its fields can be checked afterwards. An exception of
// another type is not caught here and fails the test by itself.
template <typename E, typename F> E thrown(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    // ADD_FAILURE records the failure and carries on, and there is no E to return, so the throw
    // below ends the test.
    ADD_FAILURE() << "nothing thrown";
    throw std::logic_error("nothing thrown");
}

} // namespace

TEST(Chunker, FilesOfZeroOneChunkAndOneByteMore) {
    QTemporaryDir dir;
    // Each case is a file size and the chunk sizes it must give. An empty file still makes one
    // chunk, of 0 bytes, and 600'000 leaves 600'000 - 2 * 262'144 = 75'712 for the last.
    const std::vector<std::pair<qsizetype, std::vector<qsizetype>>> cases = {
        {0, {0}},
        {1, {1}},
        {262'144, {262'144}},
        {262'145, {262'144, 1}},
        {600'000, {262'144, 262'144, 75'712}}};
    for (const auto& [size, chunkSizes] : cases) {
        const QByteArray bytes = pattern(size);
        const auto file = OutgoingFile::fromPath(writeFile(dir.filePath(QString::number(size)), bytes));
        ASSERT_EQ(file.size(), size);
        const auto chunks = readAll(file.openFrom(0), file.size());
        EXPECT_EQ(sizesOf(chunks), chunkSizes) << size;
        EXPECT_EQ(joined(chunks), bytes) << size;
    }
}

TEST(Chunker, AnyBlockSizesGiveTheSameChunks) {
    const QByteArray bytes = pattern(700'001);
    // Covers one block larger than the whole data, single bytes, empty blocks in between, one byte
    // below and above a chunk, a mixed cycle and exactly two chunks per block. The result must be
    // the same for each, with 700'001 - 524'288 = 175'713 bytes in the last chunk.
    const std::vector<std::vector<qsizetype>> blockings = {
        {1'000'000}, {1}, {0, 4096, 0}, {262'143}, {262'145}, {100'000, 300'000, 7}, {524'288}};
    for (const auto& sizes : blockings) {
        const auto chunks = readAll(std::make_unique<BlockStream>(bytes, sizes), bytes.size());
        EXPECT_EQ(sizesOf(chunks), (std::vector<qsizetype>{262'144, 262'144, 175'713})) << sizes.front();
        EXPECT_EQ(joined(chunks), bytes) << sizes.front();
    }
    // Another chunk size, as share links use.
    const auto big = readAll(std::make_unique<BlockStream>(bytes, std::vector<qsizetype>{65'536}),
                             bytes.size(), 4'194'304);
    EXPECT_EQ(sizesOf(big), std::vector<qsizetype>{700'001});
}

TEST(Chunker, AfterTheLastChunkNextGivesEmptyArrays) {
    ProtocolChunker chunker(std::make_unique<BlockStream>(pattern(10), std::vector<qsizetype>{3}), 10);
    // Blocks of 3, 3, 3 and 1 bytes are put together into one chunk. The read after it gives an
    // empty array instead of an error and leaves delivered() at 10, and finish() still accepts the
    // stream.
    EXPECT_EQ(test::run(chunker.next()).size(), 10);
    EXPECT_TRUE(test::run(chunker.next()).isEmpty());
    EXPECT_EQ(chunker.delivered(), 10);
    test::run(chunker.finish());
}

TEST(Chunker, ShortAndLongStreamsAreSizeMismatches) {
    struct Case {
        qsizetype actual;
        std::vector<qsizetype> blocks;
        const char* message;
        bool atFinish;
    };
    // With 270'000 bytes the first chunk is full, but the second needs 37'856 and gets 7'856. In
    // the last case the blocks end exactly at 300'000 and two empty blocks come before the surplus
    // byte, so an empty block must not be taken for the end.
    const std::vector<Case> cases = {
        {270'000, {100'000}, "stream ended at 270000 of 300000 bytes", false},
        {0, {1}, "stream ended at 0 of 300000 bytes", false},
        {300'001, {300'001}, "stream longer than 300000 bytes", true}, // the tail is still held
        {300'001, {150'000}, "stream longer than 300000 bytes", true}, // the tail is a later block
        {300'001, {262'144, 37'856, 0, 0, 1}, "stream longer than 300000 bytes", true},
    };
    for (const auto& c : cases) {
        auto probe = std::make_shared<Probe>();
        ProtocolChunker chunker(std::make_unique<BlockStream>(pattern(c.actual), c.blocks, probe), 300'000);
        const auto e = thrown<SizeMismatch>([&] {
            test::run(chunker.next());
            test::run(chunker.next());
            test::run(chunker.finish());
        });
        EXPECT_EQ(e.message().toStdString(), c.message);
        EXPECT_EQ(std::string(e.what()), std::string("SizeMismatch: ") + c.message);
        if (c.atFinish) {
            EXPECT_TRUE(probe->cancelled) << c.message;
        }
    }
}

TEST(Chunker, FileThatGrowsOrShrinksWhileReadIsAMismatch) {
    QTemporaryDir dir;
    const QString path = writeFile(dir.filePath("f"), pattern(300'000));
    const auto file = OutgoingFile::fromPath(path);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("x");
    }
    // size() still gives the 300'000 taken by fromPath, so the added byte counts as surplus. The
    // same `file` is used again after the cut to 270'000, which makes the stream too short against
    // that same size.
    const auto longer = thrown<SizeMismatch>([&] { readAll(file.open(), file.size()); });
    EXPECT_EQ(longer.message(), "stream longer than 300000 bytes");

    ASSERT_TRUE(QFile::resize(path, 270'000));
    const auto shorter = thrown<SizeMismatch>([&] { readAll(file.open(), file.size()); });
    EXPECT_EQ(shorter.message(), "stream ended at 270000 of 300000 bytes");
}

TEST(Chunker, ReusesOneBufferWhileEachChunkIsDroppedBeforeTheNextRead) {
    QTemporaryDir dir;
    const QByteArray bytes = pattern(4 * kChunk + 5);
    const auto file = OutgoingFile::fromPath(writeFile(dir.filePath("f"), bytes));
    // From a file (each chunk one block of the file's read buffer) and from odd blocks (chunks put
    // together in the chunker's own buffer).
    std::vector<ByteStreamPtr> sources;
    sources.push_back(file.open());
    sources.push_back(std::make_unique<BlockStream>(bytes, std::vector<qsizetype>{100'000}));
    for (auto& source : sources) {
        ProtocolChunker chunker(std::move(source), bytes.size());
        std::vector<const char*> places;
        // Blocks of the same size taken between the reads: a buffer freed and allocated again could
        // otherwise come back at the same place and pass for a reused one.
        std::vector<QByteArray> spacers;
        for (int i = 0; i < 4; ++i) {
            {
                // The scope ends the chunk before the next read. A chunk still alive shares the
                // buffer, which then cannot be overwritten without changing it.
                const QByteArray chunk = test::run(chunker.next());
                EXPECT_EQ(chunk, bytes.sliced(i * kChunk, kChunk));
                // constData() does not detach, so this is the address of the buffer itself and not
                // of a private copy.
                places.push_back(chunk.constData());
            }
            spacers.emplace_back(kChunk, '\0');
        }
        EXPECT_EQ(places[1], places[0]);
        EXPECT_EQ(places[2], places[0]);
        EXPECT_EQ(places[3], places[0]);
    }
}

TEST(Chunker, AChunkKeptPastTheNextReadStaysIntact) {
    QTemporaryDir dir;
    const QByteArray bytes = pattern(3 * kChunk);
    const auto file = OutgoingFile::fromPath(writeFile(dir.filePath("f"), bytes));
    std::vector<ByteStreamPtr> sources;
    sources.push_back(file.open());
    sources.push_back(std::make_unique<BlockStream>(bytes, std::vector<qsizetype>{100'000}));
    for (auto& source : sources) {
        ProtocolChunker chunker(std::move(source), bytes.size());
        std::vector<QByteArray> kept;
        // All three chunks are held across the later reads and compared only at the end, so a
        // buffer overwritten by the second or third read would show up in kept[0].
        for (int i = 0; i < 3; ++i)
            kept.push_back(test::run(chunker.next()));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(kept[size_t(i)], bytes.sliced(i * kChunk, kChunk)) << i;
    }
}

TEST(Chunker, CancelStopsTheStreamUnderneath) {
    auto probe = std::make_shared<Probe>();
    ProtocolChunker chunker(
        std::make_unique<BlockStream>(pattern(kChunk * 2), std::vector<qsizetype>{1000}, probe), kChunk * 2);
    test::run(chunker.next());
    chunker.cancel();
    EXPECT_TRUE(probe->cancelled);
    // Half of the promised bytes are missing, so this is an error and not the empty array that
    // follows a last chunk.
    EXPECT_THROW(test::run(chunker.next()), SizeMismatch);
}

TEST(OpenFrom, WithoutOpenAtDropsTheFirstBytesWhateverTheBlocks) {
    const QByteArray bytes = pattern(1'000'000);
    // Places the offset 524'288 inside a block, at the end of a block and one byte past its start.
    // With {524'287, 2} the second block straddles it: one byte is dropped and one is kept. With
    // {524'289} one byte of the first block survives.
    const std::vector<std::vector<qsizetype>> blockings = {{1'000'000},  {524'288}, {262'144},   {1000},
                                                           {524'287, 2}, {524'289}, {0, 300'000}};
    for (const auto& sizes : blockings) {
        const OutgoingFile file(
            {.name = "f", .size = bytes.size(), .mime = "application/octet-stream", .open = [&] {
                 return std::make_unique<BlockStream>(bytes, sizes);
             }});
        EXPECT_FALSE(file.hasOpenAt());
        const auto chunks = readAll(file.openFrom(524'288), bytes.size() - 524'288);
        EXPECT_EQ(joined(chunks), bytes.sliced(524'288)) << sizes.front();
    }
}

TEST(OpenFrom, UsesOpenAtWhenThereIsOneAndFromPathHasOne) {
    QTemporaryDir dir;
    const QByteArray bytes = pattern(1'000'000);
    const auto file = OutgoingFile::fromPath(writeFile(dir.filePath("f"), bytes));
    EXPECT_TRUE(file.hasOpenAt());
    EXPECT_EQ(joined(readAll(file.openFrom(524'288), bytes.size() - 524'288)), bytes.sliced(524'288));

    std::vector<std::int64_t> asked;
    const OutgoingFile custom(
        {.name = "f",
         .size = 10,
         .mime = "text/plain",
         .open = [&] { return std::make_unique<BlockStream>(pattern(10), std::vector<qsizetype>{10}); },
         .openAt =
             [&](std::int64_t at) {
                 asked.push_back(at);
                 return std::make_unique<BlockStream>(pattern(10).sliced(at), std::vector<qsizetype>{10});
             }});
    EXPECT_EQ(joined(readAll(custom.openFrom(4), 6)), pattern(10).sliced(4));
    EXPECT_EQ(joined(readAll(custom.openFrom(0), 10)), pattern(10));
    // Offset 4 went to openAt, while offset 0 left no entry and so was served by `open`.
    EXPECT_EQ(asked, std::vector<std::int64_t>{4});
}

TEST(OpenFrom, ShortSourceEndsAndSourceErrorsCancelAndPassOn) {
    const QByteArray bytes = pattern(1000);
    auto shortStream = dropBytes(std::make_unique<BlockStream>(bytes, std::vector<qsizetype>{300}), 2000);
    // The source ends after 1000 of the 2000 bytes to drop. That counts as the plain end of the
    // stream here, not as an error.
    EXPECT_EQ(test::run(shortStream->next()), std::nullopt);

    auto probe = std::make_shared<Probe>();
    // Two blocks of 300 make 600 bytes, fewer than the 700 to drop, so the third read fails while
    // one next() is still discarding.
    auto failing =
        dropBytes(std::make_unique<BlockStream>(bytes, std::vector<qsizetype>{300}, probe, 2), 700);
    EXPECT_THROW(test::run(failing->next()), FileSystemError);
    EXPECT_TRUE(probe->cancelled);

    auto probe2 = std::make_shared<Probe>();
    auto stopped = dropBytes(std::make_unique<BlockStream>(bytes, std::vector<qsizetype>{300}, probe2), 100);
    stopped->cancel();
    EXPECT_TRUE(probe2->cancelled);
}

TEST(GuessMime, ByTheExtensionAfterTheLastDotInAnyCase) {
    // Only the part after the last dot counts: a.tar.gz is judged by gz, which falls back to the
    // general type, as do a missing and an empty extension. In .pdf the leading dot starts an
    // extension like any other.
    const std::vector<std::pair<QString, QString>> cases = {
        {"IMG_1.JPG", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"clip.MoV", "video/quicktime"},
        {"x.json", "application/json"},
        {"app.apk", "application/vnd.android.package-archive"},
        {"a.tar.gz", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"photo.", "application/octet-stream"},
        {".pdf", "application/pdf"},
        {"", "application/octet-stream"},
    };
    for (const auto& [name, mime] : cases)
        EXPECT_EQ(guessMime(name), mime) << name.toStdString();
}

TEST(OutgoingFileChecks, NegativeSizeAndBadFoldersAreArgumentErrors) {
    const auto open = [] { return std::make_unique<BlockStream>(QByteArray(), std::vector<qsizetype>{1}); };
    const auto size =
        thrown<ArgumentError>([&] { OutgoingFile({.name = "a", .size = -1, .mime = "x", .open = open}); });
    EXPECT_EQ(size.argumentName(), "size");
    EXPECT_EQ(size.invalidValue(), "-1");

    // Sixteen times "d/" and one more "d" make 17 components, one too many; the check at the end
    // of the test takes 16.
    const QString deep = QString("d/").repeated(16) + "d";
    for (const QString& bad :
         {QString(), QString("/a"), QString("a/"), QString("a//b"), QString("a/../b"), deep}) {
        const auto e = thrown<ArgumentError>(
            [&] { OutgoingFile({.name = "a", .mime = "x", .open = open, .folder = bad}); });
        EXPECT_EQ(e.argumentName(), "folder");
        EXPECT_EQ(e.invalidValue(), bad);
        EXPECT_EQ(e.detail(), R"(relative, "/"-separated, 1 to 16 components, none empty, "." or "..")");
    }
    const QString sixteen = QString("d/").repeated(15) + "d";
    EXPECT_EQ(OutgoingFile({.name = "a", .mime = "x", .open = open, .folder = sixteen}).folder(), sixteen);
}

TEST(FromPath, ReadsSizeTimeAndTypeAtOnce) {
    QTemporaryDir dir;
    const QString path = writeFile(dir.filePath("Photo.JPG"), pattern(1234));
    const auto file = OutgoingFile::fromPath(path);
    EXPECT_EQ(file.name(), "Photo.JPG");
    EXPECT_EQ(file.size(), 1234);
    EXPECT_EQ(file.mime(), "image/jpeg");
    EXPECT_EQ(file.folder(), std::nullopt);
    EXPECT_EQ(file.modified(), QFileInfo(path).lastModified().toMSecsSinceEpoch());

    // The type follows the given name and not the one on disk, so the same file now counts as
    // text/plain.
    const auto named = OutgoingFile::fromPath(path, {.folder = "a/b", .name = "other.txt"});
    EXPECT_EQ(named.name(), "other.txt");
    EXPECT_EQ(named.mime(), "text/plain");
    EXPECT_EQ(named.folder(), "a/b");

    EXPECT_THROW(OutgoingFile::fromPath(path, {.folder = "a//b"}), ArgumentError);
    const auto missing = thrown<FileSystemError>([&] { OutgoingFile::fromPath(dir.filePath("nope")); });
    EXPECT_EQ(missing.path(), dir.filePath("nope"));
    EXPECT_THROW(OutgoingFile::fromPath(dir.path()), FileSystemError);
    // The size is taken now; a file removed later fails when it is opened.
    QFile::remove(path);
    EXPECT_THROW(file.open(), FileSystemError);
}

namespace {

struct Listed {
    QString folder;
    QString name;
    bool operator==(const Listed&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Listed& l) {
        return os << l.folder.toStdString() << " | " << l.name.toStdString();
    }
};

std::vector<Listed> listed(const QString& path) {
    std::vector<Listed> out;
    for (const auto& f : test::run(OutgoingFile::fromDirectory(path)))
        out.push_back({f.folder().value_or("-"), f.name()});
    return out;
}

} // namespace

TEST(FromDirectory, ListsRegularFilesInCodeUnitOrderSkippingDsStore) {
    QTemporaryDir dir;
    const QString top = dir.filePath("top");
    const QString smile = QString::fromUtf16(u"\U0001F600"); // UTF-16 starts with 0xD83D
    const QString bang = QString::fromUtf16(u"\uFF01");      // 0xFF01: after it in code units only
    for (const QString& rel :
         {QString("b.txt"), QString("B.txt"), QString("a/x"), QString("a b/y"), QString(".hidden"),
          QString(".DS_Store"), QString("sub/.DS_Store"), QString("sub/.DS_Store.bak"), smile, bang})
        writeFile(top + "/" + rel, pattern(10));
    QDir(top).mkpath("empty/inner");

    // Sorted by the whole relative path: B (0x42) comes before a (0x61), and "a b/y" before "a/x"
    // because a space (0x20) is smaller than a slash (0x2F). The name .DS_Store is skipped at both
    // levels, but .DS_Store.bak stays since the match is on the full name.
    const std::vector<Listed> expected = {
        {"top", ".hidden"},           {"top", "B.txt"}, {"top/a b", "y"}, {"top/a", "x"}, {"top", "b.txt"},
        {"top/sub", ".DS_Store.bak"}, {"top", smile},   {"top", bang},
    };
    EXPECT_EQ(listed(top), expected);
    EXPECT_EQ(listed(top + "/"), expected);
    EXPECT_EQ(listed(dir.path() + "/./top/sub/.."), expected);

    const auto files = test::run(OutgoingFile::fromDirectory(top));
    EXPECT_EQ(files[1].size(), 10);
    EXPECT_EQ(files[1].mime(), "text/plain");
    EXPECT_EQ(test::run(files[3].open()->next()), pattern(10));

    EXPECT_TRUE(listed(top + "/empty").empty());
}

TEST(FromDirectory, DoesNotFollowLinksInsideTheTreeButReadsALinkedTopFolder) {
    QTemporaryDir dir;
    const QString top = dir.filePath("top");
    writeFile(top + "/a.txt", pattern(3));
    writeFile(dir.filePath("outside/secret.txt"), pattern(3));
    QDir(top).mkpath("sub");
    ASSERT_TRUE(QFile::link(top, top + "/sub/loop"));                      // a cycle
    ASSERT_TRUE(QFile::link(dir.filePath("outside"), top + "/elsewhere")); // a folder outside
    ASSERT_TRUE(QFile::link(dir.filePath("outside/secret.txt"), top + "/secret.txt"));
    ASSERT_TRUE(QFile::link(top + "/a.txt", top + "/sub/a-again.txt"));
    ASSERT_TRUE(QFile::link(dir.filePath("gone"), top + "/dangling"));

    EXPECT_EQ(listed(top), (std::vector<Listed>{{"top", "a.txt"}}));

    ASSERT_TRUE(QFile::link(top, dir.filePath("chosen")));
    // The chosen link is followed, and the entries carry its own name, not that of its target.
    EXPECT_EQ(listed(dir.filePath("chosen")), (std::vector<Listed>{{"chosen", "a.txt"}}));
}

TEST(FromDirectory, SixteenLevelsCountingTheTopAreTheLimit) {
    QTemporaryDir dir;
    const QString top = dir.filePath("top");
    QString fifteen = top;
    for (int i = 1; i <= 15; ++i)
        fifteen += "/d" + QString::number(i);
    writeFile(fifteen + "/ok.txt", pattern(1));

    const auto files = test::run(OutgoingFile::fromDirectory(top));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].folder()->split('/').size(), 16);

    writeFile(fifteen + "/d16/deep.txt", pattern(1));
    const QString given = top + "/";
    // One folder at level 17 fails the whole listing, although ok.txt alone was fine. The error
    // gives the argument back as it was passed, with its trailing slash.
    const auto e = thrown<ArgumentError>([&] { test::run(OutgoingFile::fromDirectory(given)); });
    EXPECT_EQ(e.argumentName(), "path");
    EXPECT_EQ(e.invalidValue(), given);
    // mid() cuts off the path up to and including the top folder, which leaves /d1 to /d15.
    const QString folder = "top" + fifteen.mid(top.size()) + "/d16";
    EXPECT_EQ(e.detail(), '"' + folder + "\" is deeper than 16 folders");
}

TEST(FromDirectory, RootMissingAndUnreadableFoldersFail) {
    // The last path component becomes the first part of each entry's folder, and the root has
    // none.
    const auto root = thrown<ArgumentError>([] { test::run(OutgoingFile::fromDirectory("/")); });
    EXPECT_EQ(root.argumentName(), "path");
    EXPECT_EQ(root.invalidValue(), "/");
    EXPECT_EQ(root.detail(), "no folder name");

    QTemporaryDir dir;
    EXPECT_THROW(test::run(OutgoingFile::fromDirectory(dir.filePath("missing"))), FileSystemError);
    writeFile(dir.filePath("file"), pattern(1));
    EXPECT_THROW(test::run(OutgoingFile::fromDirectory(dir.filePath("file"))), FileSystemError);

    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    const QString locked = dir.filePath("top/locked");
    writeFile(locked + "/x", pattern(1));
    QFile::setPermissions(locked, QFileDevice::Permissions());
    const auto e =
        thrown<FileSystemError>([&] { test::run(OutgoingFile::fromDirectory(dir.filePath("top"))); });
    EXPECT_EQ(e.path(), locked);
    // Without its rights back the temporary directory could not delete this folder's content at
    // the end.
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}
