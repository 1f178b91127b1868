#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "zuvo/testsupport/screen.h"

// The video tests play real clips through Qt Multimedia. Its video output draws only through a
// graphics API, not with Qt Quick's software renderer, so they run on an X display (a private Xvfb
// from the test command) with OpenGL rather than offscreen like the other screen tests.
int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    // Rendering on the main thread: the threaded loop advances animations by frames drawn, which
    // software OpenGL on a busy machine draws slowly, so page fades would crawl.
    if (qEnvironmentVariableIsEmpty("QSG_RENDER_LOOP")) qputenv("QSG_RENDER_LOOP", "basic");
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "the video tests need an X display: run them under xvfb-run\n");
        return 1;
    }
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
