// The desktop's native bridge, source files and their conversions into outgoing files.

#include "zuvo/app/native.h"

#include <QDir>

#include <gtest/gtest.h>

#include "zuvo/test/fake_native.h"
#include "zuvo/test/files.h"

namespace zuvo {
namespace {

using test::run;

// Everything a stream gives, or the error it fails with.
QCoro::Task<QByteArray> readAllOf(ByteStreamPtr stream) {
    // The loop ends at an empty optional, not at an empty block, so a block of zero bytes would
    // not cut the reading short. An error from next() leaves through co_await and drops what was
    // gathered. The stream is taken by value so that the coroutine keeps it alive while it waits.
    QByteArray all;
    while (auto block = co_await stream->next())
        all += *block;
    co_return all;
}

// Runs the reading to its end and lets the stream's error out as an exception, which the
// EXPECT_THROW checks below depend on.
QByteArray readAll(ByteStreamPtr stream) {
    return run(readAllOf(std::move(stream)));
}

TEST(DesktopNative, AnswersWhatACallerCanLiveWith) {
    test::TestHome home;
    const QString file = home.path() + "/a.bin";
    test::writeBytes(file, "abcdef");
    DesktopNative native;

    EXPECT_EQ(run(native.perm("camera")), PermissionState::granted);
    EXPECT_EQ(run(native.perm("notifications")), PermissionState::granted);
    EXPECT_EQ(run(native.ask("notifications")), PermissionState::granted);
    run(native.openSettings());
    run(native.notify(7, "title", "body"));
    EXPECT_FALSE(run(native.canInstallApps()));
    // The file exists, yet the answer is a failed state and not an exception, so callers need no
    // special case for the desktop.
    EXPECT_EQ(run(native.installApk(file)), InstallState::failed);
    EXPECT_EQ(run(native.takeInitialLink()), std::nullopt);
    EXPECT_FALSE(run(native.pickFolder()));
    // One entry comes back for each URI, both empty. The size is asserted first because the next
    // line indexes the result.
    const auto described = run(native.describe({"content://a/1", "content://a/2"}));
    ASSERT_EQ(described.size(), 2u);
    EXPECT_FALSE(described[0] || described[1]);
    EXPECT_EQ(readAll(native.openRead(file, 2)), "cdef");
    EXPECT_EQ(run(native.readBytes(file, 384)), "abcdef");
    // Unlike the calls above that answer quietly, reading a missing file throws.
    EXPECT_THROW(run(native.readBytes(home.path() + "/missing", 0)), FileSystemError);
    // A folder counts as existing too, and the answers keep the order of the paths.
    EXPECT_EQ(run(native.mediaExists({file, home.path(), home.path() + "/missing"})),
              (std::vector<bool>{true, true, false}));
    // The folder does hold a.bin, so the empty list shows that its content is not reported.
    EXPECT_TRUE(run(native.listMediaFolder(home.path())).empty());
    EXPECT_EQ(run(native.deleteMediaItems({file})), MediaDeleteResult());
    EXPECT_TRUE(QFile::exists(file)); // nothing is deleted behind the user's back
    EXPECT_EQ(run(native.requestDeleteMediaItems({file}, {"text/plain"})), DeleteRequestResult::unavailable);
    EXPECT_FALSE(run(native.shareFiles({file}, {"text/plain"})));
    EXPECT_FALSE(run(native.openWith("Open a.bin with")));

    bool emitted = false;
    auto listening = ZuvoNative::instance()->links().listen([&](const QString&) { emitted = true; });
    // Gives a link waiting in the event queue the chance to arrive before the flag is checked.
    test::drainEvents();
    EXPECT_FALSE(emitted);
    EXPECT_EQ(ZuvoNative::instance(), ZuvoNative::instance());
}

TEST(SourceFile, OpensWithinItsSizeFromAFileOrThroughTheBridge) {
    test::TestHome home;
    const QString path = home.path() + "/ten.bin";
    test::writeBytes(path, "0123456789");
    // The last field, the bridge, is null: a plain path is read straight from disk and needs none.
    const SourceFile file{path, "ten.bin", 10, "application/octet-stream", std::nullopt, nullptr};
    EXPECT_FALSE(file.isContentUri());
    EXPECT_EQ(readAll(file.open()), "0123456789");
    EXPECT_EQ(readAll(file.open(4)), "456789");
    // An offset equal to the size is still valid and gives an empty stream, so the allowed range
    // is 0 to 10 with both ends included.
    EXPECT_EQ(readAll(file.open(10)), "");
    // The nearest values outside that range on either side: one past the size and one below zero.
    for (const std::int64_t bad : {std::int64_t(11), std::int64_t(-1)}) {
        auto stream = file.open(bad); // the call itself does not fail
        try {
            readAll(std::move(stream));
            ADD_FAILURE() << "no error at " << bad;
        } catch (const RangeError& e) {
            EXPECT_EQ(e.argumentName(), "offset");
            EXPECT_EQ(e.start(), 0);
            EXPECT_EQ(e.end(), 10);
        }
    }
    // A missing file fails its stream, not the call.
    const SourceFile gone{home.path() + "/gone", "gone", 3, "text/plain", std::nullopt, nullptr};
    // The default offset is within the stated size of 3, so the range check passes and the error
    // comes from opening the file.
    auto failing = gone.open();
    EXPECT_THROW(readAll(std::move(failing)), FileSystemError);

    // A content URI is read through its bridge, never as a path.
    auto fake = std::make_shared<test::FakeNative>();
    fake->contents["content://media/7"] = "uri bytes";
    const SourceFile uri{"content://media/7", "p.jpg", 9, "image/jpeg", std::nullopt, fake};
    EXPECT_TRUE(uri.isContentUri());
    EXPECT_EQ(readAll(uri.open(4)), "bytes");
    // The offset reaches the bridge unchanged, in a single call: the bridge does the skipping, and
    // "uri bytes" from 4 on is "bytes".
    EXPECT_EQ(fake->calls, QStringList({"openRead content://media/7 4"}));

    // The folder is put before the name and left out when there is none; the path "p" does not
    // appear.
    EXPECT_EQ(SourceFile({"p", "a.txt", 3, "text/plain", QString("x/y"), nullptr}).toString(),
              "SourceFile(x/y/a.txt, 3)");
    EXPECT_EQ(SourceFile({"p", "a.txt", 3, "text/plain", std::nullopt, nullptr}).toString(),
              "SourceFile(a.txt, 3)");
}

TEST(SourceFile, BecomesAnOutgoingFile) {
    test::TestHome home;
    const QString path = home.path() + "/a.txt";
    test::writeBytes(path, "abcdef");
    // Varies the folder alone, so any difference between the results below comes from it.
    const auto source = [&](std::optional<QString> folder) {
        return SourceFile{path, "a.txt", 6, "text/plain", std::move(folder), nullptr};
    };
    const auto kept = outgoingFileOf(source(QString("a/b")));
    EXPECT_EQ(kept.folder(), QString("a/b"));
    EXPECT_EQ(kept.name(), "a.txt");
    EXPECT_EQ(kept.size(), 6);
    EXPECT_EQ(kept.mime(), "text/plain");
    EXPECT_FALSE(kept.modified());
    // This file can be opened from an offset, so openFrom(2) skips "ab".
    EXPECT_TRUE(kept.hasOpenAt());
    EXPECT_EQ(readAll(kept.openFrom(2)), "cdef");
    // A folder the wire refuses is dropped, not the file.
    for (const QString& refused : {QString("a/../b"), QString("a//b"), QString(".")})
        EXPECT_EQ(outgoingFileOf(source(refused)).folder(), std::nullopt) << refused.toStdString();
    EXPECT_EQ(outgoingFileOf(source(std::nullopt)).folder(), std::nullopt);
    // Other refusals reach the caller.
    EXPECT_THROW(outgoingFileOf(SourceFile{path, "a.txt", -1, "text/plain", std::nullopt, nullptr}),
                 ArgumentError);

    const auto files = outgoingFilesOf({source(QString("x")), source(std::nullopt)});
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].folder(), QString("x"));
    EXPECT_EQ(readAll(files[1].open()), "abcdef");

    // Link files clean the folder where outgoingFileOf drops a refused one: "a/./b" becomes "a/b".
    // They also have no way to open at an offset.
    const auto links = linkFilesOf({source(QString("a/./b")), source(std::nullopt)});
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].folder(), QString("a/b"));
    EXPECT_FALSE(links[0].hasOpenAt());
    EXPECT_FALSE(links[0].modified());
    EXPECT_EQ(links[1].folder(), std::nullopt);
    EXPECT_EQ(readAll(links[1].open()), "abcdef");
}

TEST(SourceFile, LinkFolders) {
    // Twenty parts, "1" to "20", go past the depth limit: the expected folder keeps the first 16.
    QStringList twenty;
    for (int i = 1; i <= 20; ++i)
        twenty << QString::number(i);
    // Empty, blank, "." and ".." parts are dropped, and ".." does not climb: "a//b/./c/../d" keeps
    // c and gives "a/b/c/d". A backslash becomes "_", spaces around a name stay, and a folder with
    // no parts left becomes no folder.
    const std::vector<std::pair<std::optional<QString>, std::optional<QString>>> rows = {
        {std::nullopt, std::nullopt},
        {"a//b/./c/../d", "a/b/c/d"},
        {"x\\y", "x_y"},
        {"  ", std::nullopt},
        {"/./../", std::nullopt},
        {twenty.join('/'), twenty.mid(0, 16).join('/')},
        {" docs ", " docs "},
        {"a/ /b", "a/b"},
    };
    for (const auto& [folder, expected] : rows)
        EXPECT_EQ(linkFolderOf(folder), expected) << folder.value_or("<none>").toStdString();
}

} // namespace
} // namespace zuvo
