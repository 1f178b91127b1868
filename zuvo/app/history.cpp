/*
 * Turns received items into JSON records and back, and keeps the merged list in the store and in
 * m_items. A change runs inside the store's update: the stored list is parsed, merged or filtered,
 * written back into the object, and the same result becomes m_items once the update has finished.
 * If the update throws, m_items keeps its earlier content, and remember can then merge the items
 * into memory alone. Times are microseconds in memory and milliseconds in the record.
 */
#include "zuvo/app/history.h"

#include <algorithm>
#include <unordered_set>

#include "zuvo_core/src/control.h"
#include "zuvo_core/src/hex.h"

namespace zuvo {

namespace {

// C++ division cuts toward zero, so a negative inexact quotient is lowered by one: -1500 / 1000
// gives -1 with remainder -500, and the result is -2. The divisor must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> int64Of(const Json& v) {
    // The unsigned case comes first because is_number_integer is also true for unsigned numbers,
    // and a value above INT64_MAX would not survive the conversion.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > std::uint64_t(INT64_MAX)) return std::nullopt;
        return std::int64_t(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::optional<QString> stringOf(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return qs(it->get<std::string>());
}

std::optional<std::int64_t> integerOf(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return int64Of(*it);
}

// Compares with the words transferPathWord produces, the same ones toJson writes, so both
// directions agree. A new path must be added to this list or its records load without "via".
std::optional<TransferPath> pathFromName(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    const auto word = qs(v.get<std::string>());
    for (auto p : {TransferPath::relay, TransferPath::lan, TransferPath::p2p})
        if (transferPathWord(p) == word) return p;
    return std::nullopt;
}

} // namespace

// "abc/3" gives "abc", and "a/b/3" gives "a/b".
QString ReceivedItem::transferId() const {
    const auto slash = id.lastIndexOf(u'/');
    return slash < 0 ? id : id.left(slash);
}

std::int64_t ReceivedItem::timeMs() const {
    return floorDiv(timeUs, 1000);
}

QDateTime ReceivedItem::localTime() const {
    return QDateTime::fromMSecsSinceEpoch(timeMs(), Qt::LocalTime);
}

Json ReceivedItem::toJson() const {
    Json j = Json::object();
    j["id"] = ss(id);
    j["name"] = ss(name);
    j["size"] = size;
    j["mime"] = ss(mime);
    j["from"] = ss(from);
    j["time"] = timeMs();
    j["location"] = ss(location);
    j["target"] = ss(target);
    if (files) j["files"] = *files;
    if (via) j["via"] = ss(transferPathWord(*via));
    return j;
}

std::optional<ReceivedItem> ReceivedItem::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto id = stringOf(value, "id");
    auto name = stringOf(value, "name");
    auto mime = stringOf(value, "mime");
    auto from = stringOf(value, "from");
    auto location = stringOf(value, "location");
    auto target = stringOf(value, "target");
    auto size = integerOf(value, "size");
    auto time = integerOf(value, "time");
    if (!id || !name || !mime || !from || !location || !target || !size || !time) return std::nullopt;
    // Bounds the time before it is multiplied by 1000 below.
    if (*time > kMaxDateMs || *time < -kMaxDateMs) return std::nullopt;
    ReceivedItem item;
    item.id = *id;
    item.name = *name;
    item.size = *size;
    item.mime = *mime;
    item.from = *from;
    // The part below a millisecond is lost in the stored form: 1234567 is written as 1234 and
    // comes back as 1234000. Files of one transfer can therefore have equal times after a load.
    item.timeUs = *time * 1000;
    item.location = *location;
    item.target = *target;
    // A missing or unusable count leaves this empty, and the item then counts as a file, because
    // isFolder looks at nothing else.
    item.files = integerOf(value, "files");
    if (auto it = value.find("via"); it != value.end()) item.via = pathFromName(*it);
    return item;
}

std::vector<ReceivedItem> parseReceivedItems(const Json& value) {
    std::vector<ReceivedItem> items;
    if (!value.is_array()) return items;
    for (const auto& element : value)
        if (auto item = ReceivedItem::fromJson(element)) items.push_back(std::move(*item));
    return items;
}

namespace {

Json toJsonList(const std::vector<ReceivedItem>& items) {
    Json list = Json::array();
    for (const auto& item : items)
        list.push_back(item.toJson());
    return list;
}

// Newest first, one item per id (the newest), at most kLimit; among equal times the new items lead.
std::vector<ReceivedItem> mergeItems(std::vector<ReceivedItem> added, std::vector<ReceivedItem> stored) {
    std::vector<ReceivedItem> combined = std::move(added);
    combined.insert(combined.end(), std::make_move_iterator(stored.begin()),
                    std::make_move_iterator(stored.end()));
    // The sort must be stable: new items were placed in front, and items with equal times have to
    // keep that order.
    std::stable_sort(combined.begin(), combined.end(),
                     [](const ReceivedItem& a, const ReceivedItem& b) { return a.timeUs > b.timeUs; });
    std::vector<ReceivedItem> kept;
    std::unordered_set<QString> taken;
    for (auto& item : combined) {
        if (kept.size() == ReceivedHistory::kLimit) break;
        // The list is already sorted, so the first item seen with an id is its newest; later ones
        // are skipped and do not count toward the limit.
        if (taken.insert(item.id).second) kept.push_back(std::move(item));
    }
    return kept;
}

} // namespace

ReceivedHistory::ReceivedHistory(QString file, StoreTiming timing)
    : m_store(std::move(file), std::move(timing)) {}

QCoro::Task<std::vector<ReceivedItem>> ReceivedHistory::load() {
    m_items = parseReceivedItems(m_store.get(QStringLiteral("items")));
    // A copy: returning the member directly from a coroutine moves it away with g++ 12.
    std::vector<ReceivedItem> items = m_items;
    co_return items;
}

QCoro::Task<void> ReceivedHistory::addAll(std::vector<ReceivedItem> items) {
    if (items.empty()) co_return;
    m_items = co_await m_store.update([&items](Json& object) {
        // Merges with the list in the object handed over by the store, not with m_items, which may
        // be older than the file. Records that do not parse are absent from the list written back.
        auto kept = mergeItems(std::move(items),
                               parseReceivedItems(object.contains("items") ? object["items"] : Json()));
        object["items"] = toJsonList(kept);
        return kept;
    });
}

void ReceivedHistory::remember(std::vector<ReceivedItem> items) {
    if (items.empty()) return;
    m_items = mergeItems(std::move(items), m_items);
}

QCoro::Task<void> ReceivedHistory::remove(QString id) {
    m_items = co_await m_store.update([&id](Json& object) {
        auto kept = parseReceivedItems(object.contains("items") ? object["items"] : Json());
        // An unknown id removes nothing; the parsed list is still set again.
        std::erase_if(kept, [&id](const ReceivedItem& item) { return item.id == id; });
        object["items"] = toJsonList(kept);
        return kept;
    });
}

} // namespace zuvo
