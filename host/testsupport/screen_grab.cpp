// Saves a rectangle of the X display named by DISPLAY as a PNG file, as it is on screen:
//   zuvo-screen-grab X Y WIDTH HEIGHT FILE

#include <cstdio>

#include <QCoreApplication>

#include "host/testsupport/x_display.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 6) {
        std::fprintf(stderr, "usage: zuvo-screen-grab X Y WIDTH HEIGHT FILE\n");
        return 2;
    }
    const QRect area(arguments[1].toInt(), arguments[2].toInt(), arguments[3].toInt(), arguments[4].toInt());
    const zuvo::test::XConnection x(qEnvironmentVariable("DISPLAY"));
    const QImage image = x.ok() && !area.isEmpty() ? x.grab(area) : QImage();
    if (image.isNull() || !image.save(arguments[5], "PNG")) {
        std::fprintf(stderr, "zuvo-screen-grab: cannot take or save the picture\n");
        return 1;
    }
    return 0;
}
