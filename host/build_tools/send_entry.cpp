// Writes the "Send with zuvo" files for a program path under a data folder ("share"): the application
// entry and the file managers' "send to" hooks. The build writes them for the program in the build
// folder, and the install writes them for the installed program under the prefix's data folder. Prints
// the path of each file written.
//
//   zuvo-send-entry PROGRAM DATA-FOLDER

#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "host/send_entry.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: zuvo-send-entry PROGRAM DATA-FOLDER\n");
        return 2;
    }
    const QDir folder(arguments[2]);
    for (const auto& file : zuvo::host::sendToFiles(arguments[1])) {
        const QString path = folder.filePath(file.path);
        QSaveFile out(path);
        const bool written = QDir().mkpath(QFileInfo(path).path()) && out.open(QIODevice::WriteOnly) &&
                             out.write(file.text.toUtf8()) >= 0 && out.commit();
        QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
        if (file.executable) mode |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
        if (!written || !QFile::setPermissions(path, mode)) {
            std::fprintf(stderr, "zuvo-send-entry: cannot write %s\n", qPrintable(path));
            return 1;
        }
        // Each file written, on a line of its own: the install lists them with what it installed.
        std::printf("%s\n", QFile::encodeName(path).constData());
    }
    return 0;
}
