/*
 * Joins a relative name to the root in force and checks for a regular file there on each call, so
 * a changed root affects later lookups only.
 */
#include "host/assets.h"

#include <QDir>
#include <QFileInfo>

namespace zuvo::host {

namespace {

QString& rootOverride() {
    static QString root;
    return root;
}

} // namespace

QString assetPath(const QString& relative) {
    const QString root = rootOverride().isEmpty() ? QStringLiteral(":/assets") : rootOverride();
    const QString path = QDir(root).filePath(relative);
    return QFileInfo(path).isFile() ? path : QString();
}

void setAssetRoot(const QString& root) {
    rootOverride() = root;
}

} // namespace zuvo::host
