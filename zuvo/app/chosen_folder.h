#pragma once

// The receive folder the user picked in the desktop settings, with the default folder as fallback.

#include <optional>

#include <QString>

#include "zuvo/app/delivery.h"
#include "zuvo/app/storage.h"

namespace zuvo {

enum class FolderProblem {
    // The folder does not exist.
    missing,
    // A file cannot be created and deleted in it.
    notWritable,
};

// The receive folder as the settings row shows it.
struct ReceiveFolder {
    QString path;
    QString label;
    // The default folder is in use because nothing was chosen.
    bool isDefault = false;
    // The folder is fixed by the launch environment (never set by the chosen-folder delivery).
    bool isOverride = false;
    std::optional<FolderProblem> problem;
    // Where files go while the chosen folder has a problem; none for the default folder.
    std::optional<QString> fallbackLabel;
    bool operator==(const ReceiveFolder&) const = default;
};

// Whether files can be received into `path`: it must be a folder in which a probe file can be made
// and deleted again.
QCoro::Task<std::optional<FolderProblem>> checkFolder(QString path);

// Names a folder for the user: the home folder's own name, a path inside home relative to it, a
// path on a mounted volume relative to "/Volumes", else the normalised path.
QString folderLabel(const QString& path);

// Delivers into the folder stored under "app.mac.downloadDir" when there is one and it works, and
// into the fallback (the default folder) otherwise. The setting is read on every call, so a change
// applies to the very next file. `storage` must outlive the delivery.
class ChosenFolderDelivery : public Delivery {
public:
    static constexpr const char* kSettingKey = "mac.downloadDir";

    explicit ChosenFolderDelivery(AppStorage& storage,
                                  DirectoryDelivery fallback = DirectoryDelivery::macDownloads());

    QCoro::Task<DeliveredFile> deliver(QString sourcePath, std::optional<std::int64_t> modified, QString name,
                                       std::optional<QString> relativeFolder) override;
    QCoro::Task<bool> open(ReceivedItem item) override;

    // The stored chosen folder: a non-empty string, else none.
    QCoro::Task<std::optional<QString>> chosenPath();
    // Stores the normalised path; none, or the default folder's own path, clears the setting.
    QCoro::Task<void> setChosenPath(std::optional<QString> path);
    QCoro::Task<ReceiveFolder> describe();

    // Moves the file into `folder` below the cleaned relative folder; none when a file-system error
    // got in the way (a partial copy is removed while the source is still there).
    std::optional<DeliveredFile> moveInto(const QString& folder, const QString& sourcePath,
                                          const QString& name, const std::optional<QString>& cleanedFolder,
                                          std::optional<std::int64_t> modified);

    DirectoryDelivery& fallback() { return m_fallback; }
    FilePlacement& placement() { return m_placement; }

private:
    AppStorage& m_storage;
    DirectoryDelivery m_fallback;
    FilePlacement m_placement;
};

} // namespace zuvo
