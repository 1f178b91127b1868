/*
 * Turns text into a QR image that an item paints at its own size, and counts down to a code's
 * expiry. QrImage encodes when its text changes and paints from the stored result.
 * PairingCountdown works out its state from the stored expiry and the shared clock at each read,
 * while its timer sends the signals that make bindings read again.
 */
#include "zuvo/ui/widgets/qr.h"

#include <QPainter>

#include <qrcodegen/qrcodegen.hpp>

#include "zuvo/app/format.h"
#include "zuvo/ui/widgets/palette.h"
#include "zuvo/ui/widgets/timing.h"

namespace zuvo {

QImage qrImage(const QString& text) {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    // Held in a named variable because the pointer from constData() must stay valid during
    // encoding; makeSegments reads up to the first NUL.
    const QByteArray utf8 = text.toUtf8();
    try {
        // Level M exactly (no raising it when the version has room), any version, automatic mask.
        const auto code =
            QrCode::encodeSegments(QrSegment::makeSegments(utf8.constData()), QrCode::Ecc::MEDIUM,
                                   QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1, false);
        const int size = code.getSize();
        QImage image(size, size, QImage::Format_RGB32);
        image.fill(Qt::white);
        const QRgb dark = palette::background.rgb();
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                if (code.getModule(x, y)) image.setPixel(x, y, dark);
        return image;
    } catch (const qrcodegen::data_too_long&) {
        return {};
    }
}

QrImage::QrImage(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(false);
    setSmooth(false);
}

void QrImage::setText(const QString& text) {
    if (text == m_text) return;
    m_text = text;
    m_image = qrImage(text);
    Q_EMIT textChanged();
    update();
}

void QrImage::paint(QPainter* painter) {
    if (m_image.isNull()) return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->drawImage(QRectF(0, 0, width(), height()), m_image);
}

PairingCountdown::PairingCountdown(QObject* parent) : QObject(parent) {
    m_timer.setInterval(uiTiming().qrTick);
    connect(&m_timer, &QTimer::timeout, this, &PairingCountdown::tick);
    m_timer.start();
}

void PairingCountdown::setExpiresAt(double ms) {
    m_expiresAt = std::int64_t(ms);
    Q_EMIT changed();
}

bool PairingCountdown::expired() const {
    // Strictly below zero: at the expiry millisecond itself the code still counts as running,
    // which matches the test in tick().
    return m_expiresAt - uiTiming().clock() < 0;
}

QString PairingCountdown::line() const {
    if (expired()) return QStringLiteral("This code expired");
    return QStringLiteral("Code expires in ") +
           formatCountdown(std::chrono::milliseconds(m_expiresAt - uiTiming().clock()));
}

void PairingCountdown::tick() {
    // The timer keeps running while the card is hidden, so an expiry passed meanwhile is reported
    // at the first tick after it is shown.
    if (!m_shown) return;
    Q_EMIT changed();
    if (uiTiming().clock() > m_expiresAt) {
        // Stopped first, so the callback runs once even if it shows the card again.
        m_timer.stop();
        // Sent a second time because stopping the timer has just turned `ticking` false.
        Q_EMIT changed();
        Q_EMIT expiredReached();
    }
}

} // namespace zuvo
