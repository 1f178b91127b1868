#include "history.h"

#include <gtest/gtest.h>

namespace zuvo {
namespace {

Json record() {
    return Json::parse(R"({"id":"0a1b/3","name":"a.jpg","size":12,"mime":"image/jpeg","from":"Phone",)"
                       R"("time":1700000000123,"location":"Downloads/zuvo","target":"/d/a.jpg"})");
}

TEST(ReceivedItemTest, WritesKeysInOrderWithFloorMilliseconds) {
    ReceivedItem item{"t1/0",      "pics",    30, "inode/directory", "Mac", -1500,
                      "Downloads", "/d/pics", 3,  TransferPath::p2p};
    EXPECT_EQ(item.toJson().dump(), R"({"id":"t1/0","name":"pics","size":30,"mime":"inode/directory",)"
                                    R"("from":"Mac","time":-2,"location":"Downloads","target":"/d/pics",)"
                                    R"("files":3,"via":"p2p"})");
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
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        bool kept;
        bool hasFiles;
        bool hasVia;
    };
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
    EXPECT_TRUE(parseReceivedItems(Json::object()).empty());
    EXPECT_TRUE(parseReceivedItems("items").empty());
    Json bad = record();
    bad["size"] = 12.5;
    auto items = parseReceivedItems(Json::array({record(), 7, bad, record()}));
    EXPECT_EQ(items.size(), 2u);

    for (auto [id, transfer] : std::vector<std::pair<const char*, const char*>>{
             {"0a1b/3", "0a1b"}, {"x/y/2", "x/y"}, {"abc", "abc"}}) {
        ReceivedItem item;
        item.id = id;
        EXPECT_EQ(item.transferId(), transfer) << id;
    }
}

} // namespace
} // namespace zuvo
