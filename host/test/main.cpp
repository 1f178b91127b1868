#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "zuvo_core/testsupport/test_exit.h"

// The host's tests need a widgets application. They run offscreen unless a test starts its own X
// server; HOME moves into a temporary folder so nothing touches the real home folder.
int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    zuvo::test::letSpawnedTasksEnd();
    return result;
}
