/*
 * Picks the local files out of a drag's URLs, skipping the others, so a mixed drag still counts as
 * carrying files.
 */
#include "host/file_drag.h"

#include <QUrl>

namespace zuvo::host::FileDrag {

QStringList paths(const QMimeData* data) {
    QStringList result;
    if (!data || !data->hasUrls()) return result;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) result << url.toLocalFile();
    return result;
}

bool hasFiles(const QMimeData* data) {
    return !paths(data).isEmpty();
}

} // namespace zuvo::host::FileDrag
