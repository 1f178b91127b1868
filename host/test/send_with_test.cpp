// The desktop's "Send with zuvo" entry and "zuvo --send": the entry as built, what the desktop's tools
// make of it, and files handed to a running host or to a host that starts with them.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "host/send_entry.h"
#include "host/test/host_process.h"
#include "zuvo/ui/mac/launch_agent.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {

using namespace std::chrono_literals;

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

TEST(SendWithEntry, TheBuiltEntryRunsTheProgramWithTheFiles) {
    EXPECT_EQ(QString::fromUtf8(readAll(ZUVO_SEND_ENTRY)), host::sendWithEntry(ZUVO_HOST_PROGRAM));
    EXPECT_EQ(QString::fromUtf8(readAll(ZUVO_LAUNCHER)), host::launcherEntry(ZUVO_HOST_PROGRAM));
    EXPECT_EQ(host::sendWithEntry("/opt/my apps/zuvo"), "[Desktop Entry]\n"
                                                        "Type=Application\n"
                                                        "Name=Send with zuvo\n"
                                                        "Exec=\"/opt/my apps/zuvo\" --send %F\n"
                                                        "NoDisplay=true\n");
}

// `cmake --install` into a prefix: the application entry and the file managers' "send to" hooks, each
// running the installed program with the selection; the desktop-file ones pass the validator, and
// with all of them in the data folders the desktop chooses zuvo to open nothing.
TEST(SendWithEntry, AnInstallHoldsTheFileManagersEntriesAndOpensNothing) {
    QTemporaryDir prefix;
    const auto installed = runTool(
        ZUVO_CMAKE, {"--install", ZUVO_BUILD_DIR, "--prefix", prefix.path(), "--component", "desktop"},
        QProcessEnvironment::systemEnvironment());
    ASSERT_TRUE(installed);
    const QDir share(prefix.filePath("share"));
    const QString exec = "Exec=" + desktopExecArgument(prefix.filePath("bin/zuvo")) + " --send %F";
    struct Entry {
        const char* path;
        bool desktopFile;
    };
    const Entry entries[] = {{"applications/ex.zuvo.app.send.desktop", true},
                             {"kio/servicemenus/ex.zuvo.app.send.desktop", true},
                             {"Thunar/sendto/ex.zuvo.app.send.desktop", true},
                             {"nemo/actions/ex.zuvo.app.send.nemo_action", false}};
    const QString validate = QStandardPaths::findExecutable("desktop-file-validate");
    for (const auto& [path, desktopFile] : entries) {
        SCOPED_TRACE(path);
        const QString text = QString::fromUtf8(readAll(share.filePath(path)));
        ASSERT_FALSE(text.isEmpty());
        EXPECT_TRUE(text.split(u'\n').contains(exec)) << text.toStdString();
        if (!desktopFile || validate.isEmpty()) continue;
        QProcess check;
        check.start(validate, {share.filePath(path)});
        ASSERT_TRUE(check.waitForFinished(scaledMs(20s)));
        EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
    }
    // The install's list of what it put in place, which an uninstall removes, holds the entries too.
    const QStringList listed =
        QString::fromUtf8(readAll(QString(ZUVO_BUILD_DIR) + "/install_manifest_desktop.txt"))
            .split(u'\n', Qt::SkipEmptyParts);
    for (const auto& entry : entries)
        EXPECT_TRUE(listed.contains(share.filePath(entry.path)))
            << entry.path << " not in " << listed.join(", ").toStdString();
    EXPECT_TRUE(QFileInfo(share.filePath("kio/servicemenus/ex.zuvo.app.send.desktop")).isExecutable());
    EXPECT_FALSE(readAll(share.filePath("applications/ex.zuvo.app.send.desktop")).contains("MimeType"));

    const QString gio = QStandardPaths::findExecutable("gio");
    if (gio.isEmpty()) GTEST_SKIP() << "no gio";
    QTemporaryDir empty;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_DIRS", share.path());
    environment.insert("XDG_DATA_HOME", empty.filePath("data"));
    environment.insert("XDG_CONFIG_HOME", empty.filePath("config"));
    environment.insert("XDG_CONFIG_DIRS", empty.filePath("config-dirs"));
    environment.remove("XDG_CURRENT_DESKTOP");
    // A viewer of a type of its own, beside the entries: the desktop reads these data folders.
    writeFile(
        share.filePath("applications/viewer.desktop"),
        "[Desktop Entry]\nType=Application\nName=Viewer\nExec=true %f\nMimeType=application/x-zuvo-test;\n");
    // The index a package's install makes of the applications' types, which the desktop reads.
    const QString update = QStandardPaths::findExecutable("update-desktop-database");
    if (update.isEmpty()) GTEST_SKIP() << "no update-desktop-database";
    ASSERT_TRUE(runTool(update, {share.filePath("applications")}, environment));
    ASSERT_TRUE(runTool(gio, {"mime", "application/x-zuvo-test"}, environment)
                    .value_or("")
                    .contains("viewer.desktop"));
    for (const char* type : {"inode/directory", "application/octet-stream", "text/plain", "image/jpeg",
                             "video/mp4", "audio/mpeg", "application/pdf", "application/zip"}) {
        const QString said = runTool(gio, {"mime", type}, environment).value_or("<gio failed>");
        EXPECT_FALSE(said.contains("zuvo.app") || said.contains("<gio failed>"))
            << type << ": " << said.toStdString();
    }
}

struct SendWith : HostProcessFixture {
    // The entry installed in the home's applications folder, for `program`.
    QString install(const QString& program) {
        const QString folder = home.filePath("share/applications");
        QDir().mkpath(folder);
        const QString entry = folder + "/" + host::kSendEntryName;
        writeFile(entry, host::sendWithEntry(program).toUtf8());
        environment.insert("XDG_DATA_HOME", home.filePath("share"));
        environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
        // Only this entry is known: were it a candidate opener of anything, it would be the one chosen.
        environment.insert("XDG_DATA_DIRS", home.filePath("no-system-data"));
        return entry;
    }
    // Runs the host program in `folder` with `arguments` to its end.
    std::pair<int, QString> runIn(const QString& folder, const QStringList& arguments) {
        QProcess p;
        p.setProcessEnvironment(environment);
        p.setWorkingDirectory(folder);
        p.start(ZUVO_HOST_TEST_PROGRAM, arguments);
        if (!p.waitForFinished(scaledMs(30s))) return {-1, {}};
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardError())};
    }
};

TEST_F(SendWith, OpeningAFolderOrAnUnknownFileNeverRunsIt) {
    const QString gio = QStandardPaths::findExecutable("gio");
    if (gio.isEmpty()) GTEST_SKIP() << "no gio";
    const QString record = home.filePath("ran");
    const QString program = home.filePath("recorder");
    writeFile(program, "#!/bin/sh\necho \"$@\" >> " + QFile::encodeName(record) + "\n");
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    install(program);
    if (const QString update = QStandardPaths::findExecutable("update-desktop-database"); !update.isEmpty())
        runTool(update, {home.filePath("share/applications")}, environment);
    QDir().mkpath(home.filePath("received/folder"));
    writeFile(home.filePath("received/item.zuvo-unknown"), "\x01\x02\x03");
    for (const QString& target :
         {home.filePath("received/folder"), home.filePath("received/item.zuvo-unknown")}) {
        QProcess open;
        open.setProcessEnvironment(environment);
        open.start(gio, {"open", target});
        ASSERT_TRUE(open.waitForFinished(scaledMs(20s)));
    }
    // The launcher proves the entry runs at all, and that it would have left its mark by now.
    QProcess launch;
    launch.setProcessEnvironment(environment);
    launch.start(gio, {"launch", home.filePath("share/applications/") + host::kSendEntryName, "/x"});
    ASSERT_TRUE(launch.waitForFinished(scaledMs(20s)));
    // The shell creates the record before it writes the line: wait for the line itself.
    ASSERT_TRUE(waitUntil([&] { return readAll(record).contains("--send /x\n"); }));
    EXPECT_EQ(readAll(record), "--send /x\n");
}

TEST_F(SendWith, TheDesktopHandsTwoFilesToTheRunningHost) {
    const QString gio = QStandardPaths::findExecutable("gio");
    if (gio.isEmpty()) GTEST_SKIP() << "no gio";
    const QString entry = install(ZUVO_HOST_TEST_PROGRAM);
    auto host = running({"--login"});
    ASSERT_TRUE(host->call(mac_method::takeHandedFiles));
    const QString a = home.filePath("a b.txt"), b = home.filePath("c.png");
    writeFile(a, "a");
    writeFile(b, "b");
    QProcess launch;
    launch.setProcessEnvironment(environment);
    launch.start(gio, {"launch", entry, a, b});
    ASSERT_TRUE(launch.waitForFinished(scaledMs(20s)));
    ASSERT_TRUE(host->waitForLine(QStringLiteral("call"), mac_method::statusDrop));
    EXPECT_EQ(host->calls(mac_method::statusDrop)[0].value("arguments").toObject(),
              (QJsonObject{{"paths", QJsonArray{a, b}}, {"source", "service"}}));
    EXPECT_EQ(host->call(mac_method::isWindowVisible)->value("value"), QJsonValue(true));
}

TEST_F(SendWith, SendArgumentsAreMadeAbsoluteAndNoneIsRefused) {
    auto host = running({"--login"});
    ASSERT_TRUE(host->call(mac_method::takeHandedFiles));
    QDir().mkpath(home.filePath("elsewhere"));

    const auto [status, errors] = runIn(home.filePath("elsewhere"), {"--send", "a", "sub/b"});
    EXPECT_EQ(status, 0) << errors.toStdString();
    ASSERT_TRUE(host->waitForLine(QStringLiteral("call"), mac_method::statusDrop));
    EXPECT_EQ(
        host->calls(mac_method::statusDrop)[0].value("arguments").toObject(),
        (QJsonObject{{"paths", QJsonArray{home.filePath("elsewhere/a"), home.filePath("elsewhere/sub/b")}},
                     {"source", "service"}}));

    const auto [refused, message] = runIn(home.path(), {"--send"});
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(message, "zuvo did not get any files.\n");
    // A call answered after the refusal shows that the host heard nothing of it.
    ASSERT_TRUE(host->call(mac_method::isWindowVisible));
    EXPECT_EQ(host->calls(mac_method::statusDrop).size(), 1u);
}

TEST_F(SendWith, WithoutARunningHostTheStartKeepsTheFilesForTheApplication) {
    auto host = running({"--login", "--send", "x"});
    const auto taken = host->call(mac_method::takeHandedFiles);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->value("value"), QJsonArray{QDir::currentPath() + "/x"});
}

} // namespace
} // namespace zuvo::test
