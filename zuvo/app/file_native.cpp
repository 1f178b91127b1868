/*
 * Serves the phone and TV programs' requests for files from the local file system. Picking a
 * folder and listing a media folder both go through `walkFolder`, which turns a tree into sorted
 * source files, and `describe` builds single entries with the same helper. Deleting and sharing
 * work on plain paths. The chooser, the runner and the start link come from the options, and
 * taking the link is the one call that changes them.
 */
#include "zuvo/app/file_native.h"

#include <algorithm>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "zuvo/app/log.h"

namespace zuvo {

namespace {

// A path's own entry exists (a dangling symbolic link counts).
bool entryExists(const QFileInfo& info) {
    return info.exists() || info.isSymLink();
}

// A file as a source to send: its path, name, size and the type its name gives.
SourceFile sourceOf(const QFileInfo& info) {
    // The relative folder is left unset; `walkFolder` fills it in afterwards.
    SourceFile file;
    file.path = info.absoluteFilePath();
    file.name = info.fileName();
    file.size = info.size();
    file.mime = mimeForName(file.name);
    return file;
}

} // namespace

FileNative::FileNative(Options options) : m_options(std::move(options)) {}

// The first entry is the program's full path and the rest are its leading arguments, the split
// `shareFiles` relies on.
std::optional<QStringList> FileNative::desktopChooser() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("mimeopen"));
    if (program.isEmpty()) return std::nullopt;
    return QStringList{program, QStringLiteral("--ask")};
}

std::vector<SourceFile> FileNative::walkFolder(const QString& folder, std::optional<int> limit) {
    const QFileInfo top(folder);
    if (!top.isDir() || top.isSymLink() || !top.isReadable())
        throw FileSystemError(QStringLiteral("cannot read the folder"), folder);
    const QDir base(top.absoluteFilePath());
    // The root "/" has no file name, and the relative folders below need a first part.
    const QString topName = top.fileName().isEmpty() ? QStringLiteral("folder") : top.fileName();

    struct Found {
        QString relative;
        QFileInfo info;
    };
    std::vector<Found> found;
    // Files whose names start with a dot are listed too. Linked folders are not entered because
    // the iterator follows links only when told to.
    QDirIterator it(base.path(), QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        found.push_back({base.relativeFilePath(it.filePath()), it.fileInfo()});
        // Checked while walking, so a huge tree stops early: with a limit of 2, two files pass and
        // the third throws.
        if (limit && int(found.size()) > *limit) throw TooManyFilesError();
    }
    // The iterator promises no order. Comparison is by character code, so "B" sorts before "a".
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.relative < b.relative; });

    std::vector<SourceFile> files;
    files.reserve(found.size());
    for (const auto& entry : found) {
        // In a folder "Trip", "a.jpg" has the path "." and gets "Trip", while "day1/b.jpg" gets
        // "Trip/day1".
        const QString below = QFileInfo(entry.relative).path();
        SourceFile file = sourceOf(entry.info);
        file.relativeFolder = below == QLatin1String(".") ? topName : topName + u'/' + below;
        files.push_back(std::move(file));
    }
    return files;
}

QCoro::Task<std::optional<QString>> FileNative::takeInitialLink() {
    // The first call takes the link out of the options, so later calls give none and a join link
    // is handled once.
    co_return std::exchange(m_options.initialLink, std::nullopt);
}

QCoro::Task<std::optional<PickedFolder>> FileNative::pickFolder() {
    if (!m_options.chooseFolder) co_return std::nullopt;
    auto choice = m_options.chooseFolder();
    const auto folder = co_await std::move(choice);
    if (!folder) co_return std::nullopt;
    PickedFolder picked;
    // An empty folder gives a result without files, unlike a cancelled dialog, which gives none.
    // Errors of the walk reach the awaiting caller.
    picked.files = walkFolder(*folder, TooManyFilesError::kLimit);
    co_return picked;
}

// Each input adds exactly one entry, so results match `uris` by index.
QCoro::Task<std::vector<std::optional<SourceFile>>> FileNative::describe(QStringList uris) {
    std::vector<std::optional<SourceFile>> described;
    for (const auto& uri : uris) {
        const QFileInfo info(uri);
        // Content URIs exist only on a phone; nothing here can read them.
        if (uri.startsWith(QLatin1String("content://")) || !info.isFile()) {
            described.push_back(std::nullopt);
            continue;
        }
        described.push_back(sourceOf(info));
    }
    co_return described;
}

QCoro::Task<std::vector<SourceFile>> FileNative::listMediaFolder(QString path) {
    // No limit is passed, so a large folder is listed whole.
    co_return walkFolder(path);
}

// A failed deletion is only logged and the loop goes on, so that path is in neither list. A folder
// that fails may already have lost part of its contents.
QCoro::Task<MediaDeleteResult> FileNative::deleteMediaItems(QStringList paths) {
    MediaDeleteResult result;
    for (const auto& path : paths) {
        const QFileInfo info(path);
        if (!entryExists(info)) {
            result.missing << path;
            continue;
        }
        // A link is removed itself, never what it points to.
        const bool removed =
            info.isDir() && !info.isSymLink() ? QDir(path).removeRecursively() : QFile::remove(path);
        if (removed)
            result.deleted << path;
        else
            qCWarning(lcApp) << "could not delete" << path;
    }
    co_return result;
}

QCoro::Task<bool> FileNative::shareFiles(QStringList paths, QStringList) {
    // An empty chooser list has no program to take, and an empty runner would throw when called.
    if (!m_options.shareChooser || m_options.shareChooser->isEmpty() || paths.isEmpty() || !m_options.runner)
        co_return false;
    QStringList arguments = m_options.shareChooser->mid(1);
    for (const auto& path : paths) {
        const QFileInfo info(path);
        // One path that is not a regular file cancels the whole share before the chooser starts.
        if (!info.isFile()) co_return false;
        // Absolute, so that no path reads as an option of the chooser.
        arguments << info.absoluteFilePath();
    }
    auto run = m_options.runner(m_options.shareChooser->first(), arguments);
    // A chooser that could not start gives -1, so it counts as failed like any other nonzero code.
    co_return (co_await std::move(run)) == 0;
}

} // namespace zuvo
