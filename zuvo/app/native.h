#pragma once

// The gateway to the services only a phone's or TV's own platform offers (permissions, system
// notifications, the package installer, join links, the folder picker, content URIs, the media store,
// the share sheet and the "open with" chooser), and the files the user picks before they are sent.
// The desktop build answers every operation with a local substitute.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/outgoing_file.h"

namespace zuvo {

class ZuvoNative;

enum class PermissionState {
    granted,
    // Not granted; the user may still be asked.
    denied,
    // Not granted; only the system settings can change that.
    blocked,
};

enum class InstallState {
    // The system installer was started.
    started,
    // Installing packages is not allowed yet; the user must allow it first.
    needsPermission,
    // The installer did not start.
    failed,
};

// Where each path of a media deletion ended up.
struct MediaDeleteResult {
    QStringList deleted;
    QStringList missing;
    // Only deletable with the user's consent, through a system request.
    QStringList needsRequest;
    bool operator==(const MediaDeleteResult&) const = default;
};

enum class DeleteRequestResult {
    deleted,
    denied,
    // No such request can be made on this device; callers treat any later value alike.
    unavailable,
};

// A value outside the range an operation takes. Printed as
// "Invalid value (name): Not in inclusive range <start>..<end>: <value>".
class RangeError : public ArgumentError {
public:
    RangeError(const QString& name, std::int64_t value, std::int64_t start, std::int64_t end);
    std::int64_t start() const { return m_start; }
    std::int64_t end() const { return m_end; }

private:
    std::int64_t m_start;
    std::int64_t m_end;
};

// The folder the user picked holds more files than can be sent at once.
class TooManyFilesError : public ZuvoError {
public:
    static constexpr int kLimit = 500;
    TooManyFilesError() : ZuvoError(QStringLiteral("the folder holds more than 500 files")) {}
};

// A file the user picked or the system described, before it becomes an outgoing file.
struct SourceFile {
    // A file path, or a content URI ("content://...").
    QString path;
    // The file name to send.
    QString name;
    std::int64_t size = 0;
    QString mime;
    // The "/"-separated folder below the folder the user picked; only for files found inside one.
    std::optional<QString> relativeFolder;
    // The bridge that reads content URIs; none for the shared instance.
    std::shared_ptr<ZuvoNative> native;

    bool isContentUri() const;
    // The content from `offset` to the end. An offset outside 0..size gives a stream that fails with a
    // RangeError at its first read.
    ByteStreamPtr open(std::int64_t offset = 0) const;
    // "SourceFile(x/y/a.txt, 3)".
    QString toString() const;
};

// What the system folder picker found.
struct PickedFolder {
    std::vector<SourceFile> files;
};

class ZuvoNative {
public:
    virtual ~ZuvoNative() = default;

    // The one bridge of the process: the one set by `setInstance`, else the desktop substitute made
    // on first use.
    static std::shared_ptr<ZuvoNative> instance();
    // The phone and TV programs set their bridge before anything asks for it; screen tests set fakes.
    static void setInstance(std::shared_ptr<ZuvoNative> bridge);

    // The state of "camera" or "notifications", without asking the user.
    virtual QCoro::Task<PermissionState> perm(QString name) = 0;
    // The state after asking the user.
    virtual QCoro::Task<PermissionState> ask(QString name) = 0;
    // Opens the application's page of the system settings.
    virtual QCoro::Task<void> openSettings() = 0;
    // Posts a system notification under `id` (0 to 2^31 - 1), replacing one of the same id.
    virtual QCoro::Task<void> notify(int id, QString title, QString body) = 0;
    virtual QCoro::Task<bool> canInstallApps() = 0;
    virtual QCoro::Task<InstallState> installApk(QString path) = 0;
    // The join link the application was opened with, handed out once.
    virtual QCoro::Task<std::optional<QString>> takeInitialLink() = 0;
    // Join links opened while the application runs.
    AsyncStream<QString>& links() { return m_links; }
    // None when the user cancels; TooManyFilesError for a folder of more than 500 files.
    virtual QCoro::Task<std::optional<PickedFolder>> pickFolder() = 0;
    // For each content URI, how to read it, or none when it cannot be read; same length and order.
    virtual QCoro::Task<std::vector<std::optional<SourceFile>>> describe(QStringList uris) = 0;
    // The content of a path or content URI from `offset` (0 to its size) to the end.
    virtual ByteStreamPtr openRead(QString path, std::int64_t offset) = 0;
    // The bytes of an image; `sizeHint` is a size in pixels (0: the full picture).
    virtual QCoro::Task<QByteArray> readBytes(QString path, int sizeHint) = 0;
    // Whether each received item still exists; same length and order.
    virtual QCoro::Task<std::vector<bool>> mediaExists(QStringList paths) = 0;
    // Every file of a received folder, for sending them on.
    virtual QCoro::Task<std::vector<SourceFile>> listMediaFolder(QString path) = 0;
    virtual QCoro::Task<MediaDeleteResult> deleteMediaItems(QStringList paths) = 0;
    virtual QCoro::Task<DeleteRequestResult> requestDeleteMediaItems(QStringList paths,
                                                                     QStringList mimes) = 0;
    // False when the share sheet did not open.
    virtual QCoro::Task<bool> shareFiles(QStringList paths, QStringList mimes) = 0;
    // False when no chooser opened.
    virtual QCoro::Task<bool> openWith(QString chooserTitle) = 0;

protected:
    AsyncStream<QString> m_links;
};

// The desktop's bridge: nothing of a phone's platform exists here, so every operation gives the
// answer a caller can live with (granted, nothing to install, nothing picked) and files are read
// from their paths.
class DesktopNative : public ZuvoNative {
public:
    QCoro::Task<PermissionState> perm(QString name) override;
    QCoro::Task<PermissionState> ask(QString name) override;
    QCoro::Task<void> openSettings() override;
    QCoro::Task<void> notify(int id, QString title, QString body) override;
    QCoro::Task<bool> canInstallApps() override;
    QCoro::Task<InstallState> installApk(QString path) override;
    QCoro::Task<std::optional<QString>> takeInitialLink() override;
    QCoro::Task<std::optional<PickedFolder>> pickFolder() override;
    QCoro::Task<std::vector<std::optional<SourceFile>>> describe(QStringList uris) override;
    ByteStreamPtr openRead(QString path, std::int64_t offset) override;
    QCoro::Task<QByteArray> readBytes(QString path, int sizeHint) override;
    QCoro::Task<std::vector<bool>> mediaExists(QStringList paths) override;
    QCoro::Task<std::vector<SourceFile>> listMediaFolder(QString path) override;
    QCoro::Task<MediaDeleteResult> deleteMediaItems(QStringList paths) override;
    QCoro::Task<DeleteRequestResult> requestDeleteMediaItems(QStringList paths, QStringList mimes) override;
    QCoro::Task<bool> shareFiles(QStringList paths, QStringList mimes) override;
    QCoro::Task<bool> openWith(QString chooserTitle) override;
};

// A transfer's outgoing file: the source's name, size and type, its folder when the wire takes it
// (otherwise the file travels at the top level), readers from the start and from an offset.
OutgoingFile outgoingFileOf(const SourceFile& source);
std::vector<OutgoingFile> outgoingFilesOf(const std::vector<SourceFile>& sources);

// The folder a share-link file carries: empty, blank, "." and ".." parts dropped, "\" as "_", at most
// the first 16 parts; none when nothing is left.
std::optional<QString> linkFolderOf(const std::optional<QString>& folder);
// Share-link files: name, size, type, the link folder and a reader from the start.
std::vector<OutgoingFile> linkFilesOf(const std::vector<SourceFile>& sources);

} // namespace zuvo
