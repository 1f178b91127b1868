/*
 * Puts a received file into a folder under a name nothing there has yet, and answers questions
 * about names, types and folders that go with it. A delivery first cleans the sender's relative
 * folder and makes it, then picks a free name and tries to claim it by rename, hard link or copy,
 * in that order. Finding a free name and claiming it are separate steps, so a name lost in between
 * is remembered and the search runs again. File system errors while claiming are thrown, while the
 * time stamp and opening with the desktop report failure as false. The extension tables are shared
 * by the MIME lookup, the gallery choice and the list of media extensions.
 */
#include "zuvo/app/delivery.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <span>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "zuvo/app/storage.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/names.h"

namespace zuvo {

namespace {

QByteArray nativePath(const QString& path) {
    return QFile::encodeName(path);
}

// The check for a trailing slash keeps a root of "/" from giving "//name".
QString joinPath(const QString& directory, const QString& name) {
    return directory.endsWith(u'/') ? directory + name : directory + u'/' + name;
}

// Any entry counts, a dangling link included, so a name is never claimed over something.
bool entryExists(const QString& path) {
    struct stat st {};
    return ::lstat(nativePath(path).constData(), &st) == 0;
}

// Follows links, unlike entryExists, so a dangling link is absent here. Any failure of stat also
// reads as absent, not just a missing entry.
bool pathExists(const QString& path) {
    struct stat st {};
    return ::stat(nativePath(path).constData(), &st) == 0;
}

// Received files never keep execute (or set-id) bits, whatever the source file had.
void dropExecuteBits(const QString& path) {
    // A rename or a hard link keeps the source's mode, so the bits have to go after the move. The
    // mask 07111 finds set-id, sticky and execute bits, and 0666 keeps only read and write: 0755
    // becomes 0644. With lstat and S_ISREG a link is left alone, since chmod would change the file
    // it points to.
    struct stat st {};
    const auto native = nativePath(path);
    if (::lstat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07111))
        ::chmod(native.constData(), st.st_mode & 0666);
}

// The name is joined to a folder: it must stay a single entry inside it.
void checkPlainName(const QString& name) {
    // A slash or ".." would lead out of the folder, and a NUL would cut the native path short, so
    // that the file would land under another name than the one reported.
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(u'/') || name.contains(QChar(0)))
        throw ArgumentError(QStringLiteral("not a plain file name: ") + name);
}

// With taken the source is untouched, so the caller can try another name; every other failure is
// thrown.
enum class Claim { placed, taken };

constexpr std::size_t kCopyBlock = 256 * 1024;

// Owns one descriptor and closes it on every way out, exceptions included. A negative value means
// it holds none, as after a failed open or after release(). Copying is deleted because two owners
// would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Copies until end of file and throws on the first real error, leaving the cleanup to
// copyThenDelete. An exception from afterCopyBlock takes the same way out.
void copyData(int in, int out, const QString& source, const QString& destination,
              const FilePlacement& placement) {
    std::vector<char> buffer(kCopyBlock);
    std::int64_t copied = 0;
    for (;;) {
        const auto n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwFileError(QStringLiteral("cannot read received file"), source, errno);
        }
        if (n == 0) break;
        // A write may take less than it was given: of 262144 bytes read, a first write of 100000
        // leaves 162144 for the next turn. An interrupted call is repeated without moving on.
        for (ssize_t done = 0; done < n;) {
            const auto w = ::write(out, buffer.data() + done, std::size_t(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                throwFileError(QStringLiteral("cannot write file"), destination, errno);
            }
            done += w;
        }
        copied += n;
        if (placement.afterCopyBlock) placement.afterCopyBlock(copied);
    }
    // The data must reach the disk before the caller deletes the source, or a power cut could lose
    // both. EINVAL means the target does not support syncing, which is no write error.
    if (::fdatasync(out) != 0 && errno != EINVAL)
        throwFileError(QStringLiteral("cannot write file"), destination, errno);
}

// Copies `source` to a new file at `destination` (never over an existing one), then deletes the source.
Claim copyThenDelete(const QString& source, const QString& destination, const FilePlacement& placement,
                     bool sourceDeletionMatters) {
    // The source is opened first, so an unreadable one leaves no empty file under the new name.
    Fd in(::open(nativePath(source).constData(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throwFileError(QStringLiteral("cannot read received file"), source, errno);
    // 0666 less the umask: a copy is never executable, whatever the source's mode.
    Fd out(::open(nativePath(destination).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  0666));
    // O_EXCL makes the check and the creation one step: EEXIST means that something, even a
    // dangling link, has the name.
    if (out.get() < 0) {
        if (errno == EEXIST) return Claim::taken;
        throwFileError(QStringLiteral("cannot create file"), destination, errno);
    }
    try {
        copyData(in.get(), out.get(), source, destination, placement);
        // Some file systems report a failed write only at close, so its result counts. The
        // descriptor is released first, so that neither the handler below nor the destructor
        // closes it again.
        if (::close(out.release()) != 0)
            throwFileError(QStringLiteral("cannot write file"), destination, errno);
    } catch (...) {
        // Leave no partial file under the claimed name, as long as the source is still there to
        // deliver again.
        ::close(out.release());
        // If the source has vanished meanwhile, the copy may be all that is left of the data, so
        // it stays.
        if (pathExists(source)) ::unlink(nativePath(destination).constData());
        throw;
    }
    // By now the copy is complete, so a source that can't be deleted is an error only when the
    // caller says so. The copy stays in either case.
    if (::unlink(nativePath(source).constData()) != 0 && sourceDeletionMatters)
        throwFileError(QStringLiteral("cannot remove received file"), source, errno);
    return Claim::placed;
}

// Moves `source` to `destination` only when nothing has that name yet.
Claim claim(const QString& source, const QString& destination, const FilePlacement& placement,
            bool sourceDeletionMatters) {
    const auto from = nativePath(source);
    const auto to = nativePath(destination);
#ifdef RENAME_NOREPLACE
    // The kernel checks and renames in one step, so no other writer's file can be replaced. A
    // plain rename would overwrite it silently.
    if (placement.renameNoReplace) {
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
            return Claim::placed;
        if (errno == EEXIST) return Claim::taken;
        // Refused flag (EINVAL), another volume (EXDEV) or anything else: the slower ways below.
    }
#endif
    if (placement.hardLinks) {
        // link() refuses an existing name as well, which gives the same guarantee without the
        // rename flag. The file has both names until the old one is removed.
        if (::link(from.constData(), to.constData()) == 0) {
            if (::unlink(from.constData()) != 0) {
                // errno is saved because the next unlink may overwrite it. Taking the new name
                // away again leaves the file only at its source, so a later attempt doesn't
                // deliver it twice.
                const int error = errno;
                ::unlink(to.constData());
                throwFileError(QStringLiteral("cannot remove received file"), source, error);
            }
            return Claim::placed;
        }
        if (errno == EEXIST) return Claim::taken;
    }
    // Reached when the quicker ways are switched off or failed for another reason than a taken
    // name, such as a different volume.
    return copyThenDelete(source, destination, placement, sourceDeletionMatters);
}

// Gives the exit code, or -1 when the program crashed or never started. The arguments are taken by
// value so that they live in the coroutine's frame while it waits.
QCoro::Task<int> runProcess(QString program, QStringList arguments) {
    QProcess process;
    Completion<int> exited;
    QObject::connect(&process, &QProcess::finished, [exited](int code, QProcess::ExitStatus status) mutable {
        exited.complete(status == QProcess::NormalExit ? code : -1);
    });
    // finished is not emitted for a program that fails to start, so without this the wait would
    // never end. Other errors are passed over here because a crash also emits finished.
    QObject::connect(&process, &QProcess::errorOccurred, [exited](QProcess::ProcessError error) mutable {
        if (error == QProcess::FailedToStart) exited.complete(-1);
    });
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    co_return co_await exited;
}

// Dots and spaces are cut from the end only, so ".config" keeps its dot while ".." becomes empty.
// Cutting them can bare other space, hence the second trim.
QString trimName(const QString& part) {
    QString s = trimNameSpace(part);
    while (!s.isEmpty() && (s.back() == u'.' || s.back() == u' '))
        s.chop(1);
    return trimNameSpace(s);
}

// Cleans one folder name, and may return an empty string that the caller must drop. Control
// characters vanish and reserved ones become "_": "a:b?" gives "a_b_".
QString cleanComponent(const QString& part) {
    // The characters dropped or replaced are all single UTF-16 units; surrogates are kept as they are.
    QString kept;
    for (const QChar ch : part) {
        const char16_t c = ch.unicode();
        if (c <= 0x1F || c == 0x7F) continue;
        if (c == u'"' || c == u'*' || c == u':' || c == u'<' || c == u'>' || c == u'?' || c == u'|')
            kept += u'_';
        else
            kept += ch;
    }
    kept = trimName(kept);
    // The limit counts UTF-8 bytes, as file systems commonly do, not QString units. A cut can
    // leave a dot or space at the end, so a shortened name is trimmed again.
    const QString cut = truncateUtf8(kept, 255);
    return cut.size() == kept.size() ? kept : trimName(cut);
}

// Extensions are written in lower case without the dot, because they are compared with what
// extensionOf returns.
struct MimeEntry {
    const char* extension;
    const char* type;
};

// An entry here or in the video table also decides the gallery kind and joins mediaExtensions.
// "svg" stands in the third table, so it has an image MIME type but no gallery kind.
constexpr MimeEntry kImageTypes[] = {
    {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"jpe", "image/jpeg"},        {"png", "image/png"},
    {"gif", "image/gif"},   {"webp", "image/webp"}, {"heic", "image/heic"},       {"heif", "image/heif"},
    {"avif", "image/avif"}, {"bmp", "image/bmp"},   {"dng", "image/x-adobe-dng"},
};

constexpr MimeEntry kVideoTypes[] = {
    {"mp4", "video/mp4"},        {"m4v", "video/x-m4v"}, {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"}, {"webm", "video/webm"}, {"3gp", "video/3gpp"},
    {"3g2", "video/3gpp2"},      {"avi", "video/avi"},   {"ts", "video/mp2ts"},
};

constexpr MimeEntry kOtherTypes[] = {
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"wav", "audio/wav"},
    {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"7z", "application/x-7z-compressed"},
    {"apk", "application/vnd.android.package-archive"},
    {"dmg", "application/x-apple-diskimage"},
    {"svg", "image/svg+xml"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
};

} // namespace

ProcessRunner systemProcessRunner() {
    return &runProcess;
}

QString openCommand() {
#ifdef Q_OS_MACOS
    return QStringLiteral("open");
#else
    return QStringLiteral("xdg-open");
#endif
}

// Returns the name really used, which can differ from the one asked for. The source must exist,
// and the folder too, since nothing here creates it.
PlacedFile placeFile(const QString& source, const QString& directory, const QString& name,
                     const FilePlacement& placement, bool sourceDeletionMatters) {
    checkPlainName(name);
    // Names that another writer claimed between our check and our move are skipped as well.
    std::set<QString> refused;
    // The refused names come first because placement.taken may not know of an entry that made the
    // claim fail. Without them the loop could choose the same name forever.
    const auto taken = [&](const QString& candidate) {
        if (refused.count(candidate)) return true;
        return placement.taken ? placement.taken(directory, candidate)
                               : entryExists(joinPath(directory, candidate));
    };
    for (;;) {
        const QString candidate = uniqueName(name, taken);
        const QString destination = joinPath(directory, candidate);
        if (claim(source, destination, placement, sourceDeletionMatters) == Claim::placed) {
            dropExecuteBits(destination);
            return {candidate, destination};
        }
        refused.insert(candidate);
    }
}

// Sets only the modification time and leaves the access time as it is. Returns false on failure.
bool setModified(const QString& path, std::int64_t modifiedMs) {
    std::int64_t seconds = modifiedMs / 1000;
    std::int64_t ms = modifiedMs % 1000;
    // Division rounds toward zero, but the nanoseconds must not be negative. For -1500 ms it gives
    // -1 s and -500 ms, which become -2 s and 500 ms, the same moment.
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(seconds);
    times[1].tv_nsec = long(ms * 1'000'000);
    return ::utimensat(AT_FDCWD, nativePath(path).constData(), times, 0) == 0;
}

// True only when the opener exits with 0. Links are followed, and anything but a file or folder,
// such as a pipe or device, is refused before a process starts.
QCoro::Task<bool> openWithDesktop(const QString& target, const ProcessRunner& runner) {
    struct stat st {};
    if (target.isEmpty() || ::stat(nativePath(target).constData(), &st) != 0) co_return false;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) co_return false;
    // An absolute path never reads as an option of the opener.
    const QStringList arguments{QFileInfo(target).absoluteFilePath()};
    auto run = runner(openCommand(), arguments);
    co_return (co_await std::move(run)) == 0;
}

DirectoryDelivery::DirectoryDelivery(QString directory, QString label, ProcessRunner runner)
    : m_directory(std::move(directory)), m_label(std::move(label)), m_runner(std::move(runner)) {}

DirectoryDelivery DirectoryDelivery::macDownloads(ProcessRunner runner) {
    return underHome(QStringLiteral("Downloads"), std::move(runner));
}

// With HOME "/home/u" and folder "Downloads", files go to "/home/u/Downloads/zuvo" and the label
// shown is "Downloads/zuvo".
DirectoryDelivery DirectoryDelivery::underHome(const QString& folder, ProcessRunner runner) {
    // An empty HOME counts as none: it would put the folder at the root.
    const QByteArray home = qgetenv("HOME");
    const QString base = home.isEmpty() ? QStringLiteral("/tmp") : QFile::decodeName(home);
    return DirectoryDelivery(joinPath(joinPath(base, folder), QStringLiteral("zuvo")),
                             folder + QStringLiteral("/zuvo"), std::move(runner));
}

QCoro::Task<DeliveredFile> DirectoryDelivery::deliver(QString sourcePath,
                                                      std::optional<std::int64_t> modified, QString name,
                                                      std::optional<QString> relativeFolder) {
    // The cleaned folder serves both the path and the label, so what is shown matches where the
    // file went. When nothing usable is left of it, the file goes straight into the base folder.
    const auto cleaned = sanitizeRelativeFolder(relativeFolder);
    const QString target = cleaned ? joinPath(m_directory, *cleaned) : m_directory;
    makeFolders(target);
    const auto placed = placeFile(sourcePath, target, name, m_placement, true);
    // Done after placing, because a copy gets the current time when it is written. A failure here
    // doesn't undo the delivery.
    if (modified) setModified(placed.path, *modified);
    const QString location = cleaned ? m_label + u'/' + *cleaned : m_label;
    co_return DeliveredFile{placed.name, location, placed.path, target};
}

QCoro::Task<bool> DirectoryDelivery::open(ReceivedItem item) {
    return openWithDesktop(item.target, m_runner);
}

// Makes a sender's folder safe to join to the base: the result is relative and has no ".." part.
// "/../a\b/" becomes "a/b", since empty and dot-only parts clean to nothing. Backslashes are
// turned first, so that they separate folders here too.
std::optional<QString> sanitizeRelativeFolder(const std::optional<QString>& folder) {
    if (!folder) return std::nullopt;
    QString text = *folder;
    text.replace(u'\\', u'/');
    QStringList parts;
    for (const auto& part : text.split(u'/')) {
        const QString cleaned = cleanComponent(part);
        if (!cleaned.isEmpty()) parts << cleaned;
    }
    if (parts.isEmpty()) return std::nullopt;
    // Deeper levels are dropped from the end, so files from below the 32nd level end up together
    // there.
    return parts.mid(0, 32).join(u'/');
}

// Returns the name itself when free, else the first free one of "name (1)", "name (2)" and so on.
// It ends only when exists() turns false for some number.
QString uniqueName(const QString& name, const std::function<bool(const QString&)>& exists) {
    if (!exists(name)) return name;
    QString stem = name, extension;
    bool compound = false;
    // Double endings stay whole: "a.tar.gz" becomes "a (1).tar.gz", not "a.tar (1).gz". The size
    // check needs something in front of the ending.
    for (const char* ext : {".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst"}) {
        const QString e = QString::fromLatin1(ext);
        if (name.size() > e.size() && name.endsWith(e, Qt::CaseInsensitive)) {
            stem = name.left(name.size() - e.size());
            extension = name.right(e.size());
            compound = true;
            break;
        }
    }
    if (!compound) {
        const auto dot = name.lastIndexOf(u'.');
        // A dot at the start marks a hidden file, not an extension: ".profile" becomes ".profile
        // (1)".
        if (dot > 0) {
            stem = name.left(dot);
            extension = name.mid(dot);
        }
    }
    for (std::int64_t n = 1;; ++n) {
        QString candidate = stem + QStringLiteral(" (") + QString::number(n) + u')' + extension;
        if (!exists(candidate)) return candidate;
    }
}

// Climbs from the folder a file landed in to the first level of its relative folder. For
// "/d/zuvo/a/b" and "a/b" it goes up once, to "/d/zuvo/a"; with one level or none it stays where
// it is.
std::optional<QString> topFolderOf(const QString& directory, const QString& folder) {
    QString dir = directory;
    while (dir.size() > 1 && dir.endsWith(u'/'))
        dir.chop(1);
    const auto count = folder.split(u'/', Qt::SkipEmptyParts).size();
    for (qsizetype i = 1; i < count; ++i) {
        const auto slash = dir.lastIndexOf(u'/');
        // Stops before the root, so a folder with more levels than the directory gives no answer
        // instead of "/".
        if (slash <= 0) return std::nullopt;
        dir.truncate(slash);
    }
    return dir;
}

// "Photo.JPG" gives "jpg". No dot, only a leading one or one at the very end gives an empty
// string, which matches no table entry.
QString extensionOf(const QString& name) {
    const auto dot = name.lastIndexOf(u'.');
    if (dot <= 0 || dot == name.size() - 1) return {};
    return name.mid(dot + 1).toLower();
}

// Only the last ending counts, so "a.tar.gz" is "application/gzip". Unknown and missing extensions
// get the general binary type.
QString mimeForName(const QString& name) {
    const QString extension = extensionOf(name);
    // Image types first, then video, then the rest.
    using Table = std::span<const MimeEntry>;
    for (Table table : {Table(kImageTypes), Table(kVideoTypes), Table(kOtherTypes)})
        for (const auto& entry : table)
            if (extension == QLatin1String(entry.extension)) return QString::fromLatin1(entry.type);
    return QStringLiteral("application/octet-stream");
}

GalleryKind galleryKindOf(const QString& name) {
    const QString extension = extensionOf(name);
    for (const auto& entry : kImageTypes)
        if (extension == QLatin1String(entry.extension)) return GalleryKind::image;
    for (const auto& entry : kVideoTypes)
        if (extension == QLatin1String(entry.extension)) return GalleryKind::video;
    return GalleryKind::none;
}

// Built from the same two tables as galleryKindOf, so each extension listed here has a gallery
// kind.
QStringList mediaExtensions() {
    QStringList extensions;
    for (const auto& entry : kImageTypes)
        extensions << QString::fromLatin1(entry.extension);
    for (const auto& entry : kVideoTypes)
        extensions << QString::fromLatin1(entry.extension);
    return extensions;
}

} // namespace zuvo
