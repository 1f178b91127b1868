#pragma once

// The bridge of the phone and TV programs on the desktop. Where the received-item actions and the
// picking of folders need real files it works on the local file system: folders are picked with a
// dialog and walked, paths are described, received files and folders are deleted, and "Share…" hands
// the files to the desktop's "open with" chooser when there is one. Everything else answers as the
// desktop substitute does.

#include <functional>
#include <optional>

#include "zuvo/app/delivery.h"
#include "zuvo/app/native.h"

namespace zuvo {

class FileNative : public DesktopNative {
public:
    // Asks the user for a folder; none when the user cancels.
    using FolderChooser = std::function<QCoro::Task<std::optional<QString>>()>;

    struct Options {
        FolderChooser chooseFolder;
        // The join link the program was started with.
        std::optional<QString> initialLink;
        // The "open with" chooser as a program and its leading arguments; none when the desktop has
        // none. The files' paths follow the arguments.
        std::optional<QStringList> shareChooser;
        // Runs the chooser (the runner that opens received items).
        ProcessRunner runner = systemProcessRunner();
    };

    explicit FileNative(Options options);

    // The desktop's "open with" chooser: `mimeopen --ask` when it is installed.
    static std::optional<QStringList> desktopChooser();

    // Every regular file below `folder`, sorted by its path below the folder; symbolic links are
    // neither listed nor followed. Each file's relative folder is the folder's own name followed by
    // the subfolders down to the file. More files than `limit` fail with TooManyFilesError; a folder
    // that cannot be read fails with FileSystemError.
    static std::vector<SourceFile> walkFolder(const QString& folder, std::optional<int> limit = std::nullopt);

    QCoro::Task<std::optional<QString>> takeInitialLink() override;
    QCoro::Task<std::optional<PickedFolder>> pickFolder() override;
    QCoro::Task<std::vector<std::optional<SourceFile>>> describe(QStringList uris) override;
    QCoro::Task<std::vector<SourceFile>> listMediaFolder(QString path) override;
    QCoro::Task<MediaDeleteResult> deleteMediaItems(QStringList paths) override;
    QCoro::Task<bool> shareFiles(QStringList paths, QStringList mimes) override;

private:
    Options m_options;
};

} // namespace zuvo
