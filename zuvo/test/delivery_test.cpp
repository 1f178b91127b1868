/*
 * Checks how a received file gets its folder, name and type, and how it then lands on disk and is
 * opened. The plain helpers are tested on tables of inputs; the delivery tests write a source file
 * under a test home, run deliver() on it, and compare the returned DeliveredFile with what the
 * disk holds. Placement settings and hooks force the paths that are hard to reach by chance: a
 * lost race for a name, the link and copy methods, a copy that fails midway. Process runners
 * passed to the deliveries record or forbid calls to the desktop's opener, so no real program is
 * started.
 */
#include "zuvo/app/chosen_folder.h"
#include "zuvo/app/delivery.h"
#include "zuvo/app/gallery.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "zuvo/test/files.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo {
namespace {

using namespace zuvo::test;

// Sanitising relative folders.
TEST(ReceivedNamesTest, CleansRelativeFolders) {
    // The limit on a folder part counts UTF-8 bytes, not characters: 100 of these make 300 bytes,
    // and the expected result keeps 85, which is exactly 255.
    const QString euro = QString(100, QChar(0x20AC));            // 3 bytes each in UTF-8
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // 4 bytes
    // More parts than the 32 a folder may keep, so p32 to p39 must be dropped.
    QStringList forty;
    for (int i = 0; i < 40; ++i)
        forty << QString("p%1").arg(i);
    // Parts that are empty, only dots and spaces, or only control characters vanish, and if none
    // remains the result is no folder at all. Forbidden characters become one underscore each. The
    // long cases fix the cut at 255 bytes: 252 letters plus the 4-byte emoji make 256, so the
    // emoji goes whole instead of being split; 254 letters plus " b" are cut after the space,
    // which is then trimmed as well; a lone surrogate counts as 3 bytes, so 84 * 3 + 3 = 255 still
    // fits. Literals are split after \xBF and \x7f because a following d or b would be read as
    // another hex digit.
    const std::vector<std::pair<std::optional<QString>, std::optional<QString>>> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"a\\b/c", "a/b/c"},
        {"./../.../ . /\x01\x02/x", "x"},
        {"con:fig?", "con_fig_"},
        {"\"*<>|", "_____"},
        {"name. . ", "name"},
        {QString::fromUtf8(" \xEF\xBB\xBF"
                           "docs\xE3\x80\x80 ") +
             "/a\x7f"
             "b",
         "docs/ab"},
        {QString("a") + QChar(0x80) + "b", QString("a") + QChar(0x80) + "b"},
        {"//a//b//", "a/b"},
        {"./..", std::nullopt},
        {forty.join("/"), forty.mid(0, 32).join("/")},
        {QString(300, 'a'), QString(255, 'a')},
        {euro, euro.left(85)},
        {QString(252, 'a') + emoji, QString(252, 'a')},
        {QString(254, 'a') + " b", QString(254, 'a')},
        {euro.left(84) + QChar(0xD800) + "b", euro.left(84) + QChar(0xD800)},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(sanitizeRelativeFolder(in), out) << in.value_or("<none>").toStdString();
}

TEST(ReceivedNamesTest, FindsFreeNames) {
    // Each row is the wanted name, the names already taken, and the result. The number goes before
    // the extension, and a .tar.gz or .tar.zst ending counts as one extension in whatever case it
    // is written. For ".tar.gz" that would leave nothing in front, so only ".gz" is split off. The
    // leading dot of ".profile" starts no extension, so its number goes at the end.
    const std::vector<std::tuple<QString, QStringList, QString>> cases = {
        {"report.pdf", {}, "report.pdf"},
        {"report.pdf", {"report.pdf"}, "report (1).pdf"},
        {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
        {"Archive.TAR.GZ", {"Archive.TAR.GZ"}, "Archive (1).TAR.GZ"},
        {"backup.tar.zst", {"backup.tar.zst"}, "backup (1).tar.zst"},
        {".tar.gz", {".tar.gz"}, ".tar (1).gz"},
        {"README", {"README"}, "README (1)"},
        {".profile", {".profile"}, ".profile (1)"},
        {"notes.", {"notes."}, "notes (1)."},
    };
    for (const auto& [name, taken, expected] : cases)
        EXPECT_EQ(uniqueName(name, [&](const QString& n) { return taken.contains(n); }), expected)
            << name.toStdString();
}

TEST(ReceivedNamesTest, TypesAndLabels) {
    // The extension comes back in lower case and without its dot; a leading or a final dot gives
    // none. An unknown extension such as xyz is still returned, while its type falls back to
    // application/octet-stream.
    for (auto [name, ext, mime] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {".bashrc", "", "application/octet-stream"},
             {"file.", "", "application/octet-stream"},
             {"file", "", "application/octet-stream"},
             {"IMG.JPG", "jpg", "image/jpeg"},
             {"x.svg", "svg", "image/svg+xml"},
             {"x.heic", "heic", "image/heic"},
             {"clip.MOV", "mov", "video/quicktime"},
             {"a.tar.gz", "gz", "application/gzip"},
             {"x.xyz", "xyz", "application/octet-stream"},
         }) {
        EXPECT_EQ(extensionOf(name), ext) << name;
        EXPECT_EQ(mimeForName(name), mime) << name;
    }

    // Has to exist before the labels are computed, since they depend on where HOME points.
    TestHome home;
    const QString h = home.path();
    // The home folder is labelled by its own name, a path below it relative to it, and a mounted
    // volume without "/Volumes". Other paths are shown whole, after doubled slashes and "." or
    // ".." steps are resolved.
    for (auto [path, label] : std::vector<std::pair<QString, QString>>{
             {h, QFileInfo(h).fileName()},
             {h + "/", QFileInfo(h).fileName()},
             {h + "/Documents//Inbox/", "Documents/Inbox"},
             {"/Volumes/Disk/In", "Disk/In"},
             {"/opt/in/", "/opt/in"},
             {"/opt/./x/../in", "/opt/in"},
         })
        EXPECT_EQ(folderLabel(path), label) << path.toStdString();

    // The answer is found by climbing from the directory one level less than the folder has parts.
    // "Trip/Day1" has two parts, so one step up gives the Trip folder. "x/y/z" would need two
    // steps up from "/a", which has only one above it, so there is no answer. Empty parts are not
    // counted: "x//y" has two.
    for (auto [directory, folder, top] : std::vector<std::tuple<QString, QString, std::optional<QString>>>{
             {"/u/Downloads/zuvo/Trip/Day1/", "Trip/Day1", "/u/Downloads/zuvo/Trip"},
             {"/u/Downloads/zuvo/Trip", "Trip", "/u/Downloads/zuvo/Trip"},
             {"/a", "x/y/z", std::nullopt},
             {"/a/b", "x//y", "/a"},
         })
        EXPECT_EQ(topFolderOf(directory, folder), top) << directory.toStdString();
}

// A separate coroutine with a by-value parameter: the code is kept in the coroutine's own frame,
// so the task does not depend on the lambda that created it.
QCoro::Task<int> exitWith(int code) {
    co_return code;
}

// Stands in for the desktop's opener.
struct FakeOpener {
    // Shared, so that calls made through any copy of the runner still show up here.
    std::shared_ptr<std::vector<QStringList>> calls = std::make_shared<std::vector<QStringList>>();
    // Read once, when runner() is called; a later change does not reach runners already handed
    // out.
    int exitCode = 0;
    ProcessRunner runner() {
        // Captures copies rather than this, so the runner may outlive the FakeOpener.
        return [calls = calls, code = exitCode](QString program, QStringList arguments) {
            calls->push_back(QStringList{program} + arguments);
            return exitWith(code);
        };
    }
};

// For tests in which delivering must not launch anything. ADD_FAILURE marks the test as failed but
// carries on, which lets the lambda still return the task its caller awaits.
ProcessRunner noOpener() {
    return [](QString, QStringList) {
        ADD_FAILURE() << "nothing may be opened here";
        return exitWith(-1);
    };
}

class DeliveryTest : public ::testing::Test {
protected:
    // Must stay the first member: the two folders below are initialised from it, and members are
    // built in order of declaration.
    TestHome home;
    QString sources = home.sub("incoming");
    QString base = home.sub("Received");

    // Returns the path to hand to deliver(). A successful delivery takes the file away, so the
    // same name can be written again in the next round of a loop. Pass a folder to put the source
    // on another file system.
    QString source(const QString& name, const QByteArray& content, const QString& folder = {}) {
        const QString path = (folder.isEmpty() ? sources : folder) + "/" + name;
        writeBytes(path, content);
        return path;
    }
    // Hidden entries are included so that leftover dot files are noticed too. The sort is
    // case-sensitive, so "Trip" comes before "a.jpg" in expected lists.
    QStringList entries(const QString& folder) {
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
};

TEST_F(DeliveryTest, DeliversUnderCleanFoldersAndFreeNames) {
    DirectoryDelivery delivery(base, "Received", noOpener());
    QDir(base).mkpath("photo.jpg"); // a folder takes a name as much as a file does

    // The folder arrives with a backslash and is cleaned to a/b/c, so the next two deliveries,
    // which ask for a/b/c, meet this file and have to take numbers.
    auto first = run(delivery.deliver(source("s1", "one"), 1'600'000'000'123, "report.pdf", "a\\b/c"));
    EXPECT_EQ(first,
              (DeliveredFile{"report.pdf", "Received/a/b/c", base + "/a/b/c/report.pdf", base + "/a/b/c"}));
    // The 123 at the end shows that the time survives to the millisecond, not just to the second.
    EXPECT_EQ(mtimeMs(first.path), 1'600'000'000'123);
    EXPECT_FALSE(QFileInfo::exists(sources + "/s1"));
    EXPECT_EQ(run(delivery.deliver(source("s2", "two"), {}, "report.pdf", "a/b/c")).name, "report (1).pdf");
    EXPECT_EQ(run(delivery.deliver(source("s3", "three"), {}, "report.pdf", "a/b/c")).name, "report (2).pdf");
    EXPECT_EQ(readBytes(base + "/a/b/c/report (1).pdf"), "two");

    // Every part dropped: the base folder and the plain label. An executable source stays no program.
    const QString exe = source("s4", "#!/bin/sh\n");
    ::chmod(QFile::encodeName(exe).constData(), 0755);
    // The directory made above already holds "photo.jpg" in the base folder, hence the number in
    // the result.
    auto plain = run(delivery.deliver(exe, {}, "photo.jpg", "./../ ."));
    EXPECT_EQ(plain, (DeliveredFile{"photo (1).jpg", "Received", base + "/photo (1).jpg", base}));
    EXPECT_EQ(modeOf(plain.path) & 0111, 0u);

    // A name that would leave the folder is refused.
    EXPECT_TRUE(failureOf(delivery.deliver(source("s5", "x"), {}, "../escape", {})));
    // Where base + "/../escape" would have ended up.
    EXPECT_FALSE(QFileInfo::exists(home.path() + "/escape"));
}

TEST_F(DeliveryTest, CopiesAcrossFileSystems) {
    // On Linux /dev/shm is a memory file system of its own. A rename cannot cross file systems, so
    // the delivery has to copy the content and then remove the source.
    QTemporaryDir shm("/dev/shm/zuvo-test-XXXXXX");
    ASSERT_TRUE(shm.isValid());
    QByteArray content(700 * 1024, 'x');
    // One odd byte in otherwise uniform content, so that the comparison can notice a misplaced
    // block.
    content[12345] = 'y';
    const QString src = source("big.bin", content, shm.path());
    ::chmod(QFile::encodeName(src).constData(), 0755);
    DirectoryDelivery delivery(base, "Received", noOpener());
    // A time before 1970. File times hold whole seconds plus a non-negative nanosecond part, so
    // -1500 ms has to become -2 s and 500,000,000 ns; plain truncating division would give -1 and
    // a negative rest.
    auto delivered = run(delivery.deliver(src, -1'500, "big.bin", std::nullopt));
    EXPECT_EQ(readBytes(delivered.path), content);
    EXPECT_FALSE(QFileInfo::exists(src));
    EXPECT_EQ(mtimeMs(delivered.path), -1'500);
    EXPECT_EQ(modeOf(delivered.path) & 0111, 0u);
}

// Each way of claiming a name: the no-replace rename, a link where that flag is refused, an
// exclusive-create copy where links are refused too.
std::vector<std::pair<const char*, FilePlacement>> placements() {
    // A later method is reached only when the earlier ones are refused, so copyOnly has to switch
    // off both flags, while linkOnly leaves hard links at their default.
    FilePlacement linkOnly, copyOnly;
    linkOnly.renameNoReplace = false;
    copyOnly.renameNoReplace = false;
    copyOnly.hardLinks = false;
    return {{"rename", {}}, {"link", linkOnly}, {"copy", copyOnly}};
}

TEST_F(DeliveryTest, NeverReplacesAFileThatAppearedAfterTheNameSearch) {
    // Bound by value, because the loop body changes its own copy of the placement.
    for (auto [how, placement] : placements()) {
        const QString target = home.sub(QString("race-%1").arg(how));
        writeBytes(target + "/photo.jpg", "theirs");
        // The search sees nothing, as when another writer takes the name right after it looked.
        placement.taken = [](const QString&, const QString&) { return false; };
        DirectoryDelivery delivery(target, "T", noOpener());
        delivery.placement() = placement;
        auto delivered = run(delivery.deliver(source("mine", "mine"), {}, "photo.jpg", {}));
        // The search reported every name as free, so this number can only come from the claim
        // itself failing on the existing file and the delivery moving on to the next name.
        EXPECT_EQ(delivered.name, "photo (1).jpg") << how;
        EXPECT_EQ(readBytes(target + "/photo.jpg"), "theirs") << how;
        EXPECT_EQ(readBytes(delivered.path), "mine") << how;
        EXPECT_FALSE(QFileInfo::exists(sources + "/mine")) << how;
    }
}

TEST_F(DeliveryTest, DeliveriesStartedTogetherKeepEveryFile) {
    for (auto [how, placement] : placements()) {
        const QString target = home.sub(QString("together-%1").arg(how));
        DirectoryDelivery delivery(target, "T", noOpener());
        delivery.placement() = placement;
        // Both deliveries are created before either result is waited for, and both want the same
        // name.
        auto a = delivery.deliver(source("a", "A"), {}, "photo.jpg", {});
        auto b = delivery.deliver(source("b", "B"), {}, "photo.jpg", {});
        const auto first = run(std::move(a));
        const auto second = run(std::move(b));
        EXPECT_NE(first.path, second.path) << how;
        // Each result must lead to its own content, "A" then "B", whichever of the two got the
        // plain name.
        EXPECT_EQ(readBytes(first.path) + readBytes(second.path), "AB") << how;
        // Exactly two entries also means that no temporary file stayed behind.
        EXPECT_EQ(entries(target).size(), 2) << how;
    }
}

TEST_F(DeliveryTest, TwoProcessesDeliveringOneNameKeepEveryFile) {
    const QString target = home.sub("shared");
    constexpr int kEach = 200;
    const QString count = QString::number(kEach);
    // Both processes share the target but have their own source folder and letter, so they compete
    // for names only in the target.
    ASSERT_TRUE(runTogether(ZUVO_DELIVER_MANY, {{target, home.path() + "/src-p", "p", count},
                                                {target, home.path() + "/src-q", "q", count}}));
    QSet<QByteArray> contents;
    for (const auto& name : entries(target))
        contents.insert(readBytes(target + "/" + name));
    // The two counts catch different losses: 400 entries means that no file was replaced and
    // nothing extra was left, and 400 distinct contents means that none was delivered twice in
    // place of another.
    EXPECT_EQ(entries(target).size(), 2 * kEach);
    EXPECT_EQ(contents.size(), 2 * kEach);
}

TEST_F(DeliveryTest, AFailedCopyLeavesNoPartialFile) {
    QTemporaryDir shm("/dev/shm/zuvo-test-XXXXXX");
    ASSERT_TRUE(shm.isValid());
    const QByteArray content(600 * 1024, 'z');
    // Throws once at least 256 KiB of the 600 KiB are copied, so a partly written file exists at
    // the moment of failure. The source has to lie on another file system, since a rename would
    // never reach this hook.
    auto failHalfway = [](std::int64_t copied) {
        if (copied >= 256 * 1024) throw FileSystemError("No space left on device", "injected");
    };

    // The directory delivery fails, keeping the source for another try.
    DirectoryDelivery plain(base, "Received", noOpener());
    plain.placement().afterCopyBlock = failHalfway;
    const QString src = source("big", content, shm.path());
    EXPECT_TRUE(failureOf(plain.deliver(src, {}, "big.bin", {})));
    EXPECT_TRUE(entries(base).isEmpty());
    // The source must be intact here, as the second half of the test delivers it again.
    EXPECT_EQ(readBytes(src), content);

    // The chosen folder gives up and the default folder takes the file.
    AppStorage storage(home.path() + "/state/zuvo_state.json");
    ChosenFolderDelivery chosen(storage, DirectoryDelivery::macDownloads(noOpener()));
    // Set on the chosen folder's placement only. The default folder copies the same file without
    // the hook, which is why it can succeed.
    chosen.placement().afterCopyBlock = failHalfway;
    const QString picked = home.sub("Picked");
    run(chosen.setChosenPath(picked));
    auto delivered = run(chosen.deliver(src, {}, "big.bin", "Trip"));
    EXPECT_EQ(delivered.path, home.path() + "/Downloads/zuvo/Trip/big.bin");
    EXPECT_EQ(delivered.location, "Downloads/zuvo/Trip");
    EXPECT_EQ(readBytes(delivered.path), content);
    // The subfolder is created before the copy starts and stays after the failure, but it must be
    // empty.
    EXPECT_EQ(entries(picked), QStringList{"Trip"});
    EXPECT_TRUE(entries(picked + "/Trip").isEmpty());
    EXPECT_FALSE(QFileInfo::exists(src));
}

TEST_F(DeliveryTest, ChosenFolderAndItsFallback) {
    AppStorage storage(home.path() + "/state/zuvo_state.json");
    ChosenFolderDelivery delivery(storage, DirectoryDelivery::macDownloads(noOpener()));
    const QString defaultFolder = home.path() + "/Downloads/zuvo";
    EXPECT_EQ(delivery.fallback().directory(), defaultFolder);
    // An empty HOME is treated like an unset one. The casts give both elements the same type,
    // without which the braced list could not be deduced.
    for (const char* noHome : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
        if (noHome)
            qputenv("HOME", noHome);
        else
            qunsetenv("HOME");
        EXPECT_EQ(DirectoryDelivery::macDownloads(noOpener()).directory(), "/tmp/Downloads/zuvo");
    }
    // Put back before going on, since the labels and folders checked below depend on HOME.
    qputenv("HOME", home.path().toUtf8());
    EXPECT_EQ(run(delivery.describe()),
              (ReceiveFolder{defaultFolder, "Downloads/zuvo", true, false, {}, {}}));

    // A working chosen folder receives the file and is named by its label.
    const QString picked = home.sub("Documents/Inbox");
    run(delivery.setChosenPath(picked + "//"));
    // The trailing slashes are gone from the stored value, so it can be compared with other paths.
    EXPECT_EQ(run(storage.readApp("mac.downloadDir")), Json(picked.toStdString()));
    auto there = run(delivery.deliver(source("s1", "1"), {}, "a.txt", "Day 1"));
    EXPECT_EQ(there,
              (DeliveredFile{"a.txt", "Documents/Inbox/Day 1", picked + "/Day 1/a.txt", picked + "/Day 1"}));
    EXPECT_EQ(run(delivery.describe()),
              (ReceiveFolder{picked, "Documents/Inbox", false, false, {}, QString("Downloads/zuvo")}));

    // The folder vanished: files land in the default folder, and the settings row says why.
    QDir(picked).removeRecursively();
    auto fallback = run(delivery.deliver(source("s2", "2"), {}, "a.txt", {}));
    EXPECT_EQ(fallback, (DeliveredFile{"a.txt", "Downloads/zuvo", defaultFolder + "/a.txt", defaultFolder}));
    // Falling back does not clear the choice: the setting still names the vanished folder, and
    // describe() reports the problem together with the place files go meanwhile.
    EXPECT_EQ(run(delivery.describe()).problem, FolderProblem::missing);
    EXPECT_EQ(run(delivery.describe()).fallbackLabel, QString("Downloads/zuvo"));

    // Picking the default folder itself, with or without a trailing "/", clears the setting.
    for (const QString& path : {defaultFolder, defaultFolder + "/"}) {
        // Chosen again in each round; otherwise the second spelling would find the setting already
        // cleared by the first and prove nothing.
        run(delivery.setChosenPath(picked));
        run(delivery.setChosenPath(path));
        EXPECT_TRUE(run(storage.readApp("mac.downloadDir")).is_null());
        EXPECT_TRUE(run(delivery.describe()).isDefault);
    }
    // Clearing removes the key from the store instead of leaving a null under it. Here the name
    // carries the "app." prefix that readApp() and writeApp() callers leave out.
    EXPECT_FALSE(storage.store().readAll().contains("app.mac.downloadDir"));
    // Anything but a non-empty string is no choice.
    run(storage.writeApp("mac.downloadDir", 5));
    EXPECT_EQ(run(delivery.chosenPath()), std::nullopt);
    run(storage.writeApp("mac.downloadDir", ""));
    EXPECT_EQ(run(delivery.chosenPath()), std::nullopt);
}

TEST_F(DeliveryTest, GalleryFoldersFollowTheSettingForEachFile) {
    // HOME is the test's folder (TestHome), so the phone's folders are made under it.
    auto storage = std::make_shared<AppStorage>(home.path() + "/state/zuvo_state.json");
    GalleryDelivery delivery(storage, noOpener());
    const QString pictures = home.path() + "/Pictures/zuvo";
    const QString movies = home.path() + "/Movies/zuvo";
    const QString downloads = home.path() + "/Downloads/zuvo";

    struct Case {
        const char* name;
        std::optional<QString> folder;
        // Where it lands with the setting on, then off.
        QString on;
        QString off;
    };
    // A present but null folder, as for d.heic, counts as no folder, so the photo still goes to
    // Pictures.
    const std::vector<Case> cases = {
        {"a.jpg", std::nullopt, "Pictures/zuvo", "Downloads/zuvo"},
        {"b.MP4", std::nullopt, "Movies/zuvo", "Downloads/zuvo"},
        {"c.txt", std::nullopt, "Downloads/zuvo", "Downloads/zuvo"},
        {"d.heic", QString(), "Pictures/zuvo", "Downloads/zuvo"},
        // A received folder of photos stays whole.
        {"e.jpg", QString("Trip"), "Downloads/zuvo/Trip", "Downloads/zuvo/Trip"},
        {"f.mov", QString("Trip/Day 1"), "Downloads/zuvo/Trip/Day 1", "Downloads/zuvo/Trip/Day 1"},
    };
    // The order matters: "on" is tested through the unset value, so it has to come before false is
    // stored. One delivery object serves both rounds, which shows that the setting is not
    // remembered from its first use.
    for (const bool on : {true, false}) {
        // Unset reads as on; the stored false is read again for the very next file.
        if (!on) run(GallerySetting::write(*storage, false));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (on ? " on" : " off"));
            const auto placed = run(delivery.deliver(source(c.name, "x"), {}, c.name, c.folder));
            const QString expected = on ? c.on : c.off;
            EXPECT_EQ(placed.location, expected);
            EXPECT_EQ(placed.directory, home.path() + "/" + expected);
            EXPECT_TRUE(QFileInfo(placed.path).isFile());
        }
    }
    EXPECT_EQ(entries(pictures), QStringList({"a.jpg", "d.heic"}));
    EXPECT_EQ(entries(movies), QStringList({"b.MP4"}));
    // c.txt went here in both rounds, hence its number. The photos and the film come from the
    // second round only, and Trip was shared by both.
    EXPECT_EQ(entries(downloads), QStringList({"Trip", "a.jpg", "b.MP4", "c (1).txt", "c.txt", "d.heic"}));

    // A value that is not a boolean counts as on.
    run(storage->writeApp(GallerySetting::kKey, Json("no")));
    EXPECT_TRUE(run(GallerySetting::read(*storage)));
    EXPECT_EQ(run(delivery.deliver(source("g.png", "x"), {}, "g.png", {})).location, "Pictures/zuvo");
}

TEST_F(DeliveryTest, ChecksFoldersWithAProbeItRemoves) {
    EXPECT_EQ(run(checkFolder(home.path() + "/nothing")), FolderProblem::missing);
    writeBytes(home.path() + "/plain", "x");
    // A plain file where a folder is expected is reported as missing, not as unwritable.
    EXPECT_EQ(run(checkFolder(home.path() + "/plain")), FolderProblem::missing);
    EXPECT_EQ(run(checkFolder(base)), std::nullopt);
    EXPECT_TRUE(entries(base).isEmpty());
    // These kernel file systems refuse new files even to root, so the check holds whichever user
    // runs the tests; removed permission bits would not stop root.
    for (const QString unwritable : {"/proc", "/sys"}) {
        EXPECT_EQ(run(checkFolder(unwritable)), FolderProblem::notWritable) << unwritable.toStdString();
        EXPECT_TRUE(
            QDir(unwritable).entryList({".zuvo-write-check-*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
    }
}

TEST_F(DeliveryTest, OpensOnlyRegularFilesAndFolders) {
    FakeOpener opener;
    DirectoryDelivery delivery(base, "Received", opener.runner());
    AppStorage storage(home.path() + "/state/zuvo_state.json");
    ChosenFolderDelivery chosen(storage, delivery);
    const QString file = source("doc.pdf", "%PDF");
    // A named pipe exists but is no regular file, and a program opening it to read could wait
    // forever for a writer.
    const QString fifo = sources + "/pipe";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Takes the base type, so that both kinds of delivery are called through the same interface.
    // The item lives until run() has finished.
    auto open = [&](Delivery& d, const QString& target) {
        ReceivedItem item;
        item.target = target;
        return run(d.open(item));
    };
    EXPECT_TRUE(open(delivery, file));
    EXPECT_TRUE(open(chosen, sources));
    EXPECT_FALSE(open(delivery, sources + "/gone.pdf"));
    EXPECT_FALSE(open(delivery, fifo));
    EXPECT_FALSE(open(delivery, "/dev/null"));
    EXPECT_FALSE(open(delivery, ""));
    // Only the file and the folder got as far as the opener; the four refused targets started
    // nothing. The assertion also guards the two at() calls below.
    ASSERT_EQ(opener.calls->size(), 2u);
    EXPECT_EQ(opener.calls->at(0), (QStringList{openCommand(), file}));
    EXPECT_EQ(opener.calls->at(1), (QStringList{openCommand(), sources}));

    FakeOpener failing;
    // Has to be set before runner() is called, which copies it.
    failing.exitCode = 1;
    DirectoryDelivery refused(base, "Received", failing.runner());
    EXPECT_FALSE(open(refused, file));
    // A failing opener makes open() return false, and it is not tried a second time.
    EXPECT_EQ(failing.calls->size(), 1u);
}

} // namespace
} // namespace zuvo
