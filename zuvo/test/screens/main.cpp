#include <cstdio>
#include <cstdlib>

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
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Now and then the dynamic linker's clean-up at the end of the process crashed on a system library
    // that had been unloaded out of order (a segfault in _dl_fini after every test had passed). The
    // results are written by now: the process ends without that clean-up.
    std::fflush(nullptr);
    home.remove();
    std::_Exit(result);
}
