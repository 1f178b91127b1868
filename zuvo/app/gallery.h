#pragma once

// The phone's receive folders: photos and videos into the pictures and movies folders while the
// gallery setting is on, everything else (and everything while it is off) into Downloads/zuvo.

#include <memory>

#include <qcoro/qcorotask.h>

#include "zuvo/app/delivery.h"
#include "zuvo/app/storage.h"

namespace zuvo {

// Whether received photos and videos go to the gallery, kept under "app.saveMediaToGallery".
struct GallerySetting {
    static constexpr const char* kKey = "saveMediaToGallery";
    // Anything but a stored boolean (a missing key, another value, a read failure) reads as true.
    static QCoro::Task<bool> read(AppStorage& storage);
    static QCoro::Task<void> write(AppStorage& storage, bool value);
};

// Delivers a single photo into $HOME/Pictures/zuvo and a single video into $HOME/Movies/zuvo while
// the gallery setting is on; files of a received folder stay together in Downloads/zuvo, as do other
// files. The setting is read for every file, so a change applies to the very next one.
class GalleryDelivery : public Delivery {
public:
    GalleryDelivery(std::shared_ptr<AppStorage> storage, ProcessRunner runner = systemProcessRunner());

    QCoro::Task<DeliveredFile> deliver(QString sourcePath, std::optional<std::int64_t> modified, QString name,
                                       std::optional<QString> relativeFolder) override;
    QCoro::Task<bool> open(ReceivedItem item) override;

    DirectoryDelivery& downloads() { return m_downloads; }
    DirectoryDelivery& pictures() { return m_pictures; }
    DirectoryDelivery& movies() { return m_movies; }

private:
    std::shared_ptr<AppStorage> m_storage;
    DirectoryDelivery m_downloads;
    DirectoryDelivery m_pictures;
    DirectoryDelivery m_movies;
};

} // namespace zuvo
