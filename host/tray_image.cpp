/*
 * Builds the status icon from the first source that yields a picture: the asset files, the icon
 * theme or a blank pixmap.
 */
#include "host/tray_image.h"

#include <QImage>
#include <QPixmap>

#include "host/assets.h"

namespace zuvo::host {

QIcon trayImage() {
    QIcon icon;
    for (int side : {18, 36, 54}) {
        const QString path = assetPath(QStringLiteral("tray/tray_%1.png").arg(side));
        if (path.isEmpty()) continue;
        const QImage image(path);
        if (image.isNull()) continue;
        icon.addPixmap(QPixmap::fromImage(image));
    }
    if (!icon.isNull()) return icon;
    icon = QIcon::fromTheme(QStringLiteral("network-transmit-receive"));
    if (!icon.isNull()) return icon;
    // The transparent pixmap keeps the returned icon non-null when nothing else was found.
    QPixmap empty(18, 18);
    empty.fill(Qt::transparent);
    return QIcon(empty);
}

} // namespace zuvo::host
