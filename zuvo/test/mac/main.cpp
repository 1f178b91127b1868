#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "zuvo_core/testsupport/test_exit.h"

// The Mac shell's tests hit-test laid-out Qt Quick items, which need a GUI application; it runs
// offscreen, with HOME moved into a temporary folder so nothing touches the real home folder.
int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    zuvo::test::letSpawnedTasksEnd();
    return result;
}
