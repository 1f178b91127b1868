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

#include <gst/gst.h>

#include <mutex>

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

// How long taking a video's frame may take in all, from opening the file to the decoded picture. The
// popup shows the file's icon meanwhile and the frame replaces it when it comes, so the limit only ends
// the wait on a file that never decodes; a busy machine can spend several seconds loading the decoders.
constexpr GstClockTime kFrameLimit = 15 * GST_SECOND;

// A video's frame, scaled to cover `pixels`: GStreamer decodes the file paused, at a tenth of its
// length (the first frame is often black) but no later than ten seconds in. None when the file has no
// picture GStreamer can decode within the limit.
std::optional<QImage> videoFrame(const QString& path, QSize pixels) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { gst_init(nullptr, nullptr); });
    gchar* uri = gst_filename_to_uri(QFile::encodeName(path).constData(), nullptr);
    if (!uri) return std::nullopt;
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("uridecodebin", nullptr);
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* scale = gst_element_factory_make("videoscale", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    std::optional<QImage> result;
    const auto finish = [&] {
        g_free(uri);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        return result;
    };
    if (!source || !convert || !scale || !sink) {
        for (GstElement* element : {source, convert, scale, sink})
            if (element) gst_object_unref(element);
        return finish();
    }
    gst_bin_add_many(GST_BIN(pipeline), source, convert, scale, sink, nullptr);
    gst_element_link_many(convert, scale, sink, nullptr);
    g_object_set(source, "uri", uri, nullptr);
    // Only a video stream is linked; audio and other streams stay unlinked and are not decoded.
    g_signal_connect(source, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer target) {
                         GstCaps* caps = gst_pad_get_current_caps(pad);
                         if (!caps) caps = gst_pad_query_caps(pad, nullptr);
                         const gchar* name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
                         const bool video = g_str_has_prefix(name, "video/");
                         gst_caps_unref(caps);
                         if (!video) return;
                         GstPad* input = gst_element_get_static_pad(GST_ELEMENT(target), "sink");
                         if (!gst_pad_is_linked(input)) gst_pad_link(pad, input);
                         gst_object_unref(input);
                     }),
                     convert);
    // Square pixels, so the picture keeps its shape when Qt scales it to cover the asked box.
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGBx", "pixel-aspect-ratio",
                                        GST_TYPE_FRACTION, 1, 1, nullptr);
    g_object_set(sink, "caps", caps, "sync", FALSE, nullptr);
    gst_caps_unref(caps);
    const GstClockTime started = gst_util_get_timestamp();
    const auto left = [&] {
        const GstClockTime spent = gst_util_get_timestamp() - started;
        return spent >= kFrameLimit ? GstClockTime(0) : kFrameLimit - spent;
    };
    if (gst_element_set_state(pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE ||
        gst_element_get_state(pipeline, nullptr, nullptr, left()) != GST_STATE_CHANGE_SUCCESS)
        return finish();
    gint64 length = 0;
    if (gst_element_query_duration(pipeline, GST_FORMAT_TIME, &length) && length > 0) {
        const gint64 at = std::min<gint64>(length / 10, 10 * gint64(GST_SECOND));
        if (at > 0 && gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                              GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), at))
            gst_element_get_state(pipeline, nullptr, nullptr, left());
    }
    GstSample* sample = nullptr;
    g_signal_emit_by_name(sink, "pull-preroll", &sample);
    if (!sample) return finish();
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    const GstStructure* format = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    int width = 0, height = 0;
    GstMapInfo map;
    if (buffer && gst_structure_get_int(format, "width", &width) &&
        gst_structure_get_int(format, "height", &height) && width > 0 && height > 0 &&
        gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const qsizetype stride = qsizetype(map.size) / height;
        if (stride >= qsizetype(width) * 4) {
            QImage frame(map.data, width, height, stride, QImage::Format_RGBX8888);
            result = frame.scaled(pixels, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation)
                         .convertToFormat(QImage::Format_RGB32);
        }
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return finish();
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
    if (auto cached = cachedThumbnail(path)) return cached;
    if (type.name().startsWith(QLatin1String("video/")))
        if (auto frame = videoFrame(path, pixels)) return frame;
    return std::nullopt;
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
