/*
 * Checks how received items turn into JSON and back, and how the history file is loaded, merged,
 * trimmed and rewritten. The record tests start from one valid JSON record and change a field at a
 * time; the history tests build items with chosen times and compare lists by their ids. Results
 * are checked in memory and again from the file, because a history object sees another's changes
 * only at its next load or change. Times are microseconds in memory but milliseconds in the file,
 * so a reload drops the finer part.
 */
#include "zuvo/app/history.h"

#include <QFile>

#include <gtest/gtest.h>

#include "zuvo/test/files.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo {
namespace {

// A valid record without the optional "files" and "via", so whatever a case changes is the only
// reason for its result.
Json record() {
    return Json::parse(R"({"id":"0a1b/3","name":"a.jpg","size":12,"mime":"image/jpeg","from":"Phone",)"
                       R"("time":1700000000123,"location":"Downloads/zuvo","target":"/d/a.jpg"})");
}

TEST(ReceivedItemTest, WritesKeysInOrderWithFloorMilliseconds) {
    // -1500 microseconds are -1.5 ms, which floor to -2; cutting off the fraction would give -1.
    // Reading that back gives -2000, not the original value.
    ReceivedItem item{"t1/0",      "pics",    30, "inode/directory", "Mac", -1500,
                      "Downloads", "/d/pics", 3,  TransferPath::p2p};
    EXPECT_EQ(item.toJson().dump(), R"({"id":"t1/0","name":"pics","size":30,"mime":"inode/directory",)"
                                    R"("from":"Mac","time":-2,"location":"Downloads","target":"/d/pics",)"
                                    R"("files":3,"via":"p2p"})");
    // The last 999 microseconds are dropped, not rounded up. Without a file count and a path the
    // two keys are left out instead of written as null.
    ReceivedItem file{"t1/1", "a", 1, "text/plain", "Mac", 1'700'000'000'123'999, "L", "/a", {}, {}};
    EXPECT_EQ(file.toJson().dump(), R"({"id":"t1/1","name":"a","size":1,"mime":"text/plain","from":"Mac",)"
                                    R"("time":1700000000123,"location":"L","target":"/a"})");
    auto back = ReceivedItem::fromJson(item.toJson());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->timeUs, -2000);
    EXPECT_EQ(back->files, 3);
    EXPECT_EQ(back->via, TransferPath::p2p);
}

TEST(ReceivedItemTest, ReadingRules) {
    // `kept` says whether the record is read at all; the other two flags count only for a kept
    // record.
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        bool kept;
        bool hasFiles;
        bool hasVia;
    };
    // A required field that is missing, of the wrong type or out of range costs the whole record,
    // while a bad "files" or "via" is only left out. 12.0 is refused because it is stored as a
    // floating-point number, and 1 << 63 is one more than a signed 64-bit size can hold. The time
    // beyond range would still fit 64 bits as microseconds, so its refusal is a limit of its own
    // and not an overflow check.
    const std::vector<Case> cases = {
        {"plain record", [](Json&) {}, true, false, false},
        {"size 12.5", [](Json& j) { j["size"] = 12.5; }, false, false, false},
        {"size 12.0", [](Json& j) { j["size"] = 12.0; }, false, false, false},
        {"size too large", [](Json& j) { j["size"] = std::uint64_t(1) << 63; }, false, false, false},
        {"time as text", [](Json& j) { j["time"] = "1700000000123"; }, false, false, false},
        {"time beyond range", [](Json& j) { j["time"] = 8'640'000'000'000'001; }, false, false, false},
        {"no target", [](Json& j) { j.erase("target"); }, false, false, false},
        {"null name", [](Json& j) { j["name"] = nullptr; }, false, false, false},
        {"files as text", [](Json& j) { j["files"] = "x"; }, true, false, false},
        {"files integer", [](Json& j) { j["files"] = 4; }, true, true, false},
        {"via bluetooth", [](Json& j) { j["via"] = "bluetooth"; }, true, false, false},
        {"via number", [](Json& j) { j["via"] = 1; }, true, false, false},
        {"via lan", [](Json& j) { j["via"] = "lan"; }, true, false, true},
    };
    for (const auto& c : cases) {
        Json j = record();
        c.change(j);
        auto item = ReceivedItem::fromJson(j);
        EXPECT_EQ(item.has_value(), c.kept) << c.what;
        if (!item) continue;
        EXPECT_EQ(item->files.has_value(), c.hasFiles) << c.what;
        EXPECT_EQ(item->via.has_value(), c.hasVia) << c.what;
    }
    EXPECT_FALSE(ReceivedItem::fromJson(Json::array()));
}

TEST(ReceivedItemTest, ParsesListsAndTransferIds) {
    // A value that is not an array gives an empty list instead of a failure.
    EXPECT_TRUE(parseReceivedItems(Json::object()).empty());
    EXPECT_TRUE(parseReceivedItems("items").empty());
    Json bad = record();
    bad["size"] = 12.5;
    // The number and the bad record are skipped without losing their neighbours. Both good records
    // share one id and both stay, so parsing does not remove duplicates.
    auto items = parseReceivedItems(Json::array({record(), 7, bad, record()}));
    EXPECT_EQ(items.size(), 2u);

    // The id is cut at its last slash, so a transfer id may contain slashes itself; without a
    // slash the whole id is the transfer id.
    for (auto [id, transfer] : std::vector<std::pair<const char*, const char*>>{
             {"0a1b/3", "0a1b"}, {"x/y/2", "x/y"}, {"abc", "abc"}}) {
        ReceivedItem item;
        item.id = id;
        EXPECT_EQ(item.transferId(), transfer) << id;
    }
}

// Takes milliseconds, as the file stores them, and leaves type, file count and path at their
// defaults.
ReceivedItem itemAt(const QString& id, std::int64_t timeMs) {
    ReceivedItem item;
    item.id = id;
    item.name = id + ".txt";
    item.size = 1;
    item.from = "Phone";
    item.timeUs = timeMs * 1000;
    item.location = "Downloads/zuvo";
    item.target = "/d/" + item.name;
    return item;
}

QStringList idsOf(const std::vector<ReceivedItem>& items) {
    QStringList ids;
    for (const auto& item : items)
        ids << item.id;
    return ids;
}

class ReceivedHistoryTest : public ::testing::Test {
protected:
    // `home` has to stay before `file`: members are initialized in the order they are declared,
    // and the path is built from `home`.
    test::TestHome home;
    QString file = home.path() + "/history.json";
};

TEST_F(ReceivedHistoryTest, KeepsTheNewestTwoHundredOnePerId) {
    // Times run from 1000 ms down to 801 ms, so "old/0" is the newest and the stored list is
    // already full and sorted.
    Json stored = Json::array();
    for (int i = 0; i < 200; ++i)
        stored.push_back(itemAt(QString("old/%1").arg(i), 1000 - i).toJson());
    test::writeBytes(file, Json({{"version", 3}, {"items", stored}}).dump().c_str());

    ReceivedHistory history(file);
    EXPECT_EQ(test::run(history.load()).size(), 200u);
    EXPECT_EQ(history.items().size(), 200u); // loading hands out a copy and keeps its own list
    // Three files of one transfer, a microsecond apart, all newer than everything stored.
    std::vector<ReceivedItem> fresh;
    // All three fall into millisecond 5000, so only the microseconds in memory can put "new/2"
    // first.
    for (int i = 0; i < 3; ++i) {
        auto item = itemAt(QString("new/%1").arg(i), 5000);
        item.timeUs += i;
        fresh.push_back(item);
    }
    test::run(history.addAll(fresh));
    const auto ids = idsOf(history.items());
    ASSERT_EQ(ids.size(), 200);
    EXPECT_EQ(ids.mid(0, 3), (QStringList{"new/2", "new/1", "new/0"}));
    EXPECT_EQ(ids[3], "old/0");
    // 203 items compete for 200 places, so the three oldest, "old/197" to "old/199", drop out.
    EXPECT_EQ(ids.last(), "old/196");
    // Other top-level keys stay where they were; the file holds what memory holds, in milliseconds.
    const Json onDisk = Json::parse(test::readBytes(file).toStdString());
    // Keys sorted by name would put "items" first, so this shows that the stored order is kept.
    EXPECT_EQ(onDisk.begin().key(), "version");
    EXPECT_EQ(idsOf(parseReceivedItems(onDisk["items"])), ids);
    // The newest item had 5,000,002 microseconds before it was saved as 5000 ms.
    EXPECT_EQ(test::run(history.load())[0].timeUs, 5'000'000);

    // The same id again keeps whichever copy is newer.
    test::run(history.addAll({itemAt("old/5", 1), itemAt("old/6", 9000)}));
    EXPECT_EQ(history.items()[0].id, "old/6");
    EXPECT_EQ(history.items()[0].timeUs, 9'000'000);
    EXPECT_EQ(std::count_if(history.items().begin(), history.items().end(),
                            [](const ReceivedItem& i) { return i.id == "old/5"; }),
              1);
    // "old/5" was stored at 1000 - 5 = 995 ms, so the copy offered at 1 ms loses.
    EXPECT_EQ(std::find_if(history.items().begin(), history.items().end(),
                           [](const ReceivedItem& i) { return i.id == "old/5"; })
                  ->timeUs,
              995'000);
}

TEST_F(ReceivedHistoryTest, ChangesStartFromTheFileAndDropBadRecords) {
    // Two objects on one file, each with its own list in memory. The second has never loaded when
    // it adds, yet it keeps "a/0", because a change reads the file first.
    ReceivedHistory foreground(file), background(file);
    test::run(foreground.addAll({itemAt("a/0", 10)}));
    test::run(background.addAll({itemAt("b/0", 20)}));
    EXPECT_EQ(idsOf(background.items()), (QStringList{"b/0", "a/0"}));
    EXPECT_EQ(idsOf(foreground.items()), QStringList{"a/0"}); // until its next load or change

    // Remove keeps the file's order (no sorting) and other keys; a bad record is dropped.
    Json items =
        Json::array({itemAt("x/0", 1).toJson(), itemAt("y/0", 3).toJson(), itemAt("z/0", 2).toJson()});
    Json bad = itemAt("bad/0", 4).toJson();
    bad["size"] = 12.5;
    items.push_back(bad);
    test::writeBytes(file, Json({{"items", items}, {"extra", true}}).dump().c_str());
    EXPECT_EQ(idsOf(test::run(foreground.load())), (QStringList{"x/0", "y/0", "z/0"}));
    test::run(foreground.remove("y/0"));
    EXPECT_EQ(idsOf(foreground.items()), (QStringList{"x/0", "z/0"}));
    const Json onDisk = Json::parse(test::readBytes(file).toStdString());
    // Four records were stored; the removed one and the bad one are gone from the file too.
    EXPECT_EQ(onDisk["items"].size(), 2u);
    EXPECT_EQ(onDisk["extra"], true);
    // Removing an unknown id is no failure and leaves the list as it was.
    test::run(foreground.remove("missing"));
    EXPECT_EQ(idsOf(test::run(background.load())), (QStringList{"x/0", "z/0"}));
}

TEST_F(ReceivedHistoryTest, NothingToAddTouchesNothing) {
    // Text that is not JSON, "items" of the wrong type, and a top level that is not an object:
    // each loads as an empty history.
    for (const QByteArray content : {"not json", "{\"items\":{}}", "[]"}) {
        test::writeBytes(file, content);
        ReceivedHistory history(file);
        EXPECT_TRUE(test::run(history.load()).empty());
        test::run(history.addAll({}));
        // Adding nothing must not write, or the damaged content would already be lost here.
        EXPECT_EQ(test::readBytes(file), content);
        // The next real change replaces the damaged file.
        test::run(history.addAll({itemAt("t/0", 1)}));
        // Loading again shows that the new item reached the file and that the file can be read
        // once more.
        EXPECT_EQ(idsOf(test::run(history.load())), QStringList{"t/0"});
    }
}

} // namespace
} // namespace zuvo
