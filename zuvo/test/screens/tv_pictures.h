#pragma once

// Encoded pictures for the TV's picture tests: small scenes in JPEG, and one very large photo.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainter>

namespace zuvo::screentest {

// A scene of `size`: a sky over a field in `tint`, a sun at the upper left, encoded as JPEG.
inline QByteArray scenePicture(QSize size, QColor tint, int quality = 85) {
    QImage image(size, QImage::Format_RGB888);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, size.height());
    sky.setColorAt(0, tint.lighter(160));
    sky.setColorAt(1, tint);
    painter.fillRect(image.rect(), sky);
    painter.fillRect(QRect(0, size.height() * 2 / 3, size.width(), size.height() / 3), tint.darker(180));
    painter.setBrush(QColor("#FFD36A"));
    painter.setPen(Qt::NoPen);
    const int sun = std::max(4, size.height() / 5);
    painter.drawEllipse(QRect(size.width() / 5, size.height() / 6, sun, sun));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", quality);
    return bytes;
}

// A 48-megapixel camera photo (9000 × 6000, JPEG), made once: decoded whole it needs 216 MB, more
// than Qt lets one image take.
inline const QByteArray& hugePhoto() {
    static const QByteArray bytes = scenePicture({9000, 6000}, QColor("#3C7A5A"), 30);
    return bytes;
}

} // namespace zuvo::screentest
