// Writes the desktop's files for a program path under a data folder ("share"): the launcher that lists
// zuvo among the applications, its icon in the hicolor theme (drawn from the brand's mark at each size
// a menu or launcher asks for), and the "Send with zuvo" entry with the file managers' "send to" hooks.
// The build writes them for the program in the build folder, and the install writes them for the
// installed program under the prefix's data folder. Prints the path of each file written, relative to
// the data folder, one a line.
//
//   zuvo-desktop-files PROGRAM MARK-PNG DATA-FOLDER

#include <cstdio>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QSaveFile>

#include "host/send_entry.h"

namespace {

QDir dataFolder;

// Writes `bytes` to `path` under the data folder with `mode` and prints `path`; false when it could not.
bool put(const QString& path, const QByteArray& bytes, QFile::Permissions mode) {
    const QString full = dataFolder.filePath(path);
    QSaveFile out(full);
    const bool written = QDir().mkpath(QFileInfo(full).path()) && out.open(QIODevice::WriteOnly) &&
                         out.write(bytes) == bytes.size() && out.commit() &&
                         QFile::setPermissions(full, mode);
    if (!written) {
        std::fprintf(stderr, "zuvo-desktop-files: cannot write %s\n", qPrintable(full));
        return false;
    }
    std::printf("%s\n", QFile::encodeName(path).constData());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: zuvo-desktop-files PROGRAM MARK-PNG DATA-FOLDER\n");
        return 2;
    }
    const QString program = arguments[1];
    dataFolder = QDir(arguments[3]);
    const QFile::Permissions readable =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    const QFile::Permissions executable = readable | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;

    const QImage mark(arguments[2]);
    if (mark.isNull()) {
        std::fprintf(stderr, "zuvo-desktop-files: cannot read %s\n", qPrintable(arguments[2]));
        return 1;
    }
    for (const int side : zuvo::host::kIconSizes) {
        const QImage icon = mark.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!icon.save(&buffer, "PNG") || !put(zuvo::host::iconPath(side), png, readable)) return 1;
    }
    if (!put(QStringLiteral("applications/") + QString::fromLatin1(zuvo::host::kLauncherName),
             zuvo::host::launcherEntry(program).toUtf8(), readable))
        return 1;
    for (const auto& file : zuvo::host::sendToFiles(program))
        if (!put(file.path, file.text.toUtf8(), file.executable ? executable : readable)) return 1;
    return 0;
}
