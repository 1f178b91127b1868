// What the TV opens for received files: kinds, positions in a transfer, the history's order, the
// plans of batches and of single items, and the photo viewer's steps.

#include <gtest/gtest.h>

#include "zuvo/ui/tv/media.h"

namespace zuvo {
namespace {

ReceivedItem item(const QString& id, const QString& name,
                  const QString& mime = QStringLiteral("application/octet-stream")) {
    ReceivedItem out;
    out.id = id;
    out.name = name;
    out.mime = mime;
    return out;
}

ReceivedItem folder(const QString& id, const QString& name) {
    auto out = item(id, name, QString::fromLatin1(ReceivedItem::kFolderMime));
    out.files = 3;
    return out;
}

QStringList idsOf(const std::vector<ReceivedItem>& items) {
    QStringList ids;
    for (const auto& i : items)
        ids << i.id;
    return ids;
}

TEST(TvMediaTest, KindsOfNamesAndTypes) {
    struct Case {
        const char* name;
        const char* mime;
        MediaKind kind;
    };
    const Case cases[] = {
        {"Photo.JPG", "application/octet-stream", MediaKind::photo},
        {"clip", "  Video/MP4 ", MediaKind::video},
        {"notes.", "text/plain", MediaKind::other},
        {"drawing.svg", "image/svg+xml", MediaKind::other},
        {"drawing.svg", "image/png", MediaKind::other},
        {"icon", "image/svg+xml", MediaKind::other},
        {"app.apk", "image/png", MediaKind::apk},
        {"app.APK", "", MediaKind::apk},
        {"download.bin", "application/vnd.android.package-archive", MediaKind::apk},
        {"scan", "image/tiff", MediaKind::photo},
        {"shot.HEIC", "", MediaKind::photo},
        {"movie.mkv", "application/octet-stream", MediaKind::video},
        {"stream.ts", "", MediaKind::video},
        // The type decides before the extension: a picture type on a video name is a photo.
        {"movie.mp4", "image/jpeg", MediaKind::photo},
        {"archive.tar.gz", "", MediaKind::other},
        {"", "", MediaKind::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mediaKindOf(QString::fromUtf8(c.name), QString::fromUtf8(c.mime)), c.kind)
            << c.name << " " << c.mime;

    // A received folder is a folder whatever its name says.
    EXPECT_EQ(ReceivedItemTv::kind(folder("t/0", "Holiday.jpg")), MediaKind::folder);
    EXPECT_EQ(ReceivedItemTv::kind(item("t/0", "Holiday.jpg")), MediaKind::photo);
}

TEST(TvMediaTest, IndexInTransfer) {
    const std::pair<const char*, int> cases[] = {
        {"abc/7", 7}, {"abc", 0}, {"abc/x1", 0}, {"a/b/12", 12}, {"abc/", 0}, {"/3", 3},
    };
    for (const auto& [id, index] : cases)
        EXPECT_EQ(ReceivedItemTv::indexInTransfer(item(QString::fromUtf8(id), "f")), index) << id;
}

// The history newest first: transfer B (its items stored out of order), then A, then a lone item.
std::vector<ReceivedItem> history() {
    return {
        item("B/2", "b2.png"),  item("B/0", "b0.jpg"), item("A/1", "a1.gif"),     item("B/1", "b1.txt"),
        folder("C/0", "c.jpg"), item("A/0", "a0.jpg"), item("lone", "lone.webp"),
    };
}

TEST(TvMediaTest, HistoryOrderAndItsPhotos) {
    EXPECT_EQ(idsOf(recentOrder(history())), QStringList({"B/0", "B/1", "B/2", "A/0", "A/1", "C/0", "lone"}));
    // Folders and other files are left out.
    EXPECT_EQ(idsOf(photosOf(history())), QStringList({"B/0", "B/2", "A/0", "A/1", "lone"}));
    EXPECT_TRUE(recentOrder({}).empty());

    // A photo of the history opens the whole photo list at its place.
    const auto at = photosAt(item("A/1", "a1.gif"), history());
    EXPECT_EQ(idsOf(at.photos), idsOf(photosOf(history())));
    EXPECT_EQ(at.index, 3);
    // A photo no longer in the history goes in front.
    const auto gone = photosAt(item("Z/0", "z.png"), history());
    EXPECT_EQ(idsOf(gone.photos), QStringList({"Z/0", "B/0", "B/2", "A/0", "A/1", "lone"}));
    EXPECT_EQ(gone.index, 0);
}

TEST(TvMediaTest, PlansForBatches) {
    const auto pdf = item("T/0", "doc.pdf", "application/pdf");
    const auto video = item("T/1", "clip.mp4");
    const auto photo = item("T/2", "shot.jpg");
    const auto text = item("T/0", "read.txt", "text/plain");
    const auto apk = item("T/1", "app.apk");
    const auto dir = folder("T/3", "Album");
    // The batch arrives newest first, as the history holds it.
    const std::vector<ReceivedItem> batchHistory = {photo, video, pdf};

    // The first photo or video in file order decides: here the video.
    EXPECT_EQ(planForBatch({photo, video, pdf}, batchHistory), OpenPlan(OpenVideo{video}));
    // A photo before a video opens the photos, from the whole history.
    const auto photo0 = item("U/0", "first.png");
    const auto video1 = item("U/1", "second.mov");
    const std::vector<ReceivedItem> all = {video1, photo0, photo, video, pdf};
    EXPECT_EQ(planForBatch({video1, photo0}, all), OpenPlan(OpenPhotos{{photo0, photo}, 0}));
    // A later transfer's photo opens the history's photos at its place.
    EXPECT_EQ(planForBatch({photo}, all), OpenPlan(OpenPhotos{{photo0, photo}, 1}));
    // A folder makes a summary, in file order, whatever else the batch holds.
    EXPECT_EQ(planForBatch({dir, photo}, all), OpenPlan(OpenSaved{{photo, dir}}));
    // A package without media is offered for installing; anything else is summarised.
    EXPECT_EQ(planForBatch({apk, text}, {}), OpenPlan(OpenInstall{apk}));
    EXPECT_EQ(planForBatch({text}, {}), OpenPlan(OpenSaved{{text}}));
    EXPECT_EQ(planForBatch({}, {}), OpenPlan(OpenSaved{}));
}

TEST(TvMediaTest, PlansForOneItemAndSteps) {
    const auto photo = item("T/0", "shot.jpg");
    const auto other = item("T/1", "notes.txt");
    const auto dir = folder("T/2", "pics.png");
    EXPECT_EQ(planForItem(photo, {other, photo}), OpenPlan(OpenPhotos{{photo}, 0}));
    EXPECT_EQ(planForItem(item("V/0", "a.webm"), {}), OpenPlan(OpenVideo{item("V/0", "a.webm")}));
    EXPECT_EQ(planForItem(item("P/0", "a.apk"), {}), OpenPlan(OpenInstall{item("P/0", "a.apk")}));
    EXPECT_EQ(planForItem(other, {}), OpenPlan(OpenSaved{{other}}));
    EXPECT_EQ(planForItem(dir, {}), OpenPlan(OpenSaved{{dir}}));

    const std::tuple<int, int, int, int> steps[] = {
        {0, -1, 5, 0}, {4, 1, 5, 4}, {9, 0, 5, 4}, {3, 0, 0, 0}, {2, 1, 5, 3}, {-3, 0, 5, 0}, {0, 1, 1, 0},
    };
    for (const auto& [index, delta, length, expected] : steps)
        EXPECT_EQ(stepIndex(index, delta, length), expected) << index << " " << delta << " " << length;
}

} // namespace
} // namespace zuvo
