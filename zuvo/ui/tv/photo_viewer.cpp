#include "zuvo/ui/tv/photo_viewer.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QHash>
#include <QImageReader>
#include <QQmlEngine>
#include <QRecursiveMutex>
#include <QThreadPool>

#include "zuvo/app/format.h"
#include "zuvo/app/log.h"
#include "zuvo/app/native.h"
#include "zuvo/ui/tv/media.h"
#include "zuvo/ui/tv/pages.h"
#include "zuvo/ui/widgets/timing.h"

namespace zuvo {

namespace {

// The TV's screen: no full picture is decoded larger.
constexpr QSize kScreenBox{960, 540};

// Pictures are decoded one after another on one worker thread: at most one large photo is in
// memory at a time, and image format plugins are never set up from two threads at once.
QThreadPool& decoders() {
    struct OneThread : QThreadPool {
        OneThread() { setMaxThreadCount(1); }
    };
    static OneThread pool;
    return pool;
}

} // namespace

// --- ContentImage

QUrl ContentImage::url() const {
    // The target is one path segment, "/" included, so no part of it reads as the address's own.
    return QUrl(QStringLiteral("image://%1/%2/%3")
                    .arg(QLatin1String(kProvider))
                    .arg(size)
                    .arg(QString::fromLatin1(QUrl::toPercentEncoding(target))));
}

std::optional<ContentImage> ContentImage::fromId(const QString& id) {
    const qsizetype slash = id.indexOf(u'/');
    if (slash <= 0) return std::nullopt;
    bool ok = false;
    const int size = id.left(slash).toInt(&ok);
    if (!ok || size < 0) return std::nullopt;
    const QString target = QUrl::fromPercentEncoding(id.mid(slash + 1).toUtf8());
    if (target.isEmpty()) return std::nullopt;
    return ContentImage{target, size};
}

std::optional<ContentImage> ContentImage::fromUrl(const QUrl& url) {
    if (url.scheme() != QLatin1String("image") || url.host() != QLatin1String(kProvider)) return std::nullopt;
    // As the image cache hands the address to its provider: the path without its leading "/".
    return fromId(url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority).mid(1));
}

QSize ContentImage::decodeBox() const {
    return size > 0 ? QSize(size, size) : kScreenBox;
}

size_t qHash(const ContentImage& image, size_t seed) {
    return qHashMulti(seed, image.target, image.size);
}

QUrl fullImageFor(const ReceivedItem& item) {
    return ContentImage{item.target, 0}.url();
}

QUrl thumbImageFor(const ReceivedItem& item) {
    return ContentImage{item.target, ContentImage::kThumbnail}.url();
}

QImage decodeWithin(const QByteArray& bytes, QSize box, QString* error) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid() && box.isValid()) {
        // The reader scales before it turns the picture upright: a turned picture fits the turned box.
        const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
        const QSize fit = turned ? box.transposed() : box;
        if (size.width() > fit.width() || size.height() > fit.height())
            reader.setScaledSize(size.scaled(fit, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    }
    QImage image = reader.read();
    if (image.isNull()) {
        if (error) *error = reader.errorString();
        return {};
    }
    // Formats that cannot tell their size ahead come back whole.
    if (box.isValid() && (image.width() > box.width() || image.height() > box.height()))
        image = image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

// --- ContentImageProvider

namespace {

class ContentImageResponse;

// What one load shares between the image cache's thread, the main loop that reads and the worker
// that decodes. The response can go (a cancelled load) while the others still run.
struct LoadState {
    QRecursiveMutex mutex;
    ContentImageResponse* response = nullptr;
    QImage image;
    QString error;
};

class ContentImageResponse : public QQuickImageResponse {
public:
    explicit ContentImageResponse(std::shared_ptr<LoadState> state) : m_state(std::move(state)) {
        const QMutexLocker lock(&m_state->mutex);
        m_state->response = this;
    }
    ~ContentImageResponse() override {
        const QMutexLocker lock(&m_state->mutex);
        m_state->response = nullptr;
    }
    QQuickTextureFactory* textureFactory() const override {
        const QMutexLocker lock(&m_state->mutex);
        return QQuickTextureFactory::textureFactoryForImage(m_state->image);
    }
    QString errorString() const override {
        const QMutexLocker lock(&m_state->mutex);
        return m_state->error;
    }

    // From any thread: the picture or the failure, told once.
    static void finish(const std::shared_ptr<LoadState>& state, QImage image, QString error) {
        const QMutexLocker lock(&state->mutex);
        state->image = std::move(image);
        state->error = std::move(error);
        if (state->response) Q_EMIT state->response->finished();
    }
    static bool gone(const std::shared_ptr<LoadState>& state) {
        const QMutexLocker lock(&state->mutex);
        return state->response == nullptr;
    }

private:
    std::shared_ptr<LoadState> m_state;
};

QString failureText(const std::exception& failure) {
    return QString::fromUtf8(failure.what());
}

// On the main loop: reads through the native bridge, then decodes on a worker thread.
QCoro::Task<void> readAndDecode(std::shared_ptr<LoadState> state, ContentImage image) {
    if (ContentImageResponse::gone(state)) co_return;
    const auto native = ZuvoNative::instance();
    QByteArray bytes;
    try {
        auto read = native->readBytes(image.target, image.size);
        bytes = co_await std::move(read);
    } catch (const std::exception& e) {
        ContentImageResponse::finish(state, {}, failureText(e));
        co_return;
    }
    const QSize box = image.decodeBox();
    decoders().start([state, bytes = std::move(bytes), box] {
        if (ContentImageResponse::gone(state)) return;
        QString error;
        QImage decoded = decodeWithin(bytes, box, &error);
        if (decoded.isNull() && error.isEmpty()) error = QStringLiteral("not a picture");
        ContentImageResponse::finish(state, std::move(decoded), std::move(error));
    });
}

} // namespace

QQuickImageResponse* ContentImageProvider::requestImageResponse(const QString& id, const QSize&) {
    auto state = std::make_shared<LoadState>();
    auto* response = new ContentImageResponse(state);
    const auto image = ContentImage::fromId(id);
    if (!image) {
        ContentImageResponse::finish(state, {}, QStringLiteral("not a received picture: ") + id);
        return response;
    }
    // The image cache asks from its own thread; the native bridge lives on the main loop.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [state, image = *image] { spawn(readAndDecode(state, image), "content image"); },
        Qt::QueuedConnection);
    return response;
}

void addContentImageProvider(QQmlEngine& engine) {
    const QString name = QLatin1String(ContentImage::kProvider);
    if (!engine.imageProvider(name)) engine.addImageProvider(name, new ContentImageProvider);
}

// --- TvPhotoViewerModel

TvPhotoViewerModel::TvPhotoViewerModel(QObject* parent) : QObject(parent) {
    m_hide.setSingleShot(true);
    connect(&m_hide, &QTimer::timeout, this, [this] {
        m_overlayVisible = false;
        Q_EMIT overlayChanged();
    });
    // The overlay shows for the hide time from the start.
    scheduleHide();
}

TvPhotoViewerModel::~TvPhotoViewerModel() {
    m_hide.stop();
}

QVariant TvPhotoViewerModel::photos() const {
    return QVariant::fromValue(m_photos);
}

void TvPhotoViewerModel::setPhotos(const QVariant& photos) {
    m_photos = receivedItemsOf(photos);
    clampIndex();
}

void TvPhotoViewerModel::setPhotos(std::vector<ReceivedItem> photos, int startIndex) {
    m_photos = std::move(photos);
    m_startIndex = startIndex;
    clampIndex();
}

void TvPhotoViewerModel::setStartIndex(int index) {
    m_startIndex = index;
    clampIndex();
}

void TvPhotoViewerModel::clampIndex() {
    m_index = stepIndex(m_startIndex, 0, count());
    Q_EMIT changed();
}

const ReceivedItem* TvPhotoViewerModel::current() const {
    if (m_index < 0 || m_index >= count()) return nullptr;
    return &m_photos[std::size_t(m_index)];
}

QString TvPhotoViewerModel::id() const {
    return current() ? current()->id : QString();
}

QString TvPhotoViewerModel::name() const {
    return current() ? current()->name : QString();
}

QString TvPhotoViewerModel::caption() const {
    const auto* photo = current();
    if (!photo) return {};
    return QStringLiteral("From %1 · %2").arg(photo->from, formatWhen(photo->localTime()));
}

QString TvPhotoViewerModel::counter() const {
    return QStringLiteral("%1 of %2").arg(m_index + 1).arg(count());
}

QString TvPhotoViewerModel::location() const {
    return current() ? current()->location : QString();
}

QStringList TvPhotoViewerModel::slotSources() const {
    QStringList sources(3);
    for (int at = m_index - 1; at <= m_index + 1; ++at)
        if (at >= 0 && at < count()) sources[at % 3] = fullImageFor(m_photos[std::size_t(at)]).toString();
    return sources;
}

std::optional<std::chrono::milliseconds> TvPhotoViewerModel::hideRemaining() const {
    if (!m_overlayVisible || !m_hide.isActive()) return std::nullopt;
    return m_hide.remainingTimeAsDuration();
}

bool TvPhotoViewerModel::key(const QString& name) {
    if (name == QLatin1String("left") || name == QLatin1String("right")) {
        const int next = stepIndex(m_index, name == QLatin1String("right") ? 1 : -1, count());
        if (next != m_index) {
            m_index = next;
            Q_EMIT changed();
        }
        reveal();
        return true;
    }
    if (name == QLatin1String("up") || name == QLatin1String("down") || name == QLatin1String("select")) {
        reveal();
        return true;
    }
    return false;
}

void TvPhotoViewerModel::reveal() {
    if (!m_overlayVisible) {
        m_overlayVisible = true;
        Q_EMIT overlayChanged();
    }
    scheduleHide();
}

void TvPhotoViewerModel::scheduleHide() {
    m_hide.start(uiTiming().photoOverlayHide);
}

} // namespace zuvo
