/*
 * Turns a batch of received items into what the popup shows and into the texts and paths used
 * around it. receivedPopupPayload() gathers title, subtitle, target paths and thumbnail
 * candidates, and toMap() turns the result into the keyed map for the host. The helpers for
 * opening and locating items work from the same item list, and several of them let the first item
 * stand for the whole batch. The popup's on/off switch is read and written separately through the
 * application storage.
 */
#include "zuvo/ui/mac/received_popup.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>
#include <QVariantList>

#include "zuvo/app/format.h"
#include "zuvo/app/log.h"
#include "zuvo/app/messages.h"

namespace zuvo {

namespace {

// At most this many files of one folder item are considered for thumbnails.
constexpr int kFolderPreviewScan = 200;

// Adds the regular files below `folder` whose path inside the folder has no part beginning with ".",
// walking depth first in name order without following links, until `found` holds `limit` paths. A
// folder that cannot be listed adds nothing.
void collectVisibleFiles(const QString& folder, int limit, QStringList& found) {
    const auto entries = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const auto& entry : entries) {
        // The recursion shares one list, so the limit counts files across the whole tree and not
        // per folder.
        if (found.size() >= limit) return;
        // Skipping links keeps the walk inside the folder and free of link cycles; a skipped dot
        // folder takes everything below it along.
        if (entry.fileName().startsWith(u'.') || entry.isSymLink()) continue;
        if (entry.isDir())
            collectVisibleFiles(entry.filePath(), limit, found);
        else if (entry.isFile())
            found << entry.filePath();
    }
}

} // namespace

// "/a/b.txt" gives "/a", while "/a" gives an empty text because its only slash comes first.
QString directoryPart(const QString& path) {
    const auto slash = path.lastIndexOf(u'/');
    return slash < 0 ? QString() : path.left(slash);
}

ChannelMap ReceivedPopupPayload::toMap() const {
    return {{QStringLiteral("id"), id},
            {QStringLiteral("title"), title},
            {QStringLiteral("subtitle"), subtitle},
            {QStringLiteral("paths"), QVariant(paths)},
            {QStringLiteral("previews"), QVariant(previews)},
            {QStringLiteral("icon"), icon ? QVariant(*icon) : QVariant()},
            {QStringLiteral("openLabel"), QStringLiteral("Open")},
            {QStringLiteral("revealLabel"), QStringLiteral("Show in Finder")},
            {QStringLiteral("closeLabel"), QStringLiteral("Close")},
            {QStringLiteral("seconds"), kSeconds}};
}

QString receivedPopupTitle(const std::vector<ReceivedItem>& items) {
    if (items.empty()) return {};
    if (items.size() == 1) return receivedLabel(items.front());
    return receivedWhat(items);
}

QString receivedPopupSubtitle(const std::vector<ReceivedItem>& items) {
    if (items.empty()) return {};
    std::int64_t total = 0;
    for (const auto& item : items)
        total += item.size;
    // The sender is taken from the first item, while the size is the sum over all: items of 1500
    // and 500 bytes are formatted as 2000.
    return QStringLiteral("From ") + items.front().from + QStringLiteral(" \u00b7 ") + formatBytes(total);
}

QCoro::Task<QStringList> previewCandidates(std::vector<ReceivedItem> items) {
    QStringList candidates;
    for (const auto& item : items) {
        // The limit spans all items: after ten plain files, a folder holding five files
        // contributes only two.
        if (candidates.size() >= ReceivedPopupPayload::kMaxPreviews) break;
        if (!item.isFolder()) {
            candidates << item.target;
            continue;
        }
        QStringList files;
        // Sorting comes after the scan limit, so in a folder of more than 200 files the order
        // covers just those the walk reached first.
        collectVisibleFiles(item.target, kFolderPreviewScan, files);
        // Comparing lower-cased paths puts "a.txt" before "B.txt"; paths equal in lower case keep
        // the order of the walk.
        std::stable_sort(files.begin(), files.end(),
                         [](const QString& a, const QString& b) { return a.toLower() < b.toLower(); });
        for (const auto& file : files) {
            if (candidates.size() >= ReceivedPopupPayload::kMaxPreviews) break;
            candidates << file;
        }
    }
    co_return candidates;
}

// The arguments are taken by value so that the coroutine owns them while it waits for the
// previews.
QCoro::Task<ReceivedPopupPayload> receivedPopupPayload(QString transferId, std::vector<ReceivedItem> items) {
    ReceivedPopupPayload payload;
    payload.id = transferId;
    payload.title = receivedPopupTitle(items);
    payload.subtitle = receivedPopupSubtitle(items);
    for (const auto& item : items)
        payload.paths << item.target;
    auto previews = previewCandidates(items);
    payload.previews = co_await std::move(previews);
    if (items.size() == 1) payload.icon = items.front().target;
    co_return payload;
}

QString receivedOpenTarget(const std::vector<ReceivedItem>& items) {
    if (items.empty()) return {};
    if (items.size() == 1) return items.front().target;
    // Several items open the folder around the first target, so the others are not looked at.
    return directoryPart(items.front().target);
}

// A plain file wins over folders wherever it stands in the batch; the first item is used only when
// all are folders.
QString receivedPlace(const std::vector<ReceivedItem>& items) {
    for (const auto& item : items)
        if (!item.isFolder()) return item.location;
    return items.empty() ? QString() : receivedPlaceOf(items.front());
}

QString receivedMissingSentence(const std::vector<ReceivedItem>& items) {
    QString subject;
    // The count is tested before the kind, so two folders are also called "Those files".
    if (items.size() >= 2)
        subject = QStringLiteral("Those files are");
    else if (!items.empty() && items.front().isFolder())
        subject = QStringLiteral("That folder is");
    else
        subject = QStringLiteral("That file is");
    return subject + QStringLiteral(" no longer in ") + receivedPlace(items) + QLatin1Char('.');
}

QString noAppOpensSentence(const QString& name) {
    return noAppOpensItemSentence(name, DeviceKind::mac);
}

QCoro::Task<bool> ReceivedPopupSetting::read(AppStorage& storage) {
    try {
        auto reading = storage.readApp(QLatin1String(kKey));
        const Json value = co_await std::move(reading);
        // Any other kind of value falls through to the default below, as does a caught exception.
        if (value.is_boolean()) co_return value.get<bool>();
    } catch (const std::exception& e) {
        qCWarning(lcApp).noquote() << "cannot read the popup setting:" << e.what();
    }
    co_return true;
}

QCoro::Task<void> ReceivedPopupSetting::write(AppStorage& storage, bool on) {
    auto writing = storage.writeApp(QLatin1String(kKey), Json(on));
    co_await std::move(writing);
}

} // namespace zuvo
