// Writes the "Send with zuvo" desktop entry for a program path: the build writes one for the program
// in the build folder and one for its installed place.
//
//   zuvo-send-entry PROGRAM OUTPUT

#include <cstdio>

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>

#include "host/send_entry.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: zuvo-send-entry PROGRAM OUTPUT\n");
        return 2;
    }
    QSaveFile out(arguments[2]);
    if (!out.open(QIODevice::WriteOnly) || out.write(zuvo::host::sendWithEntry(arguments[1]).toUtf8()) < 0 ||
        !out.commit()) {
        std::fprintf(stderr, "zuvo-send-entry: cannot write %s\n", qPrintable(arguments[2]));
        return 1;
    }
    return 0;
}
