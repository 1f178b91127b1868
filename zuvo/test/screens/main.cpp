#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "zuvo/testsupport/screen.h"

// The screen tests share one GUI application, offscreen with the software renderer, with HOME moved
// into a temporary folder.
int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    zuvo::screentest::prepareProcess();
    QGuiApplication app(argc, argv);
    zuvo::screentest::prepareApplication();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
