/*
 * Tells what kind of file each received item is, puts the history in display order and turns a
 * batch or one chosen item into an open plan. Both planners ask for an item's kind first. A photo
 * leads on to the photo list of the whole history, which rests on the grouping by transfer, and
 * the item's place in it is found by id. The functions share no state: they read the batch and the
 * history and return new lists.
 */
#include "zuvo/ui/tv/media.h"

#include <algorithm>
#include <map>

namespace zuvo {

namespace {

// What follows the name's last dot, in lower case (a name that starts with a dot has one too).
QString extensionAfterLastDot(const QString& name) {
    const auto dot = name.lastIndexOf(u'.');
    if (dot < 0) return {};
    // "a.tar.GZ" gives "gz"; a name ending in a dot gives an empty extension, as does one without
    // a dot.
    return name.mid(dot + 1).toLower();
}

bool isOneOf(const QString& extension, std::initializer_list<const char16_t*> list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const char16_t* e) { return extension == QStringView(e); });
}

std::vector<ReceivedItem> sortedByIndex(std::vector<ReceivedItem> items) {
    // Positions compare as numbers, so 10 comes after 2. The sort is stable because items without
    // a usable position all count as 0 and must keep the order they came in.
    std::stable_sort(items.begin(), items.end(), [](const ReceivedItem& a, const ReceivedItem& b) {
        return ReceivedItemTv::indexInTransfer(a) < ReceivedItemTv::indexInTransfer(b);
    });
    return items;
}

} // namespace

MediaKind mediaKindOf(const QString& name, const QString& mime) {
    const QString type = mime.toLower().trimmed();
    const QString extension = extensionAfterLastDot(name);
    if (type == u"application/vnd.android.package-archive" || extension == u"apk") return MediaKind::apk;
    // Has to come before the "image/" test below, which would take image/svg+xml for a photo.
    if (type == u"image/svg+xml" || extension == u"svg") return MediaKind::other;
    if (type.startsWith(u"image/") ||
        isOneOf(extension, {u"jpg", u"jpeg", u"png", u"gif", u"webp", u"bmp", u"heic", u"heif"}))
        return MediaKind::photo;
    if (type.startsWith(u"video/") ||
        isOneOf(extension, {u"mp4", u"m4v", u"mov", u"mkv", u"webm", u"3gp", u"ts"}))
        return MediaKind::video;
    return MediaKind::other;
}

MediaKind ReceivedItemTv::kind(const ReceivedItem& item) {
    return item.isFolder() ? MediaKind::folder : mediaKindOf(item.name, item.mime);
}

int ReceivedItemTv::indexInTransfer(const ReceivedItem& item) {
    const auto slash = item.id.lastIndexOf(u'/');
    if (slash < 0) return 0;
    bool ok = false;
    // An id ending in "/12" gives 12; one ending in "/x" or in the slash itself does not parse and
    // counts as 0.
    const int index = item.id.mid(slash + 1).toInt(&ok);
    return ok ? index : 0;
}

std::vector<ReceivedItem> recentOrder(const std::vector<ReceivedItem>& history) {
    // The map sorts by key, so this list keeps the order in which transfers first appear. Items of
    // transfers B, A, B at positions 1, 0, 0 come out as B0, B1, A0.
    std::vector<QString> order;
    std::map<QString, std::vector<ReceivedItem>> groups;
    for (const auto& item : history) {
        const QString key = item.transferId();
        auto& group = groups[key];
        if (group.empty()) order.push_back(key);
        group.push_back(item);
    }
    std::vector<ReceivedItem> out;
    out.reserve(history.size());
    for (const auto& key : order) {
        // Each key is in the list once, so no group is read again after it has been moved out.
        auto group = sortedByIndex(std::move(groups[key]));
        std::move(group.begin(), group.end(), std::back_inserter(out));
    }
    return out;
}

std::vector<ReceivedItem> photosOf(const std::vector<ReceivedItem>& history) {
    std::vector<ReceivedItem> photos;
    // The loop runs over a fresh copy, so moving items out of it leaves the caller's history
    // untouched.
    for (auto& item : recentOrder(history))
        if (!item.isFolder() && mediaKindOf(item.name, item.mime) == MediaKind::photo)
            photos.push_back(std::move(item));
    return photos;
}

OpenPhotos photosAt(const ReceivedItem& item, const std::vector<ReceivedItem>& history) {
    auto photos = photosOf(history);
    const auto found = std::find_if(photos.begin(), photos.end(),
                                    [&](const ReceivedItem& photo) { return photo.id == item.id; });
    if (found != photos.end()) {
        // Worked out before the return, where the braces move the list first and its begin() would
        // no longer match the iterator.
        const int index = int(found - photos.begin());
        return {std::move(photos), index};
    }
    photos.insert(photos.begin(), item);
    return {std::move(photos), 0};
}

OpenPlan planForBatch(const std::vector<ReceivedItem>& batch, const std::vector<ReceivedItem>& history) {
    auto sorted = sortedByIndex(batch);
    // One folder anywhere sends the whole batch to the summary, even when it also holds photos.
    if (std::any_of(sorted.begin(), sorted.end(), [](const ReceivedItem& item) { return item.isFolder(); }))
        return OpenSaved{std::move(sorted)};
    // The first photo or video by position decides: a PDF, a video and then a photo open the
    // video.
    for (const auto& item : sorted) {
        const MediaKind kind = ReceivedItemTv::kind(item);
        if (kind == MediaKind::photo) return photosAt(item, history);
        if (kind == MediaKind::video) return OpenVideo{item};
    }
    // A second pass, so a package opens only when the batch has no photo or video, even if it
    // comes first.
    for (const auto& item : sorted)
        if (ReceivedItemTv::kind(item) == MediaKind::apk) return OpenInstall{item};
    return OpenSaved{std::move(sorted)};
}

OpenPlan planForItem(const ReceivedItem& item, const std::vector<ReceivedItem>& history) {
    switch (ReceivedItemTv::kind(item)) {
    case MediaKind::photo:
        return photosAt(item, history);
    case MediaKind::video:
        return OpenVideo{item};
    case MediaKind::apk:
        return OpenInstall{item};
    case MediaKind::folder:
    case MediaKind::other:
        break;
    }
    return OpenSaved{{item}};
}

int stepIndex(int index, int delta, int length) {
    // Also guards the clamp, whose upper bound would be -1 for an empty list, below its lower
    // bound.
    if (length < 1) return 0;
    // Stops at the ends without wrapping: in a list of 5, one step on from 4 stays at 4.
    return std::clamp(index + delta, 0, length - 1);
}

} // namespace zuvo
