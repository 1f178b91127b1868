#pragma once

// Received pictures on the TV: the image provider through which every received image is read (the
// native bridge reads the bytes, a worker thread decodes them at the size the screen needs), the
// addresses of a recent tile's thumbnail and of the viewer's full picture, and the photo viewer's
// state: the current photo, the overlay that hides after the last key, and the neighbours kept
// decoded ahead of a step.

#include <optional>
#include <vector>

#include <QImage>
#include <QObject>
#include <QQuickAsyncImageProvider>
#include <QSize>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "zuvo/app/history.h"

class QQmlEngine;

namespace zuvo {

// One received picture at one size, as an address of Qt Quick's image cache:
// "image://content/<size>/<target, percent-encoded>". Equal targets and sizes give equal addresses,
// so they share one cache entry; a thumbnail and the full picture of one file are two entries.
struct ContentImage {
    static constexpr const char* kProvider = "content";
    // The size hint of a recent tile's thumbnail; 0 asks for the full picture.
    static constexpr int kThumbnail = 384;

    // The file path or content URI of the received item.
    QString target;
    // The size hint in pixels passed to the native read.
    int size = 0;

    QUrl url() const;
    // The image the address names; none for one that is not of this provider.
    static std::optional<ContentImage> fromId(const QString& id);
    static std::optional<ContentImage> fromUrl(const QUrl& url);
    // The box the picture is decoded within: the thumbnail's square for a size hint, the TV's
    // 960 × 540 screen for the full picture.
    QSize decodeBox() const;

    bool operator==(const ContentImage&) const = default;
};
size_t qHash(const ContentImage& image, size_t seed = 0);

// The viewer's picture of an item: its full image, decoded to fit the TV's screen.
QUrl fullImageFor(const ReceivedItem& item);
// A recent tile's picture of an item: the thumbnail size hint, decoded to fit its square.
QUrl thumbImageFor(const ReceivedItem& item);

// Decodes an encoded picture to fit within `box`, aspect ratio kept, never enlarged, turned as its
// orientation tag says. Formats that can decode at a smaller size (JPEG) never hold the full picture
// in memory. A null image, with `error` set, when the bytes are not a picture Qt can read.
QImage decodeWithin(const QByteArray& bytes, QSize box, QString* error = nullptr);

// The provider of "image://content/...": reads through `ZuvoNative::instance()` on the main event
// loop, decodes on a worker thread and hands the picture to the image cache. A read or decode
// failure is the image's error.
class ContentImageProvider : public QQuickAsyncImageProvider {
public:
    QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;
};

// Adds the provider to an engine once.
void addContentImageProvider(QQmlEngine& engine);

// The photo viewer's state, driven by the remote's keys.
class TvPhotoViewerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The photos: a std::vector<ReceivedItem> QVariant, or a QML list of ReceivedItem QVariants.
    Q_PROPERTY(QVariant photos READ photos WRITE setPhotos NOTIFY changed)
    // The photo to show first; clamped into the list.
    Q_PROPERTY(int startIndex READ startIndex WRITE setStartIndex NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(int index READ index NOTIFY changed)
    Q_PROPERTY(QString id READ id NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    // "From <sender> · <when>".
    Q_PROPERTY(QString caption READ caption NOTIFY changed)
    // "<n> of <count>".
    Q_PROPERTY(QString counter READ counter NOTIFY changed)
    Q_PROPERTY(QString location READ location NOTIFY changed)
    Q_PROPERTY(bool atFirst READ atFirst NOTIFY changed)
    Q_PROPERTY(bool atLast READ atLast NOTIFY changed)
    Q_PROPERTY(bool overlayVisible READ overlayVisible NOTIFY overlayChanged)
    // Three slots of pictures, the current photo and its two neighbours: slot k holds the photo whose
    // index leaves k when divided by 3, so a step changes only the slot of the photo left behind
    // and the photo stepped to is already decoded in its own slot. Empty where there is no photo.
    Q_PROPERTY(QStringList slotSources READ slotSources NOTIFY changed)
    // The slot of the current photo.
    Q_PROPERTY(int currentSlot READ currentSlot NOTIFY changed)
public:
    explicit TvPhotoViewerModel(QObject* parent = nullptr);
    ~TvPhotoViewerModel() override;

    QVariant photos() const;
    void setPhotos(const QVariant& photos);
    void setPhotos(std::vector<ReceivedItem> photos, int startIndex);
    int startIndex() const { return m_startIndex; }
    void setStartIndex(int index);

    int count() const { return int(m_photos.size()); }
    int index() const { return m_index; }
    const ReceivedItem* current() const;
    QString id() const;
    QString name() const;
    QString caption() const;
    QString counter() const;
    QString location() const;
    bool atFirst() const { return m_index <= 0; }
    bool atLast() const { return m_index >= count() - 1; }
    bool overlayVisible() const { return m_overlayVisible; }
    QStringList slotSources() const;
    int currentSlot() const { return m_index % 3; }
    // How long the overlay still shows; none when it is hidden or its hide is not scheduled.
    std::optional<std::chrono::milliseconds> hideRemaining() const;

    // A key of the remote by its name ("left", "right", "up", "down", "select"); whether the viewer
    // took it. Other keys (back among them) are left to the page stack.
    Q_INVOKABLE bool key(const QString& name);
    // Shows the overlay and hides it after the hide time.
    Q_INVOKABLE void reveal();

Q_SIGNALS:
    void changed();
    void overlayChanged();

private:
    void scheduleHide();
    void clampIndex();

    std::vector<ReceivedItem> m_photos;
    int m_startIndex = 0;
    int m_index = 0;
    bool m_overlayVisible = true;
    QTimer m_hide;
};

} // namespace zuvo
