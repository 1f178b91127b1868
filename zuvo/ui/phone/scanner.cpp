/*
 * Turns camera pictures into reports of newly seen codes and paints what the scanner sees. A
 * platform scanner starts its work in begin and passes pictures to readOffLoop; a pool thread
 * takes and decodes each one, and read brings the result back to the event loop, where it updates
 * the picture and goes through the duplicate filter in deliver. The running flag gates both ends,
 * so a result that arrives after stop is dropped. ScanPicture repaints whenever its scanner's
 * picture changes.
 */
#include "zuvo/ui/phone/scanner.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QThreadPool>

namespace zuvo {

namespace {
// A static inside a function is built on first use, so a factory can be set before this file's own
// globals would be ready.
CodeScanner::Factory& factory() {
    static CodeScanner::Factory made;
    return made;
}
// The picture shown on the page needs no more than this width; codes are read from the full one.
constexpr int kShownWidth = 720;
} // namespace

CodeScanner::CodeScanner(QObject* parent) : QObject(parent) {}

CodeScanner::~CodeScanner() = default;

// Never returns null: with no factory set, or one that yields nothing, the caller gets a scanner
// whose start reports failure.
std::unique_ptr<CodeScanner> CodeScanner::create() {
    if (factory()) {
        if (auto made = factory()()) return made;
    }
    return std::make_unique<NoCameraScanner>();
}

void CodeScanner::setFactory(Factory made) {
    factory() = std::move(made);
}

void CodeScanner::start() {
    if (m_running || m_disposed) return;
    // Set before begin, because deliver and readOffLoop refuse to work while the flag is false and
    // begin may already call them.
    m_running = true;
    const bool failed = !begin();
    if (failed) m_running = false;
    // Signals only a change: a second failed start is silent, and a later success clears the flag
    // and signals again.
    if (failed != m_couldNotStart) {
        m_couldNotStart = failed;
        Q_EMIT couldNotStartChanged();
    }
}

void CodeScanner::stop() {
    if (!m_running) return;
    // Cleared before end, so a capture delivered during the shutdown is ignored.
    m_running = false;
    end();
}

void CodeScanner::dispose() {
    stop();
    m_disposed = true;
    onCapture = nullptr;
}

// Compares with the last capture that held text. After {A}, a capture {A, B} reports only B; an
// empty one changes nothing; {A} then reports nothing but becomes the new reference, so B would be
// reported again. Codes without text always pass.
void CodeScanner::deliver(const Capture& capture) {
    if (!m_running) return;
    QSet<QString> texts;
    for (const auto& code : capture)
        if (code.rawText) texts.insert(*code.rawText);
    Capture fresh;
    for (const auto& code : capture)
        if (!code.rawText || !m_lastTexts.contains(*code.rawText)) fresh.push_back(code);
    // A capture without texts (nothing in view) does not make the last codes new again.
    if (!texts.isEmpty()) m_lastTexts = texts;
    if (fresh.empty() || !onCapture) return;
    // The receiver may stop or dispose of the scanner while it handles the capture.
    auto receiver = onCapture;
    // Calling the copy keeps the function alive even if it calls dispose, which empties onCapture.
    receiver(fresh);
}

void CodeScanner::showPicture(QImage picture) {
    m_picture = std::move(picture);
    Q_EMIT pictureChanged();
}

// Call it on the event loop, where read also clears the flag. `take` itself runs on a pool thread
// and must not rely on the loop.
bool CodeScanner::readOffLoop(std::function<QImage()> take) {
    if (m_reading || !m_running) return false;
    m_reading = true;
    QPointer<CodeScanner> self(this);
    QThreadPool::globalInstance()->start([self, take = std::move(take)]() {
        QImage picture = take();
        Capture capture = readQrCodes(picture);
        if (picture.width() > kShownWidth)
            picture = picture.scaledToWidth(kShownWidth, Qt::SmoothTransformation);
        // Back on the loop; the scanner may be gone by then.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, capture = std::move(capture), picture = std::move(picture)]() {
                if (self) self->read(capture, picture);
            },
            Qt::QueuedConnection);
    });
    return true;
}

void CodeScanner::read(const Capture& capture, QImage picture) {
    // Cleared before the running check; otherwise a stop during a read would block every read
    // after the next start.
    m_reading = false;
    if (!m_running) return;
    if (!picture.isNull()) showPicture(std::move(picture));
    deliver(capture);
}

// ---- Picture ----

ScanPicture::ScanPicture(QQuickItem* parent) : QQuickPaintedItem(parent) {}

// An object that is not a CodeScanner is treated as null and leaves the item blank. The old
// connection is dropped first, so a former scanner no longer triggers repaints.
void ScanPicture::setScanner(QObject* scanner) {
    auto* typed = qobject_cast<CodeScanner*>(scanner);
    if (m_scanner == typed) return;
    disconnect(m_changes);
    m_scanner = typed;
    if (typed) m_changes = connect(typed, &CodeScanner::pictureChanged, this, [this] { update(); });
    update();
    Q_EMIT scannerChanged();
}

void ScanPicture::paint(QPainter* painter) {
    if (!m_scanner) return;
    const QImage picture = m_scanner->picture();
    if (picture.isNull() || width() <= 0 || height() <= 0) return;
    // Cover: the larger of the two scale factors, centred.
    const double scale = std::max(width() / picture.width(), height() / picture.height());
    const QSizeF drawn(picture.width() * scale, picture.height() * scale);
    const QRectF target((width() - drawn.width()) / 2, (height() - drawn.height()) / 2, drawn.width(),
                        drawn.height());
    painter->setRenderHints(QPainter::SmoothPixmapTransform | QPainter::Antialiasing);
    QPainterPath corners;
    corners.addRoundedRect(QRectF(0, 0, width(), height()), m_radius, m_radius);
    painter->setClipPath(corners);
    painter->drawImage(target, picture);
}

} // namespace zuvo
