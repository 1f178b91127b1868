#include "host/popup_thumbnails.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeDatabase>
#include <QPointer>
#include <QStandardPaths>
#include <QThreadPool>
#include <QUrl>

#include <poppler-qt6.h>

namespace zuvo::host {

namespace {

std::optional<QImage> readImage(const QString& path, QSize pixels) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    if (!reader.canRead()) return std::nullopt;
    const QSize size = reader.size();
    // Decoding at a reduced size keeps a large photo from being read whole.
    if (size.isValid() && (size.width() > pixels.width() || size.height() > pixels.height()))
        reader.setScaledSize(size.scaled(pixels, Qt::KeepAspectRatioByExpanding));
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return image;
}

std::optional<QImage> pdfFirstPage(const QString& path, QSize pixels) {
    std::unique_ptr<Poppler::Document> document = Poppler::Document::load(path);
    if (!document || document->isLocked() || document->numPages() < 1) return std::nullopt;
    std::unique_ptr<Poppler::Page> page = document->page(0);
    if (!page) return std::nullopt;
    const QSizeF points = page->pageSizeF();
    if (points.isEmpty()) return std::nullopt;
    // 72 points to the inch: the resolution that makes the page fit the asked pixels.
    const double dpi = 72.0 * std::min(pixels.width() / points.width(), pixels.height() / points.height());
    QImage image = page->renderToImage(dpi, dpi);
    if (image.isNull()) return std::nullopt;
    return image;
}

// The value of a PNG text chunk. Qt's image reader cannot name keys with a colon in them, which the
// shared cache's keys have.
std::optional<QByteArray> pngText(const QByteArray& png, const QByteArray& key) {
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    if (!png.startsWith(signature)) return std::nullopt;
    qsizetype at = signature.size();
    while (at + 12 <= png.size()) {
        const quint32 length = (quint32(quint8(png[at])) << 24) | (quint32(quint8(png[at + 1])) << 16) |
                               (quint32(quint8(png[at + 2])) << 8) | quint32(quint8(png[at + 3]));
        const QByteArray type = png.mid(at + 4, 4);
        if (length > quint32(png.size() - at - 12)) return std::nullopt;
        if (type == "tEXt") {
            const QByteArray data = png.mid(at + 8, qsizetype(length));
            const qsizetype nul = data.indexOf('\0');
            if (nul >= 0 && data.left(nul) == key) return data.mid(nul + 1);
        }
        if (type == "IEND") break;
        at += 12 + qsizetype(length);
    }
    return std::nullopt;
}

std::optional<QImage> cachedThumbnail(const QString& path) {
    const QFileInfo info(path);
    const QByteArray mtime = QByteArray::number(info.lastModified().toSecsSinceEpoch());
    for (const auto& candidate : sharedCacheThumbnails(path)) {
        QFile file(candidate);
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QByteArray png = file.readAll();
        // A thumbnail made before the file last changed is stale.
        if (pngText(png, "Thumb::MTime") != mtime) continue;
        QImage image = QImage::fromData(png, "PNG");
        if (!image.isNull()) return image;
    }
    return std::nullopt;
}

class DesktopThumbnails : public ThumbnailService {
public:
    void request(const QString& path, QSize pixels,
                 std::function<void(std::optional<QImage>)> done) override {
        QThreadPool::globalInstance()->start([path, pixels, done = std::move(done)]() mutable {
            auto image = makeThumbnail(path, pixels);
            // Back on the event loop's thread.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [done = std::move(done), image = std::move(image)]() mutable { done(std::move(image)); },
                Qt::QueuedConnection);
        });
    }
};

} // namespace

QStringList sharedCacheThumbnails(const QString& path) {
    const QString uri = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded);
    const QString name =
        QString::fromLatin1(QCryptographicHash::hash(uri.toUtf8(), QCryptographicHash::Md5).toHex()) +
        QStringLiteral(".png");
    const QDir cache(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                     QStringLiteral("/thumbnails"));
    QStringList out;
    for (const char* size : {"xx-large", "x-large", "large", "normal"})
        out << cache.filePath(QLatin1String(size) + QLatin1Char('/') + name);
    return out;
}

std::optional<QImage> makeThumbnail(const QString& path, QSize pixels) {
    if (!QFileInfo(path).isFile()) return std::nullopt;
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    if (type.inherits(QStringLiteral("application/pdf")))
        if (auto page = pdfFirstPage(path, pixels)) return page;
    if (type.name().startsWith(QLatin1String("image/")))
        if (auto image = readImage(path, pixels)) return image;
    return cachedThumbnail(path);
}

bool fillsThumbnail(const QString& path) {
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    if (!type.isValid() || type.isDefault()) return false;
    const QString name = type.name();
    return name.startsWith(QLatin1String("image/")) || name.startsWith(QLatin1String("audio/")) ||
           name.startsWith(QLatin1String("video/"));
}

std::shared_ptr<ThumbnailService> desktopThumbnails() {
    return std::make_shared<DesktopThumbnails>();
}

} // namespace zuvo::host
