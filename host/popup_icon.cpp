#include "host/popup_icon.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QIcon>
#include <QMimeDatabase>

namespace zuvo::host {

namespace {

// The thumbnail is 72 points; icons are drawn at twice that for sharp screens.
constexpr int kIconPixels = 144;

QImage imageOf(const QIcon& icon) {
    if (icon.isNull()) return {};
    return icon.pixmap(kIconPixels, kIconPixels).toImage();
}

QIcon themeIconOf(const QMimeType& type) {
    QIcon icon = QIcon::fromTheme(type.iconName());
    if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
    return icon;
}

PopupIcon generic() {
    const QMimeType data = QMimeDatabase().mimeTypeForName(QStringLiteral("application/octet-stream"));
    QImage image = imageOf(themeIconOf(data));
    // Without an icon theme the desktop's own file icon stands in.
    if (image.isNull()) image = imageOf(QFileIconProvider().icon(QAbstractFileIconProvider::File));
    return {image, QStringLiteral("icon:generic")};
}

} // namespace

PopupIcon popupIcon(const ReceivedPopupContent& content) {
    if (!content.icon) {
        const QImage image = imageOf(QIcon::fromTheme(QStringLiteral("document-multiple")));
        if (image.isNull()) return generic();
        return {image, QStringLiteral("icon:documents")};
    }
    const QString& path = *content.icon;
    const QFileInfo info(path);
    if (!path.isEmpty() && info.exists()) {
        const QImage image = imageOf(QFileIconProvider().icon(info));
        if (image.isNull()) return generic();
        return {image, QStringLiteral("icon:") + path};
    }
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    // The database's default type means the extension named nothing it knows.
    if (type.isValid() && !type.isDefault()) {
        // Without a theme icon for the type the desktop's plain file icon stands in.
        QImage image = imageOf(themeIconOf(type));
        if (image.isNull()) image = imageOf(QFileIconProvider().icon(QAbstractFileIconProvider::File));
        if (!image.isNull()) return {image, QStringLiteral("icon:type")};
    }
    return generic();
}

} // namespace zuvo::host
