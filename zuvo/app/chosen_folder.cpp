/*
 * Puts received files into a folder the user picked, or into the fallback delivery when none is
 * picked or the picked one cannot take the file. The choice lives in app storage under one key and
 * is read again on every call, so a change applies from the next delivery. Describing the folder
 * probes it by really writing to it, while delivering checks just that it is a directory and lets
 * a failed placement lead to the fallback.
 */
#include "zuvo/app/chosen_folder.h"

#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "zuvo/app/log.h"
#include "zuvo_core/src/hex.h"

namespace zuvo {

namespace {

// Follows symbolic links, so a link to a directory counts; a path that stat cannot reach gives
// false.
bool isDirectory(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The label of `path` relative to `base` when it lies inside it.
std::optional<QString> relativeInside(const QString& path, const QString& base) {
    // The closing slash keeps siblings apart: "/home/ann" does not contain "/home/anna/x". A base
    // of "/" gets no second slash.
    const QString prefix = base.endsWith(u'/') ? base : base + u'/';
    if (path.startsWith(prefix) && path.size() > prefix.size()) return path.mid(prefix.size());
    return std::nullopt;
}

} // namespace

// Finds out by creating and deleting a file whether the folder takes writes; nullopt means no
// problem was found.
QCoro::Task<std::optional<FolderProblem>> checkFolder(QString path) {
    if (!isDirectory(path)) co_return FolderProblem::missing;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const QString probe = QDir(path).filePath(
        QStringLiteral(".zuvo-write-check-%1-%2").arg(QCoreApplication::applicationPid()).arg(micros));
    const QByteArray native = QFile::encodeName(probe);
    // O_EXCL refuses a name that already exists, so the unlink below removes a file made here and
    // not someone else's.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) co_return FolderProblem::notWritable;
    ::close(fd);
    // A folder that accepts new files but will not let them be deleted is reported as not writable
    // too.
    if (::unlink(native.constData()) != 0) co_return FolderProblem::notWritable;
    co_return std::nullopt;
}

// With HOME=/home/ann, "/home/ann/Films/TV" becomes "Films/TV" and "/home/ann" becomes "ann";
// "/Volumes/Disk/TV" becomes "Disk/TV", and "/srv/tv" stays whole.
QString folderLabel(const QString& path) {
    const QString clean = QDir::cleanPath(path);
    const QString home = qEnvironmentVariable("HOME");
    // An empty home would turn into the prefix "/" and strip the leading slash from every absolute
    // path.
    if (!home.isEmpty()) {
        const QString cleanHome = QDir::cleanPath(home);
        if (clean == cleanHome) return QFileInfo(cleanHome).fileName();
        if (auto inside = relativeInside(clean, cleanHome)) return *inside;
    }
    if (auto inside = relativeInside(clean, QStringLiteral("/Volumes"))) return *inside;
    return clean;
}

ChosenFolderDelivery::ChosenFolderDelivery(AppStorage& storage, DirectoryDelivery fallback)
    : m_storage(storage), m_fallback(std::move(fallback)) {}

QCoro::Task<std::optional<QString>> ChosenFolderDelivery::chosenPath() {
    const Json value = co_await m_storage.readApp(QLatin1String(kSettingKey));
    // Null, a value of another type and an empty string all count as no choice.
    if (!value.is_string() || value.get<std::string>().empty()) co_return std::nullopt;
    co_return qs(value.get<std::string>());
}

QCoro::Task<void> ChosenFolderDelivery::setChosenPath(std::optional<QString> path) {
    Json value;
    if (path) {
        const QString clean = QDir::cleanPath(*path);
        // Picking the fallback's own directory stores null, the same as clearing the choice.
        if (clean != QDir::cleanPath(m_fallback.directory())) value = ss(clean);
    }
    auto write = m_storage.writeApp(QLatin1String(kSettingKey), std::move(value));
    co_await std::move(write);
}

QCoro::Task<ReceiveFolder> ChosenFolderDelivery::describe() {
    const auto chosen = co_await chosenPath();
    if (!chosen) co_return ReceiveFolder{m_fallback.directory(), m_fallback.label(), true, false, {}, {}};
    const auto problem = co_await checkFolder(*chosen);
    co_return ReceiveFolder{*chosen, folderLabel(*chosen), false, false, problem, m_fallback.label()};
}

// Returns nullopt on a FileSystemError so that deliver can still try the fallback; other
// exceptions pass through.
std::optional<DeliveredFile> ChosenFolderDelivery::moveInto(const QString& folder, const QString& sourcePath,
                                                            const QString& name,
                                                            const std::optional<QString>& cleanedFolder,
                                                            std::optional<std::int64_t> modified) {
    const QString target = cleanedFolder ? QDir(folder).filePath(*cleanedFolder) : folder;
    try {
        if (cleanedFolder) makeFolders(target);
        // A source that cannot be deleted after a copy does not matter here: the file is in place.
        const auto placed = placeFile(sourcePath, target, name, m_placement, false);
        if (modified) setModified(placed.path, *modified);
        return DeliveredFile{placed.name, folderLabel(target), placed.path, target};
    } catch (const FileSystemError& e) {
        qCWarning(lcApp).noquote() << "cannot deliver into" << target << "-" << e.message();
        return std::nullopt;
    }
}

QCoro::Task<DeliveredFile> ChosenFolderDelivery::deliver(QString sourcePath,
                                                         std::optional<std::int64_t> modified, QString name,
                                                         std::optional<QString> relativeFolder) {
    const auto chosen = co_await chosenPath();
    // A folder that has gone, such as an unplugged drive, skips straight to the fallback; the
    // stored choice stays and is used again once the folder is back.
    if (chosen && isDirectory(*chosen)) {
        if (auto delivered =
                moveInto(*chosen, sourcePath, name, sanitizeRelativeFolder(relativeFolder), modified))
            co_return *delivered;
    }
    auto fallback = m_fallback.deliver(sourcePath, modified, name, relativeFolder);
    co_return co_await std::move(fallback);
}

QCoro::Task<bool> ChosenFolderDelivery::open(ReceivedItem item) {
    return m_fallback.open(std::move(item));
}

} // namespace zuvo
