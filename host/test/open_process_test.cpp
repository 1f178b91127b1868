// "Open" as a desktop without a full environment meets it: the host as a process on a private X server,
// the desktop's defaults naming a viewer that stays open until it is told to close.

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "host/test/host_process.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {
namespace {

// Creates the missing parent folders, then writes the file, replacing earlier content. The ASSERT
// returns from this helper alone, so after a failed open the calling test records the failure but
// runs on.
void writeOpenFixture(const QString& path, const QByteArray& bytes, bool executable = false) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    if (executable) f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

using OpenWithTheDesktop = HostProcessFixture;

TEST_F(OpenWithTheDesktop, AnswersOnceTheViewerRunsNotWhenItCloses) {
    if (QStandardPaths::findExecutable("gio").isEmpty() &&
        QStandardPaths::findExecutable("xdg-open").isEmpty())
        GTEST_SKIP() << "no opener";
    // Three marker files let the test and the viewer's shell script signal each other: the script
    // makes the first and last, the test makes the middle one.
    const QByteArray started = QFile::encodeName(home.filePath("viewer-started"));
    const QByteArray release = QFile::encodeName(home.filePath("viewer-release"));
    const QByteArray ended = QFile::encodeName(home.filePath("viewer-ended"));
    // The viewer stays until it is released (or a minute has passed).
    writeOpenFixture(home.filePath("viewer"),
                     "#!/bin/sh\necho \"$1\" > " + started + "\nn=0\nwhile [ ! -e " + release +
                         " ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\ntouch " + ended + "\n",
                     true);
    // The viewer is registered for text/plain here and made its default in mimeapps.list below, so
    // note.txt leads to this script.
    writeOpenFixture(home.filePath("share/applications/viewer.desktop"),
                     "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" +
                         QFile::encodeName(home.filePath("viewer")) + " %f\nMimeType=text/plain;\n");
    writeOpenFixture(home.filePath("config/mimeapps.list"),
                     "[Default Applications]\ntext/plain=viewer.desktop\n");
    environment.insert("XDG_DATA_HOME", home.filePath("share"));
    environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
    environment.insert("XDG_DATA_DIRS", home.filePath("share") + ":/usr/share");
    // Without a desktop name, no desktop-specific defaults list can take precedence over the
    // mimeapps.list written above.
    environment.remove("XDG_CURRENT_DESKTOP");
    const QString note = home.filePath("note.txt");
    writeOpenFixture(note, "hello\n");

    auto host = running({"--login"});
    // Posted rather than called, so the test can watch the viewer start before it waits for the
    // answer.
    const int call = host->post(mac_method::openPath, QJsonObject{{"path", note}});
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(QFile::decodeName(started)); }))
        << "the viewer did not start";
    const auto answer = host->waitForLine("answer", QString::number(call));
    // Read before the release file exists: afterwards the script may end at any moment, and its
    // end marker would no longer tell which came first.
    const bool viewerRan = !QFile::exists(QFile::decodeName(ended));
    // Released ahead of the assertions, so a missing answer doesn't leave the script looping.
    writeOpenFixture(QFile::decodeName(release), "");
    ASSERT_TRUE(answer) << "no answer while the viewer runs";
    EXPECT_EQ(answer->value("value"), QJsonValue(true));
    EXPECT_TRUE(viewerRan) << "the answer came only when the viewer closed";
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(QFile::decodeName(ended)); }));
}

} // namespace
} // namespace zuvo::test
