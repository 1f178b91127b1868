#pragma once

// What the TV opens for received files: the kind of media an item is, the order in which the
// received history is shown, and the screen (an open plan) a received batch or one chosen item leads
// to. Pure functions over history items.

#include <variant>
#include <vector>

#include <QString>

#include "zuvo/app/history.h"

namespace zuvo {

enum class MediaKind { photo, video, apk, folder, other };

// The kind of a file from its name and type; the type wins where both speak, and pictures in SVG
// are not photos.
MediaKind mediaKindOf(const QString& name, const QString& mime);

// A history item as the TV sees it.
struct ReceivedItemTv {
    // `folder` for a received folder, else the kind of its name and type.
    static MediaKind kind(const ReceivedItem& item);
    // The file's position in its transfer: the integer after the id's last "/"; 0 when there is
    // none.
    static int indexInTransfer(const ReceivedItem& item);
};

// Photos to show, starting at `index`.
struct OpenPhotos {
    std::vector<ReceivedItem> photos;
    int index = 0;
    bool operator==(const OpenPhotos&) const = default;
};
struct OpenVideo {
    ReceivedItem item;
    bool operator==(const OpenVideo&) const = default;
};
// An Android package to offer for installing.
struct OpenInstall {
    ReceivedItem item;
    bool operator==(const OpenInstall&) const = default;
};
// A summary of what was saved.
struct OpenSaved {
    std::vector<ReceivedItem> items;
    bool operator==(const OpenSaved&) const = default;
};
using OpenPlan = std::variant<OpenPhotos, OpenVideo, OpenInstall, OpenSaved>;

// The history (newest first) grouped by transfer, newest transfer first, each in file order.
std::vector<ReceivedItem> recentOrder(const std::vector<ReceivedItem>& history);
// The photos of `recentOrder`, folders left out.
std::vector<ReceivedItem> photosOf(const std::vector<ReceivedItem>& history);
// The history's photos starting at `item`; an item no longer in the history goes first.
OpenPhotos photosAt(const ReceivedItem& item, const std::vector<ReceivedItem>& history);
// What a newly received transfer opens: `batch` holds its items, `history` the whole history.
OpenPlan planForBatch(const std::vector<ReceivedItem>& batch, const std::vector<ReceivedItem>& history);
// What one item chosen by the user opens.
OpenPlan planForItem(const ReceivedItem& item, const std::vector<ReceivedItem>& history);
// `index + delta` kept inside a list of `length`; 0 for an empty list.
int stepIndex(int index, int delta, int length);

} // namespace zuvo
