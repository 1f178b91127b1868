#pragma once

// The received history: every file or folder delivered into a receive folder, newest first, kept in
// history.json and mirrored in memory.

#include <cstdint>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QString>

#include "zuvo/app/storage.h"
#include "zuvo_core/src/model.h"

namespace zuvo {

// One delivered file, or one delivered folder with all its files.
struct ReceivedItem {
    // The transfer identifier, "/" and the file's position in the transfer (a folder takes the
    // position of its first file). Unique within the history.
    QString id;
    // The delivered file name, or the top folder's name.
    QString name;
    std::int64_t size = 0;
    // "inode/directory" marks a folder item.
    QString mime = QStringLiteral("application/octet-stream");
    // The sender device's name.
    QString from;
    // When it was received, in microseconds since the epoch. Files of one transfer sit one
    // microsecond apart; the stored form keeps milliseconds only.
    std::int64_t timeUs = 0;
    // The label of the folder holding the item, for the user.
    QString location;
    // The full path of the file, or of the top folder.
    QString target;
    // The number of files; present exactly for folder items.
    std::optional<std::int64_t> files;
    // How the transfer travelled, when known.
    std::optional<TransferPath> via;

    static constexpr const char* kFolderMime = "inode/directory";

    bool isFolder() const { return files.has_value(); }
    // The id up to, not including, its last "/" (the whole id when it has none).
    QString transferId() const;
    // The receive time as a local date and time (millisecond precision).
    QDateTime localTime() const;
    // Stored time: milliseconds since the epoch, rounded toward negative infinity.
    std::int64_t timeMs() const;

    // The stored record: id, name, size, mime, from, time, location, target, then files and via when present.
    Json toJson() const;
    // None for a value that is not a well-formed record; a bad "files" or "via" is left out instead.
    static std::optional<ReceivedItem> fromJson(const Json& value);

    bool operator==(const ReceivedItem&) const = default;
};

// The stored list: a value that is not an array gives none; records that do not parse are skipped.
std::vector<ReceivedItem> parseReceivedItems(const Json& value);

// The history file and its in-memory mirror. Every change starts from the file's current content under
// the store's lock, so a background receive run and the foreground application never lose each
// other's items.
class ReceivedHistory {
public:
    static constexpr const char* kFileName = "history.json";
    static constexpr std::size_t kLimit = 200;

    explicit ReceivedHistory(QString file, StoreTiming timing = {});

    // Reads the file without the lock and replaces the in-memory items with what parses.
    QCoro::Task<std::vector<ReceivedItem>> load();
    // Merges `items` into the file: newest first, one per id (the newest), at most 200. An empty list
    // touches nothing.
    QCoro::Task<void> addAll(std::vector<ReceivedItem> items);
    // Merges `items` into the in-memory list only, by the rules of addAll; for when the file could not
    // be written, so the items still show until the next load.
    void remember(std::vector<ReceivedItem> items);
    // Drops the item with `id` from the file, keeping the file's order.
    QCoro::Task<void> remove(QString id);

    // Newest first; replaced wholesale by every load, addAll and remove, never edited in place.
    const std::vector<ReceivedItem>& items() const { return m_items; }
    JsonStore& store() { return m_store; }

private:
    JsonStore m_store;
    std::vector<ReceivedItem> m_items;
};

} // namespace zuvo
