#pragma once

// Delivery of received files into the receive folder: cleaned relative folders, free names that are
// claimed without ever replacing a file, moves (or copies across volumes), modification times, and
// opening a received item with the desktop. Also the application layer's MIME table.

#include <cstdint>
#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "zuvo/app/history.h"

namespace zuvo {

// Where one received file landed.
struct DeliveredFile {
    // The file name actually used (after the free-name search).
    QString name;
    // Names the receiving folder for the user (a label, not a path).
    QString location;
    QString path;
    QString directory;
    bool operator==(const DeliveredFile&) const = default;
};

// Starts `program` with `arguments` (no shell), waits for it and gives its exit code, or -1 when it
// could not be started or crashed.
using ProcessRunner = std::function<QCoro::Task<int>(QString program, QStringList arguments)>;
ProcessRunner systemProcessRunner();

// The desktop's command that opens a file or folder with its default application.
QString openCommand();

// How a file is moved into its place. The switches exist so tests can exercise the fallbacks of
// file systems that refuse a no-replace rename or hard links, and fail a copy halfway.
struct FilePlacement {
    bool renameNoReplace = true;
    bool hardLinks = true;
    // Called after each block of a copy with the bytes copied so far; may throw FileSystemError.
    std::function<void(std::int64_t copied)> afterCopyBlock;
    // Whether a name is taken in a directory; tests may replace it to force claim refusals.
    std::function<bool(const QString& directory, const QString& name)> taken;
};

class Delivery {
public:
    virtual ~Delivery() = default;
    // Moves the received file at `sourcePath` into the receive folder under a free name close to
    // `name`, below the cleaned `relativeFolder`; sets `modified` (ms since the epoch) when given.
    // The source is gone afterwards. Throws when the file could not be placed at all.
    virtual QCoro::Task<DeliveredFile> deliver(QString sourcePath, std::optional<std::int64_t> modified,
                                               QString name, std::optional<QString> relativeFolder) = 0;
    // Opens a received item with the desktop; true when the open command succeeded.
    virtual QCoro::Task<bool> open(ReceivedItem item) = 0;
};

// Delivers into one fixed folder with a fixed label.
class DirectoryDelivery : public Delivery {
public:
    DirectoryDelivery(QString directory, QString label, ProcessRunner runner = systemProcessRunner());

    // $HOME/Downloads/zuvo (/tmp/Downloads/zuvo without HOME), labelled "Downloads/zuvo".
    static DirectoryDelivery macDownloads(ProcessRunner runner = systemProcessRunner());
    // $HOME/<folder>/zuvo (under /tmp without HOME), labelled "<folder>/zuvo".
    static DirectoryDelivery underHome(const QString& folder, ProcessRunner runner = systemProcessRunner());

    QCoro::Task<DeliveredFile> deliver(QString sourcePath, std::optional<std::int64_t> modified, QString name,
                                       std::optional<QString> relativeFolder) override;
    QCoro::Task<bool> open(ReceivedItem item) override;

    const QString& directory() const { return m_directory; }
    const QString& label() const { return m_label; }
    FilePlacement& placement() { return m_placement; }

private:
    QString m_directory;
    QString m_label;
    ProcessRunner m_runner;
    FilePlacement m_placement;
};

// The result of putting a file in place: the name used and the path.
struct PlacedFile {
    QString name;
    QString path;
};

// Moves `source` into `directory` under the first free variant of `name`, never replacing anything:
// a no-replace rename, else a hard link and unlink, else an exclusive-create copy and delete of the
// source; a name claimed meanwhile by someone else moves on to the next variant. A copy that fails
// leaves no partial file. `sourceDeletion` says whether a failure to delete the copied source fails
// the move. Throws FileSystemError; ArgumentError for a name that is not a plain file name.
PlacedFile placeFile(const QString& source, const QString& directory, const QString& name,
                     const FilePlacement& placement, bool sourceDeletionMatters);

// Sets the modification time (ms since the epoch) of `path`; false when that failed.
bool setModified(const QString& path, std::int64_t modifiedMs);

// Runs the desktop's opener on an existing regular file or folder; false without running anything
// for anything else.
QCoro::Task<bool> openWithDesktop(const QString& target, const ProcessRunner& runner);

// Cleans a received relative folder: "\" as "/", each part without control characters, with
// "*:<>?|" and '"' replaced by "_", trimmed, at most 255 UTF-8 bytes; empty parts dropped; at most
// 32 parts. None when nothing is left.
std::optional<QString> sanitizeRelativeFolder(const std::optional<QString>& folder);

// `name` when it is free, else "stem (n).ext" for the first free n (compound ".tar.*" extensions kept
// whole).
QString uniqueName(const QString& name, const std::function<bool(const QString&)>& exists);

// The top folder of a received tree, from a delivered file's directory and its relative folder.
std::optional<QString> topFolderOf(const QString& directory, const QString& folder);

// The lower-case extension after the last "." (empty for ".bashrc", "file." and "file").
QString extensionOf(const QString& name);
// The MIME type by extension; "application/octet-stream" when unknown.
QString mimeForName(const QString& name);
// Whether `mimeForName` types a name as a photo, a video, or neither (which gallery folder it suits).
enum class GalleryKind { none, image, video };
GalleryKind galleryKindOf(const QString& name);
// The extensions `mimeForName` types as photos, then those it types as videos (the file picker's
// media filter).
QStringList mediaExtensions();

} // namespace zuvo
