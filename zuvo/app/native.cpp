/*
 * Turns picked files into outgoing files that are opened on demand, and holds the process-wide
 * bridge with its desktop substitute. The outgoing files carry closures over a copy of their
 * SourceFile, so nothing is opened until a closure calls SourceFile::open. That call goes to a
 * bridge for a content URI and straight to a file stream for a path. A bad offset or a path that
 * cannot be opened comes back as a FailedStream, so the error appears at the first read. A bridge
 * has to be set before the first use of the shared one, or the desktop substitute is made.
 */
#include "zuvo/app/native.h"

#include <QFile>
#include <QFileInfo>

namespace zuvo {

namespace {

// A stream whose first read fails with the error it was made with.
class FailedStream : public ByteStream {
public:
    explicit FailedStream(std::exception_ptr error) : m_error(std::move(error)) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        // The error is cleared as it is thrown, so it is reported once and later reads simply find
        // the end of the stream.
        if (m_error) std::rethrow_exception(std::exchange(m_error, nullptr));
        co_return std::nullopt;
    }
    // Dropping the error makes a read after cancelling end quietly instead of throwing.
    void cancel() override { m_error = nullptr; }

private:
    std::exception_ptr m_error;
};

QString rangeMessage(std::int64_t start, std::int64_t end) {
    return QStringLiteral("Not in inclusive range %1..%2").arg(start).arg(end);
}

} // namespace

RangeError::RangeError(const QString& name, std::int64_t value, std::int64_t start, std::int64_t end)
    : ArgumentError(name, QString::number(value), rangeMessage(start, end)), m_start(start), m_end(end) {}

// ---- Source files ----

bool SourceFile::isContentUri() const {
    // The comparison is case-sensitive; whatever lacks this exact prefix is treated as a file
    // path.
    return path.startsWith(QLatin1String("content://"));
}

ByteStreamPtr SourceFile::open(std::int64_t offset) const {
    // An offset equal to the size is allowed and leaves nothing to read: for size 3, offsets 0 to
    // 3 pass while -1 and 4 fail. The limit is the recorded size, not the present length of the
    // file.
    if (offset < 0 || offset > size)
        return std::make_unique<FailedStream>(
            std::make_exception_ptr(RangeError(QStringLiteral("offset"), offset, 0, size)));
    if (isContentUri()) {
        // The local shared pointer keeps the bridge alive during the call, even if setInstance
        // replaces the shared one meanwhile.
        const auto bridge = native ? native : ZuvoNative::instance();
        return bridge->openRead(path, offset);
    }
    try {
        return openFileStream(path, offset);
    } catch (...) {
        // Read failures belong to the stream, like every other failure of reading.
        return std::make_unique<FailedStream>(std::current_exception());
    }
}

QString SourceFile::toString() const {
    const QString shown = relativeFolder ? *relativeFolder + u'/' + name : name;
    return QStringLiteral("SourceFile(%1, %2)").arg(shown).arg(size);
}

// Both readers capture the source by value, so they stay usable after the caller's object is gone
// and also keep its bridge alive.
OutgoingFile outgoingFileOf(const SourceFile& source) {
    OutgoingFileFields fields{.name = source.name,
                              .size = source.size,
                              .mime = source.mime,
                              .open = [source] { return source.open(0); },
                              .openAt = [source](std::int64_t offset) { return source.open(offset); },
                              .folder = source.relativeFolder};
    if (!fields.folder) return OutgoingFile(std::move(fields));
    try {
        // Passed as a copy, not moved, because the handler below needs the fields again for a
        // second try.
        return OutgoingFile(fields);
    } catch (const ArgumentError& e) {
        // Only a complaint about the folder can be cured by dropping it; errors about other fields
        // go on to the caller.
        if (e.argumentName() != QLatin1String("folder")) throw;
        // A folder the wire does not take: the file travels at the top level instead.
        fields.folder = std::nullopt;
        return OutgoingFile(std::move(fields));
    }
}

// Keeps the order of the sources; an exception for one of them ends the whole batch.
std::vector<OutgoingFile> outgoingFilesOf(const std::vector<SourceFile>& sources) {
    std::vector<OutgoingFile> files;
    files.reserve(sources.size());
    for (const auto& source : sources)
        files.push_back(outgoingFileOf(source));
    return files;
}

// Cleans the folder part by part, so "a//../b\c/." becomes "a/b_c". A ".." is dropped and not
// resolved, so the part before it stays.
std::optional<QString> linkFolderOf(const std::optional<QString>& folder) {
    if (!folder) return std::nullopt;
    QStringList kept;
    for (QString part : folder->split(u'/')) {
        // Trimming serves the test only; a part that is kept retains its outer blanks.
        if (part.trimmed().isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) continue;
        kept << part.replace(u'\\', u'_');
    }
    if (kept.isEmpty()) return std::nullopt;
    // The limit applies after the dropping, so removed parts do not use up any of the 16 places.
    return kept.mid(0, 16).join(u'/');
}

// Sets no reader from an offset, and does not retry without the folder as outgoingFileOf does; the
// folder is cleaned beforehand instead.
std::vector<OutgoingFile> linkFilesOf(const std::vector<SourceFile>& sources) {
    std::vector<OutgoingFile> files;
    files.reserve(sources.size());
    for (const auto& source : sources)
        files.emplace_back(OutgoingFileFields{.name = source.name,
                                              .size = source.size,
                                              .mime = source.mime,
                                              .open = [source] { return source.open(0); },
                                              .folder = linkFolderOf(source.relativeFolder)});
    return files;
}

// ---- The shared bridge ----

namespace {
// Returns a reference so that instance() and setInstance() work on the same pointer, which starts
// out empty.
std::shared_ptr<ZuvoNative>& sharedBridge() {
    static std::shared_ptr<ZuvoNative> shared;
    return shared;
}
} // namespace

std::shared_ptr<ZuvoNative> ZuvoNative::instance() {
    auto& shared = sharedBridge();
    if (!shared) shared = std::make_shared<DesktopNative>();
    return shared;
}

// Setting null makes the next instance() call create a new DesktopNative. Callers that still hold
// the former bridge keep it, along with its own stream of links.
void ZuvoNative::setInstance(std::shared_ptr<ZuvoNative> bridge) {
    sharedBridge() = std::move(bridge);
}

QCoro::Task<PermissionState> DesktopNative::perm(QString) {
    co_return PermissionState::granted;
}

QCoro::Task<PermissionState> DesktopNative::ask(QString) {
    co_return PermissionState::granted;
}

QCoro::Task<void> DesktopNative::openSettings() {
    co_return;
}

QCoro::Task<void> DesktopNative::notify(int, QString, QString) {
    co_return;
}

QCoro::Task<bool> DesktopNative::canInstallApps() {
    co_return false;
}

QCoro::Task<InstallState> DesktopNative::installApk(QString) {
    co_return InstallState::failed;
}

QCoro::Task<std::optional<QString>> DesktopNative::takeInitialLink() {
    co_return std::nullopt;
}

QCoro::Task<std::optional<PickedFolder>> DesktopNative::pickFolder() {
    co_return std::nullopt;
}

// Gives one empty entry for each URI, which keeps the promised length without reading anything.
QCoro::Task<std::vector<std::optional<SourceFile>>> DesktopNative::describe(QStringList uris) {
    co_return std::vector<std::optional<SourceFile>>(std::size_t(uris.size()));
}

// Opening errors are put into the stream here too, so callers handle them in one place, while
// reading.
ByteStreamPtr DesktopNative::openRead(QString path, std::int64_t offset) {
    try {
        return openFileStream(path, offset);
    } catch (...) {
        return std::make_unique<FailedStream>(std::current_exception());
    }
}

// The size hint is ignored and the whole file is returned. A failed open throws inside the
// coroutine, so the error reaches whoever awaits the task.
QCoro::Task<QByteArray> DesktopNative::readBytes(QString path, int) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemError(file.errorString(), path);
    co_return file.readAll();
}

QCoro::Task<std::vector<bool>> DesktopNative::mediaExists(QStringList paths) {
    std::vector<bool> present;
    for (const auto& path : paths) {
        const QFileInfo info(path);
        // Something that exists but is neither a file nor a directory counts as missing.
        present.push_back(info.exists() && (info.isFile() || info.isDir()));
    }
    co_return present;
}

QCoro::Task<std::vector<SourceFile>> DesktopNative::listMediaFolder(QString) {
    co_return std::vector<SourceFile>();
}

// All three lists stay empty, so no path is reported as deleted, missing or waiting for consent.
QCoro::Task<MediaDeleteResult> DesktopNative::deleteMediaItems(QStringList) {
    co_return MediaDeleteResult();
}

QCoro::Task<DeleteRequestResult> DesktopNative::requestDeleteMediaItems(QStringList, QStringList) {
    co_return DeleteRequestResult::unavailable;
}

QCoro::Task<bool> DesktopNative::shareFiles(QStringList, QStringList) {
    co_return false;
}

QCoro::Task<bool> DesktopNative::openWith(QString) {
    co_return false;
}

} // namespace zuvo
