#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "zuvo_core/testsupport/test_exit.h"

// Every test binary runs its tests on one Qt event loop, with HOME moved into a temporary folder so
// nothing touches the real home folder.
int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    zuvo::test::letSpawnedTasksEnd();
    return result;
}
