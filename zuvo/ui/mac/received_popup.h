#pragma once

// What the received-files popup under the status item shows for a batch, the sentences of opening and
// revealing received items, and the stored switch of the popup.

#include <optional>
#include <vector>

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include "zuvo/app/history.h"
#include "zuvo/app/storage.h"
#include "zuvo/ui/mac/channel_value.h"

namespace zuvo {

// The content the host draws in the popup.
struct ReceivedPopupPayload {
    // How long the host keeps the popup up.
    static constexpr int kSeconds = 12;
    // At most this many thumbnail candidates are sent.
    static constexpr int kMaxPreviews = 12;

    QString id;
    QString title;
    QString subtitle;
    QStringList paths;
    QStringList previews;
    // The single item's target for a batch of one item.
    std::optional<QString> icon;

    // The map sent to the host, with its keys in this order: id, title, subtitle, paths, previews,
    // icon (null when none), openLabel, revealLabel, closeLabel and seconds (the integer 12).
    ChannelMap toMap() const;
};

// The one item's label, or what a batch holds; empty for no items.
QString receivedPopupTitle(const std::vector<ReceivedItem>& items);
// "From <sender> · <total size>"; empty for no items.
QString receivedPopupSubtitle(const std::vector<ReceivedItem>& items);
// Files the host may draw a thumbnail from, at most 12: plain items' targets, and from each folder
// item the first of its first 200 visible files, ordered by their lower-cased paths.
QCoro::Task<QStringList> previewCandidates(std::vector<ReceivedItem> items);
QCoro::Task<ReceivedPopupPayload> receivedPopupPayload(QString transferId, std::vector<ReceivedItem> items);

// The text before the last "/" of a path (empty without one).
QString directoryPart(const QString& path);

// What "Open" opens: the single item, or the folder that holds the first item.
QString receivedOpenTarget(const std::vector<ReceivedItem>& items);
// The folder the user finds the items in: the first plain file's location, else the folder above the
// first folder item's location.
QString receivedPlace(const std::vector<ReceivedItem>& items);
// "That file is / That folder is / Those files are no longer in <place>."; `items` is not empty.
QString receivedMissingSentence(const std::vector<ReceivedItem>& items);
// "No app on this Mac can open <name>."
QString noAppOpensSentence(const QString& name);

// The stored switch of the popup: on unless a stored boolean says otherwise.
struct ReceivedPopupSetting {
    // Below the application's own settings ("app.mac.receivedPopup" in the state file).
    static constexpr const char* kKey = "mac.receivedPopup";
    // A failed read, or a stored value that is not a boolean, gives true.
    static QCoro::Task<bool> read(AppStorage& storage);
    // Failures reach the caller.
    static QCoro::Task<void> write(AppStorage& storage, bool on);
};

} // namespace zuvo
