// The phone and TV programs' bridge over local files: picking and walking folders, describing paths,
// deleting received items and sharing through the desktop's "open with" chooser.

#include "zuvo/app/file_native.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "zuvo/test/files.h"

namespace zuvo {
namespace {

using test::run;

// gtest builds a new fixture for each test, so the files one test makes under `home` are not there
// for the next.
struct FileNativeTest : ::testing::Test {
    test::TestHome home;

    // Creates the parent folders first, since `writeBytes` opens only the file itself. The default
    // content is one byte, for tests where only the path counts.
    QString make(const QString& relative, const QByteArray& bytes = "x") {
        const QString path = home.path() + "/" + relative;
        QDir().mkpath(QFileInfo(path).path());
        test::writeBytes(path, bytes);
        return path;
    }

    static std::vector<QString> foldersOf(const std::vector<SourceFile>& files) {
        std::vector<QString> folders;
        for (const auto& file : files)
            folders.push_back(file.relativeFolder.value_or("<none>") + "|" + file.name);
        return folders;
    }

    // A bridge whose folder dialog answers `folder`.
    static FileNative picking(std::optional<QString> folder) {
        FileNative::Options options;
        // `folder` is captured by value because the parameter is gone once `picking` returns,
        // while the dialog is asked later.
        options.chooseFolder = [folder]() -> QCoro::Task<std::optional<QString>> { co_return folder; };
        return FileNative(options);
    }
};

TEST_F(FileNativeTest, WalksFoldersSortedWithTheirRelativeFolders) {
    // The files are made in another order than the expected one, with sizes 2, 3 and 1, so
    // creation order or a mixed-up entry would show.
    make("Trip/b", "bb");
    make("Trip/a/x", "xxx");
    make("Trip/a/.hidden/z.jpg");
    make("outside/secret");
    // Links are neither listed nor followed.
    ASSERT_TRUE(QFile::link(home.path() + "/outside", home.path() + "/Trip/link-dir"));
    ASSERT_TRUE(QFile::link(home.path() + "/outside/secret", home.path() + "/Trip/link-file"));

    const auto files = run(picking(std::nullopt).listMediaFolder(home.path() + "/Trip"));
    // Files and folders sort together: "Trip/a/.hidden/z.jpg" comes before "Trip/a/x", and both
    // before "Trip/b". The relative folder begins with the listed folder's own name, and hidden
    // folders are walked too.
    EXPECT_EQ(foldersOf(files), (std::vector<QString>{"Trip/a/.hidden|z.jpg", "Trip/a|x", "Trip|b"}));
    EXPECT_EQ(files[1].path, home.path() + "/Trip/a/x");
    EXPECT_EQ(files[1].size, 3);
    // The type follows the name, not the content: "x" has no suffix and gets the general type
    // although it holds plain text, and z.jpg counts as a JPEG although it holds a single "x".
    EXPECT_EQ(files[1].mime, "application/octet-stream");
    EXPECT_EQ(files[0].mime, "image/jpeg");

    // A missing folder is a failure, not an empty list.
    EXPECT_THROW(run(picking(std::nullopt).listMediaFolder(home.path() + "/none")), FileSystemError);
}

TEST_F(FileNativeTest, PickingStopsAboveFiveHundredFilesWhileListingTakesAll) {
    // `i % 7` spreads the files over seven subfolders of 71 or 72 each, so the limit has to count
    // the whole tree and not one folder.
    for (int i = 0; i < 500; ++i)
        make(QString("Many/%1/f%2").arg(i % 7).arg(i));
    auto native = picking(home.path() + "/Many");
    const auto picked = run(native.pickFolder());
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->files.size(), 500u);

    // This is file 501, placed directly in the picked folder. The same bridge now fails, so each
    // pick walks the disk again.
    make("Many/one-more");
    EXPECT_THROW(run(native.pickFolder()), TooManyFilesError);
    EXPECT_EQ(run(native.listMediaFolder(home.path() + "/Many")).size(), 501u);

    // Cancelling the dialog picks nothing; a bridge without a dialog too.
    EXPECT_FALSE(run(picking(std::nullopt).pickFolder()));
    EXPECT_FALSE(run(FileNative({}).pickFolder()));
}

TEST_F(FileNativeTest, DescribesPathsButNotContentUris) {
    const QString file = make("docs/report.pdf", "12345");
    // The answers keep the order and number of the paths asked for, with an empty entry where
    // there is nothing to describe. The last path is a folder that exists, and it gets an empty
    // entry like the missing one.
    const auto described = run(
        FileNative({}).describe({file, "content://media/external/1", home.path() + "/missing", home.path()}));
    ASSERT_EQ(described.size(), 4u);
    ASSERT_TRUE(described[0]);
    EXPECT_EQ(described[0]->path, file);
    EXPECT_EQ(described[0]->name, "report.pdf");
    EXPECT_EQ(described[0]->size, 5);
    EXPECT_EQ(described[0]->mime, "application/pdf");
    // Only a walk gives a relative folder; a path described by itself has none.
    EXPECT_FALSE(described[0]->relativeFolder);
    EXPECT_FALSE(described[1]);
    EXPECT_FALSE(described[2]);
    EXPECT_FALSE(described[3]);
}

TEST_F(FileNativeTest, DeletesFilesAndWholeFolders) {
    const QString file = make("a.txt");
    make("Trip/a/x");
    make("Trip/b");
    make("kept/target");
    ASSERT_TRUE(QFile::link(home.path() + "/kept", home.path() + "/Trip/link"));
    FileNative native({});

    // The first list takes the paths that were deleted and the second those that were not there,
    // which the repeated call below shows. The third stays empty throughout this test.
    EXPECT_EQ(run(native.deleteMediaItems({file})), (MediaDeleteResult{{file}, {}, {}}));
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(run(native.deleteMediaItems({file})), (MediaDeleteResult{{}, {file}, {}}));

    const QString folder = home.path() + "/Trip";
    // A path that is already gone does not stop the others in the same call: the folder goes and
    // the file is reported as missing.
    EXPECT_EQ(run(native.deleteMediaItems({folder, file})), (MediaDeleteResult{{folder}, {file}, {}}));
    EXPECT_FALSE(QFileInfo::exists(folder));
    // What a link inside pointed to stays.
    EXPECT_TRUE(QFile::exists(home.path() + "/kept/target"));

    // A file that cannot be removed is in no list.
    const QString locked = make("locked/f");
    // Removing a file needs write permission on its folder, not on the file, so the folder loses
    // it.
    ASSERT_TRUE(QFile::setPermissions(home.path() + "/locked", QFile::ReadOwner | QFile::ExeOwner));
    const auto result = run(native.deleteMediaItems({locked}));
    // Write permission returns before the result is checked, so the folder can be cleaned up
    // whatever the outcome.
    QFile::setPermissions(home.path() + "/locked", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // (Skipped where the folder's mode binds no one, as for root.)
    if (QFile::exists(locked)) {
        EXPECT_EQ(result, MediaDeleteResult());
    }
}

TEST_F(FileNativeTest, SharesThroughTheOpenWithChooserWhenThereIsOne) {
    const QString file = make("photo.jpg");
    QStringList ran;
    FileNative::Options options;
    // The first entry is the program; the others are arguments that go before the shared paths.
    options.shareChooser = QStringList{"/usr/bin/chooser", "--ask"};
    // `ran` is captured by reference, so it has to outlive every bridge that uses this runner.
    options.runner = [&ran](QString program, QStringList arguments) -> QCoro::Task<int> {
        ran << program + " " + arguments.join(' ');
        co_return 0;
    };
    FileNative native(options);
    EXPECT_TRUE(run(native.shareFiles({file}, {"image/jpeg"})));
    EXPECT_EQ(ran, QStringList{"/usr/bin/chooser --ask " + file});

    // A chooser that fails, a file that is not there: not shared.
    options.runner = [](QString, QStringList) -> QCoro::Task<int> { co_return 2; };
    EXPECT_FALSE(run(FileNative(options).shareFiles({file}, {"image/jpeg"})));
    EXPECT_FALSE(run(native.shareFiles({home.path() + "/gone.jpg"}, {"image/jpeg"})));
    // Still the one run from the first share: a missing file is turned down before the chooser
    // starts.
    EXPECT_EQ(ran.size(), 1);

    // Without a chooser nothing runs.
    options.shareChooser = std::nullopt;
    // This runner would report success and leave an entry in `ran`, so a chooser started by
    // mistake would show in both checks.
    options.runner = [&ran](QString program, QStringList) -> QCoro::Task<int> {
        ran << program;
        co_return 0;
    };
    EXPECT_FALSE(run(FileNative(options).shareFiles({file}, {"image/jpeg"})));
    EXPECT_EQ(ran.size(), 1);
}

TEST_F(FileNativeTest, HandsTheInitialLinkOutOnceAndAnswersTheRestAsTheDesktop) {
    FileNative::Options options;
    options.initialLink = "https://relay/j#v1.abc";
    FileNative native(options);
    EXPECT_EQ(run(native.takeInitialLink()), "https://relay/j#v1.abc");
    // Taking the link clears it, so a second caller cannot act on the same link again.
    EXPECT_EQ(run(native.takeInitialLink()), std::nullopt);
    EXPECT_EQ(run(native.perm("camera")), PermissionState::granted);
    EXPECT_FALSE(run(native.canInstallApps()));
    EXPECT_EQ(run(native.installApk("/x.apk")), InstallState::failed);
    EXPECT_EQ(run(native.requestDeleteMediaItems({"/x"}, {"text/plain"})), DeleteRequestResult::unavailable);
    EXPECT_FALSE(run(native.openWith("Open with")));
    const QString file = make("img.png", "png!");
    // The four bytes are no real image, yet they come back unchanged, so reading does not depend
    // on decoding them.
    EXPECT_EQ(run(native.readBytes(file, 384)), "png!");
}

TEST(NativeInstance, TheProgramsBridgeReplacesTheDesktopSubstitute) {
    // The instance is shared by the whole process, so the former one is put back for the tests
    // that follow. The checks between are EXPECTs, which do not leave the test early and skip
    // that.
    const auto before = ZuvoNative::instance();
    auto files = std::make_shared<FileNative>(FileNative::Options{});
    ZuvoNative::setInstance(files);
    EXPECT_EQ(ZuvoNative::instance(), files);
    ZuvoNative::setInstance(before);
    EXPECT_EQ(ZuvoNative::instance(), before);
}

} // namespace
} // namespace zuvo
