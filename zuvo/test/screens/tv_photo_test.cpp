// Received pictures on the TV: the addresses of the image provider, decoding at the size asked
// for, the image cache counted by the bridge's reads, and the photo viewer's keys, overlay and
// failure message, alone and on the TV's canvas.

#include <QGuiApplication>
#include <QImageReader>
#include <QKeyEvent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include "zuvo/test/fake_native.h"
#include "zuvo/test/screens/tv_pictures.h"
#include "zuvo/testsupport/screen.h"
#include "zuvo/ui/tv/media.h"
#include "zuvo/ui/tv/pages.h"
#include "zuvo/ui/tv/photo_viewer.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::Screen;
using screentest::Theme;
using screentest::Timings;
using test::waitUntil;

using screentest::kTvSize;

// The id is 32 letters "a", a slash and the index, so a different index gives a different id. The
// target defaults to /media/zuvo/ plus the name, so two photos of the same name share one target
// unless a test passes its own.
ReceivedItem photo(int index, const QString& name, const QString& target = {}) {
    // Milliseconds times 1000 gives microseconds. The receive time is 5 * 60'000'000 of these
    // before now, which the viewer's caption later shows as "5 min ago".
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch() * 1000;
    return ReceivedItem{QString("%1/%2").arg(QString(32, QChar('a'))).arg(index),
                        name,
                        2'400'000,
                        "image/jpeg",
                        "Pocket",
                        now - 5 * 60'000'000,
                        "Downloads/zuvo",
                        target.isEmpty() ? "/media/zuvo/" + name : target,
                        std::nullopt,
                        std::nullopt};
}

// --- Addresses and decoding

TEST(ContentImageTest, AddressesCarryTargetAndSizeWhateverTheTargetHolds) {
    // These characters mean something in a URL: "?" and "#" would cut the path short, "%2F" would
    // turn into a slash, ".." would be folded away, and the content address has a scheme of its
    // own. Each must come back from the address unchanged.
    const QString targets[] = {
        "/home/den/Downloads/zuvo/beach.jpg",
        "/x/a b/100% sure?#1.jpg",
        "content://media/external/images/media/42",
        "/x/Fotos/Früh/été.jpg",
        "/x/%2F/../y.jpg",
    };
    for (const auto& target : targets) {
        SCOPED_TRACE(target.toStdString());
        for (const int size : {0, ContentImage::kThumbnail}) {
            const ContentImage image{target, size};
            const QUrl url = image.url();
            // QML picks the image provider by the host of an "image" address, so a change to
            // either part would leave the pictures without a provider.
            EXPECT_EQ(url.scheme(), "image");
            EXPECT_EQ(url.host(), "content");
            EXPECT_EQ(ContentImage::fromUrl(url), image);
            // As QML hands it on: the address as a string, parsed again.
            EXPECT_EQ(ContentImage::fromUrl(QUrl(url.toString())), image);
        }
    }
    // Equal target and size are one address and one hash; a thumbnail and the full picture are two.
    const ContentImage thumb{"/x/a.jpg", 384};
    // QML's image cache looks pictures up by address, so equal images must give equal addresses or
    // the same picture would be read twice.
    EXPECT_EQ(thumb.url(), (ContentImage{"/x/a.jpg", 384}).url());
    EXPECT_EQ(qHash(thumb), qHash(ContentImage{"/x/a.jpg", 384}));
    EXPECT_NE(thumb.url(), (ContentImage{"/x/a.jpg", 0}).url());
    EXPECT_NE(thumb, (ContentImage{"/x/b.jpg", 384}));

    const auto item = photo(0, "beach.jpg");
    EXPECT_EQ(ContentImage::fromUrl(thumbImageFor(item)), (ContentImage{item.target, 384}));
    EXPECT_EQ(ContentImage::fromUrl(fullImageFor(item)), (ContentImage{item.target, 0}));
    // Size 0 asks for the full picture, yet its decode is still bounded, by the TV's 960 x 540
    // rather than by the picture's own size.
    EXPECT_EQ((ContentImage{item.target, 384}).decodeBox(), QSize(384, 384));
    EXPECT_EQ((ContentImage{item.target, 0}).decodeBox(), QSize(960, 540));

    // In turn: nothing at all, a size without a target, a size that is no number, a negative size,
    // and a size with an empty target.
    for (const char* bad : {"", "384", "x/a.jpg", "-1/a.jpg", "384/"})
        EXPECT_FALSE(ContentImage::fromId(bad)) << bad;
    // The path is well formed here; the address is refused for its host alone.
    EXPECT_FALSE(ContentImage::fromUrl(QUrl("image://other/384/a.jpg")));
}

TEST(ContentImageTest, PicturesDecodeWithinTheirBoxNeverEnlarged) {
    struct Case {
        const char* name;
        QSize picture;
        QSize box;
        QSize decoded;
    };
    // The smaller of the two side ratios sets the scale, capped at 1. For 1920 x 1440 in 960 x 540
    // the ratios are 0.5 and 0.375, so the result is 720 x 540. For 320 x 200 both ratios are
    // above 1 and the size stays.
    const Case cases[] = {
        {"a landscape thumbnail", {1600, 900}, {384, 384}, {384, 216}},
        {"a portrait thumbnail", {900, 1600}, {384, 384}, {216, 384}},
        {"a full picture", {1920, 1440}, {960, 540}, {720, 540}},
        {"a small picture stays as it is", {320, 200}, {960, 540}, {320, 200}},
        {"an exact fit", {960, 540}, {960, 540}, {960, 540}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        const QImage image =
            decodeWithin(screentest::scenePicture(c.picture, QColor("#2E5E9E")), c.box, &error);
        // A failed decode gives a null image of size 0 x 0, so it fails this check too and prints
        // the reader's reason.
        EXPECT_EQ(image.size(), c.decoded) << error.toStdString();
    }

    // Bytes that are no picture fail with the reader's reason.
    QString error;
    // Failure has two signs that callers can rely on: a null image and a filled error text.
    EXPECT_TRUE(decodeWithin("not a picture", {384, 384}, &error).isNull());
    EXPECT_FALSE(error.isEmpty());
}

TEST(ContentImageTest, AHugePhotoDecodesWithinTheBoxItAsksFor) {
    // Whole, it is beyond what the reader allocates for one image.
    QBuffer buffer;
    buffer.setData(screentest::hugePhoto());
    buffer.open(QIODevice::ReadOnly);
    // No scaled size is set on this reader. Its failure shows that the photo really is too large
    // to read whole, which gives the two bounded decodes below their meaning.
    QImageReader whole(&buffer);
    EXPECT_TRUE(whole.read().isNull());

    QString error;
    const QImage thumb = decodeWithin(screentest::hugePhoto(), {384, 384}, &error);
    // The photo's sides are 3 to 2: 384 wide gives 256 high here, and in the full box the height
    // of 540 is the limit and gives a width of 810.
    EXPECT_EQ(thumb.size(), QSize(384, 256)) << error.toStdString();
    const QImage full = decodeWithin(screentest::hugePhoto(), {960, 540}, &error);
    EXPECT_EQ(full.size(), QSize(810, 540)) << error.toStdString();
}

// --- The viewer's state

TEST(PhotoViewerModelTest, StartIndexIsClampedIntoTheList) {
    const std::vector<ReceivedItem> five = {photo(0, "a.jpg"), photo(1, "b.jpg"), photo(2, "c.jpg"),
                                            photo(3, "d.jpg"), photo(4, "e.jpg")};
    struct Case {
        int start;
        int index;
    };
    // Past the end becomes the last index, 4, and a negative start becomes 0. The counter is one
    // higher than the index, so a start of 9 reads "5 of 5".
    for (const Case c : {Case{9, 4}, Case{-3, 0}, Case{2, 2}}) {
        TvPhotoViewerModel model;
        model.setPhotos(five, c.start);
        EXPECT_EQ(model.index(), c.index) << c.start;
        EXPECT_EQ(model.counter(), QString("%1 of 5").arg(c.index + 1));
    }
    // From QML, in either order of the two properties.
    // As the page stack gives them, and as a QML list of items.
    QVariantList values;
    for (const auto& item : five)
        values << QVariant::fromValue(item);
    for (const QVariant& given : {QVariant::fromValue(five), QVariant(values)}) {
        TvPhotoViewerModel fromQml;
        // The start index arrives while the list is still empty. It has to be kept as 9 and
        // clamped once the photos are there; clamped at once it would become 0 and the viewer
        // would open on a.jpg.
        fromQml.setStartIndex(9);
        fromQml.setPhotos(given);
        EXPECT_EQ(fromQml.index(), 4);
        EXPECT_EQ(fromQml.name(), "e.jpg");
    }

    TvPhotoViewerModel empty;
    EXPECT_EQ(empty.index(), 0);
    EXPECT_EQ(empty.current(), nullptr);
    // The key is taken even without photos, and the index must not leave 0, since there is no item
    // for current() to point to.
    EXPECT_TRUE(empty.key("right"));
    EXPECT_EQ(empty.index(), 0);
}

TEST(PhotoViewerModelTest, KeysStepWithinTheListAndAlwaysBringTheOverlayBack) {
    Timings timings;
    // Set before setPhotos, because the countdown to hiding is already running when that call
    // returns.
    uiTiming().photoOverlayHide = 30ms;
    TvPhotoViewerModel model;
    model.setPhotos({photo(0, "a.jpg"), photo(1, "b.jpg"), photo(2, "c.jpg")}, 0);
    // The overlay starts out visible, so it has to be hidden first; otherwise the check after the
    // key would pass without the key doing anything.
    ASSERT_TRUE(waitUntil([&] { return !model.overlayVisible(); }));

    // Left on the first photo: the index stays and the overlay comes back.
    EXPECT_TRUE(model.key("left"));
    EXPECT_EQ(model.index(), 0);
    EXPECT_TRUE(model.overlayVisible());
    ASSERT_TRUE(waitUntil([&] { return !model.overlayVisible(); }));

    // From index 0 the three steps go to 1, 2 and 2 again: the list does not wrap round to the
    // first photo.
    for (const char* key : {"right", "right", "right"})
        EXPECT_TRUE(model.key(key));
    EXPECT_EQ(model.index(), 2);
    EXPECT_TRUE(model.atLast());
    EXPECT_EQ(model.counter(), "3 of 3");
    EXPECT_TRUE(model.overlayVisible());
    ASSERT_TRUE(waitUntil([&] { return !model.overlayVisible(); }));

    // Waiting for the overlay to hide after each key makes every one of the three prove on its own
    // that it brings the overlay back.
    for (const char* key : {"up", "down", "select"}) {
        EXPECT_TRUE(model.key(key)) << key;
        EXPECT_TRUE(model.overlayVisible()) << key;
        ASSERT_TRUE(waitUntil([&] { return !model.overlayVisible(); }));
    }
    EXPECT_EQ(model.index(), 2);
    // Back, media keys and others are the page stack's.
    for (const char* key : {"back", "playPause", "contextMenu"})
        EXPECT_FALSE(model.key(key)) << key;

    // One photo: left and right only bring the overlay back.
    TvPhotoViewerModel single;
    single.setPhotos({photo(0, "a.jpg")}, 0);
    EXPECT_TRUE(single.key("right"));
    EXPECT_TRUE(single.key("left"));
    EXPECT_EQ(single.index(), 0);
}

TEST(PhotoViewerModelTest, TheOverlayHidesAfterTheLastKeyNotTheFirst) {
    Timings timings;
    // Long enough that the overlay stays up throughout; the test reads the time left instead of
    // waiting for the hiding itself.
    uiTiming().photoOverlayHide = 10s;
    TvPhotoViewerModel model;
    model.setPhotos({photo(0, "a.jpg"), photo(1, "b.jpg")}, 0);
    ASSERT_TRUE(model.hideRemaining());
    // Time passes; a key restarts the whole wait.
    ASSERT_TRUE(waitUntil([&] { return model.hideRemaining() && *model.hideRemaining() < 9500ms; }));
    model.key("right");
    ASSERT_TRUE(model.hideRemaining());
    // Without a restart the time left could only fall further below 9500 ms. The 300 ms between
    // 9700 ms and the full ten seconds allow for a slow machine.
    EXPECT_GT(*model.hideRemaining(), 9700ms);
    ASSERT_TRUE(waitUntil([&] { return model.hideRemaining() && *model.hideRemaining() < 9500ms; }));
    // A key that does not change the photo restarts the wait just as a step does.
    model.key("up");
    EXPECT_GT(*model.hideRemaining(), 9700ms);
}

TEST(PhotoViewerModelTest, SlotsHoldTheCurrentPhotoAndItsNeighbours) {
    std::vector<ReceivedItem> photos;
    for (int i = 0; i < 5; ++i)
        photos.push_back(photo(i, QString("p%1.jpg").arg(i)));
    const auto url = [&](int i) { return fullImageFor(photos[std::size_t(i)]).toString(); };
    TvPhotoViewerModel model;
    model.setPhotos(photos, 0);
    // Photo 0 has no photo before it, so the slot that would hold one has an empty source.
    EXPECT_EQ(model.slotSources(), QStringList({url(0), url(1), ""}));
    EXPECT_EQ(model.currentSlot(), 0);
    model.key("right");
    // Slot k holds the photo whose index leaves k when divided by 3.
    EXPECT_EQ(model.slotSources(), QStringList({url(0), url(1), url(2)}));
    model.key("right");
    // At index 2 the neighbours are 1 and 3. Photo 3 goes to slot 0, as 3 divides by 3 evenly, and
    // replaces photo 0; slots 1 and 2 keep their sources, so a step changes one slot and the
    // picture now shown is not loaded again.
    EXPECT_EQ(model.slotSources(), QStringList({url(3), url(1), url(2)}));
    EXPECT_EQ(model.currentSlot(), 2);
    model.key("right");
    model.key("right");
    // At index 4, the last, photos 3 and 4 sit in slots 0 and 1. Slot 2 would be for photo 5,
    // which does not exist, so it is emptied rather than left with photo 2.
    EXPECT_EQ(model.slotSources(), QStringList({url(3), url(4), ""}));
    EXPECT_EQ(model.currentSlot(), 1);
}

// --- On the canvas: the image cache and the viewer

struct TvPictureTest : ::testing::Test {
    Timings timings;
    // Members are initialised before the constructor's body runs, so this still sees the bridge
    // that was in place before the fake one.
    std::shared_ptr<ZuvoNative> previous = ZuvoNative::instance();
    std::shared_ptr<test::FakeNative> native = std::make_shared<test::FakeNative>();
    Screen screen{kTvSize};

    TvPictureTest() { ZuvoNative::setInstance(native); }
    ~TvPictureTest() override {
        // The engine's cache goes with the screen before the bridge is put back.
        ZuvoNative::setInstance(previous);
    }

    int reads(const QString& target, int size) const {
        // The fake bridge logs each call as one text, here "readBytes", the target and the size
        // from the address. The count matches the whole text, so a read at another size is not
        // included.
        return int(native->calls.count("readBytes " + target + " " + QString::number(size)));
    }
    // Every image of the loaded screen with this key has left loading.
    bool settled(const QString& key) {
        const auto images = screen.findAll(key);
        // The test for an empty list matters: all_of is true for no images, and a wait would end
        // before the screen has created any.
        return !images.isEmpty() && std::all_of(images.begin(), images.end(), [](QQuickItem* image) {
            // An image without a source has status 0 and does not count as settled, while a failed
            // one does. Tests that need the picture itself must check the status as well.
            const int status = image->property("status").toInt();
            return status == 1 || status == 3; // Ready or Error
        });
    }
};

// Both images carry the same object name so that one findAll returns the pair. They load
// asynchronously, so a test has to wait for settled() before it looks at reads or sizes.
const QByteArray kTwoImages = R"(
import QtQuick
Item {
    property string first
    property string second
    Image { objectName: "image"; source: parent.first; asynchronous: true }
    Image { objectName: "image"; x: 480; source: parent.second; asynchronous: true }
}
)";

TEST_F(TvPictureTest, TheImageCacheReadsEachTargetAndSizeOnce) {
    const QString target = "/media/zuvo/beach.jpg";
    // The bytes must be in the fake before the screen loads, as the images ask for them as soon as
    // their sources are set.
    native->contents[target] = screentest::scenePicture({1280, 720}, QColor("#2E5E9E"));
    const auto item = photo(0, "beach.jpg", target);

    // A tile and the viewer on one target: two entries, two reads, at their own sizes.
    ASSERT_TRUE(screen.load(
        kTwoImages, {{"first", thumbImageFor(item).toString()}, {"second", fullImageFor(item).toString()}},
        Theme::tv));
    ASSERT_TRUE(waitUntil([&] { return settled("image"); }));
    EXPECT_EQ(reads(target, 384), 1);
    EXPECT_EQ(reads(target, 0), 1);
    const auto images = screen.findAll("image");
    // The QML sets no sourceSize, so the property reports the size of the picture as delivered.
    // 1280 x 720 is scaled by 0.3 for the tile and by 0.75 for the viewer.
    EXPECT_EQ(images[0]->property("sourceSize").toSize(), QSize(384, 216));
    EXPECT_EQ(images[1]->property("sourceSize").toSize(), QSize(960, 540));

    // Two requests for one target and size at once: one entry, one read.
    native->calls.clear();
    const QString other = "/media/zuvo/hill.jpg";
    native->contents[other] = screentest::scenePicture({800, 600}, QColor("#5E2E9E"));
    const QString url = thumbImageFor(photo(1, "hill.jpg", other)).toString();
    ASSERT_TRUE(screen.load(kTwoImages, {{"first", url}, {"second", url}}, Theme::tv));
    ASSERT_TRUE(waitUntil([&] { return settled("image"); }));
    EXPECT_EQ(reads(other, 384), 1);
    // The total also rules out a read of the same target at another size, which the count above
    // would miss.
    EXPECT_EQ(native->calls.size(), 1);
}

TEST_F(TvPictureTest, AHugePhotoShowsAtTheSizeEachScreenAsks) {
    const QString target = "/media/zuvo/camera.jpg";
    native->contents[target] = screentest::hugePhoto();
    const auto item = photo(0, "camera.jpg", target);
    ASSERT_TRUE(screen.load(
        kTwoImages, {{"first", thumbImageFor(item).toString()}, {"second", fullImageFor(item).toString()}},
        Theme::tv));
    // Decoding the huge photo twice can take far longer than an ordinary picture, hence the long
    // limit.
    ASSERT_TRUE(waitUntil([&] { return settled("image"); }, 60s));
    const auto images = screen.findAll("image");
    // Status 1 is Ready. It is checked because settled() would also accept a photo that failed to
    // decode.
    EXPECT_EQ(images[0]->property("status").toInt(), 1);
    EXPECT_EQ(images[0]->property("sourceSize").toSize(), QSize(384, 256));
    EXPECT_EQ(images[1]->property("status").toInt(), 1);
    EXPECT_EQ(images[1]->property("sourceSize").toSize(), QSize(810, 540));
}

const QByteArray kViewer = R"(
import QtQuick
import Zuvo.Tv
TvPhotoViewer {}
)";

struct TvViewerTest : TvPictureTest {
    std::vector<ReceivedItem> photos;
    QQuickItem* viewer = nullptr;

    // Three photos from Pocket; each has its picture unless `unreadable` names it.
    void load(int startIndex, const QString& unreadable = {}) {
        const QColor tints[] = {QColor("#2E5E9E"), QColor("#B0582E"), QColor("#3C7A5A")};
        const QString names[] = {"Harbour.jpg", "Sunset over the bay.jpg", "Garden.jpg"};
        photos.clear();
        for (int i = 0; i < 3; ++i) {
            photos.push_back(photo(i, names[i]));
            // The unreadable photo stays in the list but gets no bytes in the fake, so only its
            // picture fails; its name and place are still known to the viewer.
            if (names[i] != unreadable)
                native->contents[photos.back().target] = screentest::scenePicture({1600, 1000}, tints[i]);
        }
        viewer =
            screen.load(kViewer, {{"photos", QVariant::fromValue(photos)}, {"index", startIndex}}, Theme::tv);
        // A failed ASSERT leaves this function only, not the test that called it.
        ASSERT_TRUE(viewer);
        model = viewer->property("model").value<TvPhotoViewerModel*>();
        ASSERT_TRUE(model);
    }
    // Filled by load() alone; a test that loads the screen itself has to read the viewer's items
    // instead.
    TvPhotoViewerModel* model = nullptr;

    void press(int key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        // sendEvent delivers before it returns, so the tests can check the model straight after a
        // press. The window passes the key to the item with active focus.
        QGuiApplication::sendEvent(screen.window(), &event);
    }
    QQuickItem* current() { return viewer->property("currentPicture").value<QQuickItem*>(); }
    bool shown(const QString& key) {
        auto* item = screen.find(key);
        // One hidden ancestor is enough to hide the item. An item that is not found skips the loop
        // and counts as not shown. Opacity is not looked at, so a faded overlay still counts as
        // shown.
        for (auto* at = item; at; at = at->parentItem())
            if (!at->isVisible()) return false;
        return item;
    }
};

TEST_F(TvViewerTest, ArrowsStepAndPreloadTheNeighbours) {
    load(0);
    // The first photo and its neighbour are read; nothing past it.
    ASSERT_TRUE(waitUntil([&] { return current() && current()->opacity() == 1.0; }));
    ASSERT_TRUE(waitUntil([&] { return settled("photoSlot1"); }));
    EXPECT_EQ(reads(photos[0].target, 0), 1);
    EXPECT_EQ(reads(photos[1].target, 0), 1);
    EXPECT_EQ(reads(photos[2].target, 0), 0);
    EXPECT_TRUE(viewer->hasActiveFocus());

    // A step shows the preloaded photo at once and preloads the next.
    press(Qt::Key_Right);
    EXPECT_EQ(model->index(), 1);
    // Checked without waiting on purpose: a picture that only began to load at the key press would
    // not be fully visible yet.
    EXPECT_EQ(current()->opacity(), 1.0);
    EXPECT_EQ(screen.item("photoCounter")->property("text").toString(), "2 of 3");
    ASSERT_TRUE(waitUntil([&] { return reads(photos[2].target, 0) == 1; }));

    // On the last photo, right keeps the index and reads nothing new.
    press(Qt::Key_Right);
    // The last photo's read must be over before the calls are copied below, or a late one would
    // look as if the next key had caused it.
    ASSERT_TRUE(waitUntil([&] { return settled("photoSlot2"); }));
    const auto before = native->calls;
    press(Qt::Key_Right);
    EXPECT_EQ(model->index(), 2);
    // The whole log is compared, so a key at the end of the list may not cause any call to the
    // bridge.
    EXPECT_EQ(native->calls, before);
    EXPECT_EQ(screen.item("photoNext")->opacity(), 0.3);
    EXPECT_EQ(screen.item("photoPrevious")->opacity(), 1.0);
    // Stepping back finds the earlier photos in the cache.
    press(Qt::Key_Left);
    press(Qt::Key_Left);
    EXPECT_EQ(model->index(), 0);
    EXPECT_EQ(current()->opacity(), 1.0);
    EXPECT_EQ(reads(photos[0].target, 0), 1);

    // Back is not the viewer's.
    QKeyEvent back(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QGuiApplication::sendEvent(screen.window(), &back);
    EXPECT_FALSE(back.isAccepted());
}

TEST_F(TvViewerTest, KeysBringTheOverlayBackAfterItHid) {
    uiTiming().photoOverlayHide = 30ms;
    load(0);
    auto* overlay = screen.item("photoOverlay");
    // The model's flag changes first and the opacity follows, so the item is awaited separately
    // from the model.
    ASSERT_TRUE(waitUntil([&] { return overlay->opacity() == 0.0; }));
    press(Qt::Key_Down);
    EXPECT_TRUE(model->overlayVisible());
    // With only 30 ms to hide, the overlay may start to go again before it is fully visible; the
    // second condition keeps the wait from missing that moment.
    ASSERT_TRUE(waitUntil([&] { return overlay->opacity() == 1.0 || !model->overlayVisible(); }));
    ASSERT_TRUE(waitUntil([&] { return overlay->opacity() == 0.0; }));
    press(Qt::Key_Return);
    EXPECT_TRUE(model->overlayVisible());
}

TEST_F(TvViewerTest, ASinglePhotoHasNoCounter) {
    // load() always makes three photos, so this test fills the list and loads the viewer itself.
    photos = {photo(0, "Only.jpg")};
    native->contents[photos[0].target] = screentest::scenePicture({1600, 1000}, QColor("#2E5E9E"));
    viewer = screen.load(kViewer, {{"photos", QVariant::fromValue(photos)}, {"index", 0}}, Theme::tv);
    ASSERT_TRUE(viewer);
    EXPECT_FALSE(shown("photoCounterRow"));
    EXPECT_TRUE(shown("photoName"));
}

TEST_F(TvViewerTest, Picture) {
    // Keeps the overlay from fading while the screen is being checked.
    uiTiming().photoOverlayHide = 1h;
    load(1);
    // The picture and the overlay reach full opacity separately; both waits are needed so that the
    // screen is checked in its final state.
    ASSERT_TRUE(waitUntil([&] { return current() && current()->opacity() == 1.0; }));
    ASSERT_TRUE(waitUntil([&] { return screen.item("photoOverlay")->opacity() == 1.0; }));
    EXPECT_EQ(screen.item("photoCounter")->property("text").toString(), "2 of 3");
    EXPECT_EQ(screen.item("photoCaption")->property("text").toString(), "From Pocket · 5 min ago");
    EXPECT_FALSE(shown("photoFailed"));
    screentest::checkScreen(screen, "tv-photo", {"photoName", "photoCaption", "photoCounter"});
}

TEST_F(TvViewerTest, AnUnreadablePhotoSaysWhereItIsSavedUnderItsOverlay) {
    uiTiming().photoOverlayHide = 1h;
    // Announced before loading, since the warning comes as soon as the picture fails.
    screen.expectWarnings("QML Image: cannot read");
    load(1, "Sunset over the bay.jpg");
    ASSERT_TRUE(waitUntil([&] { return shown("photoFailed"); }));
    EXPECT_EQ(screen.item("photoFailedTitle")->property("text").toString(), "zuvo cannot show this photo.");
    // The place comes from the item's own location text, not from its target, which lies under
    // /media/zuvo/.
    EXPECT_EQ(screen.item("photoFailedLocation")->property("text").toString(),
              "It is saved in Downloads/zuvo.");
    EXPECT_EQ(screen.item("photoName")->property("text").toString(), "Sunset over the bay.jpg");
    EXPECT_EQ(screen.item("photoCounter")->property("text").toString(), "2 of 3");
    ASSERT_TRUE(waitUntil([&] { return screen.item("photoOverlay")->opacity() == 1.0; }));
    screentest::checkScreen(screen, "tv-photo-failed",
                            {"photoFailedTitle", "photoFailedLocation", "photoName", "photoCounter"});
    // The next photo shows, and the message goes.
    press(Qt::Key_Right);
    // The third photo has its bytes, so one failure must not keep its neighbour from showing.
    ASSERT_TRUE(waitUntil([&] { return current()->opacity() == 1.0; }));
    EXPECT_FALSE(shown("photoFailed"));
}

} // namespace
} // namespace zuvo
