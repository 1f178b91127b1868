/*
 * Runs Qt's open dialog for the wanted kind of file and turns its answer into picks. The dialog
 * blocks until it is closed, so the coroutine finishes without suspending. A cancelled dialog
 * yields an empty URL list, hence no picks.
 */
#include "zuvo/shells/phone/file_picker.h"

#include <QFileDialog>
#include <QFileInfo>

#include "zuvo/app/delivery.h"

namespace zuvo {

QString DialogFilePicker::filterFor(PickerType type) {
    if (type != PickerType::media) return {};
    QStringList patterns;
    for (const auto& extension : mediaExtensions())
        patterns << QStringLiteral("*.") + extension;
    // `jpg` gives `*.jpg` above and `*.JPG` here; a mixed form such as `Jpg` is not listed.
    for (const auto& extension : mediaExtensions())
        patterns << QStringLiteral("*.") + extension.toUpper();
    return QStringLiteral("Photos and videos (") + patterns.join(u' ') + u')';
}

std::vector<FilePick> DialogFilePicker::picksOf(const QList<QUrl>& urls) {
    std::vector<FilePick> picks;
    for (const auto& url : urls) {
        if (!url.isLocalFile()) continue;
        // For `a b.jpg` the name stays readable while the URL carries `a%20b.jpg`.
        picks.push_back({QFileInfo(url.toLocalFile()).fileName(), url.toString(QUrl::FullyEncoded)});
    }
    return picks;
}

QCoro::Task<std::vector<FilePick>> DialogFilePicker::pickFiles(PickerType type) {
    const QString title = type == PickerType::media ? QStringLiteral("Choose photos and videos")
                                                    : QStringLiteral("Choose files");
    const QList<QUrl> urls = QFileDialog::getOpenFileUrls(nullptr, title, QUrl(), filterFor(type), nullptr,
                                                          QFileDialog::Options(), {QStringLiteral("file")});
    co_return picksOf(urls);
}

} // namespace zuvo
