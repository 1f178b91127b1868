#pragma once

// Preview thumbnails for the received popup. The work runs off the event loop; the answer comes back to
// the event loop by a queued call. A thumbnail is made for images Qt can read (decoded at a reduced size),
// for a PDF's first page, for files whose freedesktop shared-cache thumbnail is current and for videos (a
// frame GStreamer decodes, within a few seconds); anything else is an error, so the popup tries its next
// candidate.

#include <functional>
#include <memory>
#include <optional>

#include <QImage>
#include <QSize>
#include <QString>

namespace zuvo::host {

class ThumbnailService {
public:
    virtual ~ThumbnailService() = default;
    // Asks for a thumbnail of `path` fitting `pixels`; `done` runs later on the event loop, with the image
    // or nothing when none could be made.
    virtual void request(const QString& path, QSize pixels,
                         std::function<void(std::optional<QImage>)> done) = 0;
};

std::shared_ptr<ThumbnailService> desktopThumbnails();

// The thumbnail made in the calling thread (the service runs it on a worker thread).
std::optional<QImage> makeThumbnail(const QString& path, QSize pixels);

// Where the freedesktop shared cache keeps a file's thumbnails, largest first.
QStringList sharedCacheThumbnails(const QString& path);

// Whether a file of this name is shown filling the thumbnail (images, audio and video by their extension)
// rather than as a page.
bool fillsThumbnail(const QString& path);

} // namespace zuvo::host
