/*
 * Picks one of three receive folders for each delivered file and hands the delivery on to it. A
 * file with a usable relative folder, or one whose name is neither photo nor video, goes to
 * Downloads without the setting being read. For the rest, the stored setting is awaited first,
 * since its answer decides between Downloads and the gallery folder.
 */
#include "zuvo/app/gallery.h"

#include "zuvo/app/log.h"

namespace zuvo {

QCoro::Task<bool> GallerySetting::read(AppStorage& storage) {
    try {
        auto reading = storage.readApp(QString::fromLatin1(kKey));
        const auto value = co_await std::move(reading);
        // Only a stored false turns the gallery off; a stored 0 or the text "false" still reads as
        // true.
        co_return !(value.is_boolean() && !value.get<bool>());
    } catch (const std::exception& e) {
        qCInfo(lcApp) << "gallery setting unreadable:" << e.what();
        co_return true;
    }
}

QCoro::Task<void> GallerySetting::write(AppStorage& storage, bool value) {
    auto writing = storage.writeApp(QString::fromLatin1(kKey), Json(value));
    co_await std::move(writing);
}

// Fields initialise in the order the class declares them, so the runner is moved only into
// m_movies, the last one. Moving it earlier, or declaring another user of it after m_movies, would
// pass on an emptied runner.
GalleryDelivery::GalleryDelivery(std::shared_ptr<AppStorage> storage, ProcessRunner runner)
    : m_storage(std::move(storage)), m_downloads(DirectoryDelivery::macDownloads(runner)),
      m_pictures(DirectoryDelivery::underHome(QStringLiteral("Pictures"), runner)),
      m_movies(DirectoryDelivery::underHome(QStringLiteral("Movies"), std::move(runner))) {}

QCoro::Task<DeliveredFile> GalleryDelivery::deliver(QString sourcePath, std::optional<std::int64_t> modified,
                                                    QString name, std::optional<QString> relativeFolder) {
    DirectoryDelivery* target = &m_downloads;
    // A file of a received folder keeps its place in that folder.
    const GalleryKind kind = sanitizeRelativeFolder(relativeFolder) ? GalleryKind::none : galleryKindOf(name);
    if (kind != GalleryKind::none) {
        auto reading = GallerySetting::read(*m_storage);
        if (co_await std::move(reading)) target = kind == GalleryKind::image ? &m_pictures : &m_movies;
    }
    auto delivering =
        target->deliver(std::move(sourcePath), modified, std::move(name), std::move(relativeFolder));
    co_return co_await std::move(delivering);
}

QCoro::Task<bool> GalleryDelivery::open(ReceivedItem item) {
    // Opening does not depend on the folder: every one of them opens with the desktop's opener.
    return m_downloads.open(std::move(item));
}

} // namespace zuvo
