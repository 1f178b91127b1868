// The desktop's "Send with zuvo" entry and "zuvo --send": the entry as built, what the desktop's tools
// make of it, and files handed to a running host or to a host that starts with them.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "host/send_entry.h"
#include "host/test/host_process.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {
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
    EXPECT_EQ(host::sendWithEntry("/opt/my apps/zuvo"), "[Desktop Entry]\n"
                                                        "Type=Application\n"
                                                        "Name=Send with zuvo\n"
                                                        "Exec=\"/opt/my apps/zuvo\" --send %F\n"
                                                        "NoDisplay=true\n");
    const QString validate = QStandardPaths::findExecutable("desktop-file-validate");
    if (validate.isEmpty()) GTEST_SKIP() << "no desktop-file-validate";
    QProcess check;
    check.start(validate, {ZUVO_SEND_ENTRY});
    ASSERT_TRUE(check.waitForFinished(20000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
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
        if (!p.waitForFinished(30000)) return {-1, {}};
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
        ASSERT_TRUE(open.waitForFinished(20000));
    }
    // The launcher proves the entry runs at all, and that it would have left its mark by now.
    QProcess launch;
    launch.setProcessEnvironment(environment);
    launch.start(gio, {"launch", home.filePath("share/applications/") + host::kSendEntryName, "/x"});
    ASSERT_TRUE(launch.waitForFinished(20000));
    // The shell creates the record before it writes the line: wait for the line itself.
    ASSERT_TRUE(waitUntil([&] { return readAll(record).contains("--send /x\n"); }));
    EXPECT_EQ(readAll(record), "--send /x\n");
}

TEST_F(SendWith, TheDesktopHandsTwoFilesToTheRunningHost) {
    const QString gio = QStandardPaths::findExecutable("gio");
    if (gio.isEmpty()) GTEST_SKIP() << "no gio";
    const QString entry = install(ZUVO_HOST_TEST_PROGRAM);
    auto host = running({"--login"});
    ASSERT_TRUE(host->call("takeHandedFiles"));
    const QString a = home.filePath("a b.txt"), b = home.filePath("c.png");
    writeFile(a, "a");
    writeFile(b, "b");
    QProcess launch;
    launch.setProcessEnvironment(environment);
    launch.start(gio, {"launch", entry, a, b});
    ASSERT_TRUE(launch.waitForFinished(20000));
    ASSERT_TRUE(host->waitForLine(QStringLiteral("call"), QStringLiteral("statusDrop")));
    EXPECT_EQ(host->calls("statusDrop")[0].value("arguments").toObject(),
              (QJsonObject{{"paths", QJsonArray{a, b}}, {"source", "service"}}));
    EXPECT_EQ(host->call("isWindowVisible")->value("value"), QJsonValue(true));
}

TEST_F(SendWith, SendArgumentsAreMadeAbsoluteAndNoneIsRefused) {
    auto host = running({"--login"});
    ASSERT_TRUE(host->call("takeHandedFiles"));
    QDir().mkpath(home.filePath("elsewhere"));

    const auto [status, errors] = runIn(home.filePath("elsewhere"), {"--send", "a", "sub/b"});
    EXPECT_EQ(status, 0) << errors.toStdString();
    ASSERT_TRUE(host->waitForLine(QStringLiteral("call"), QStringLiteral("statusDrop")));
    EXPECT_EQ(
        host->calls("statusDrop")[0].value("arguments").toObject(),
        (QJsonObject{{"paths", QJsonArray{home.filePath("elsewhere/a"), home.filePath("elsewhere/sub/b")}},
                     {"source", "service"}}));

    const auto [refused, message] = runIn(home.path(), {"--send"});
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(message, "zuvo did not get any files.\n");
    // A call answered after the refusal shows that the host heard nothing of it.
    ASSERT_TRUE(host->call("isWindowVisible"));
    EXPECT_EQ(host->calls("statusDrop").size(), 1u);
}

TEST_F(SendWith, WithoutARunningHostTheStartKeepsTheFilesForTheApplication) {
    auto host = running({"--login", "--send", "x"});
    const auto taken = host->call("takeHandedFiles");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->value("value"), QJsonArray{QDir::currentPath() + "/x"});
}

} // namespace
} // namespace zuvo::test
