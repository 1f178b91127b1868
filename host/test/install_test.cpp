// `cmake --install` of the build as a person runs it, into a prefix of its own or staged under DESTDIR:
// the launcher that lists zuvo among the applications, its icon, the program started through the
// launcher's command under a private X server, and `uninstall`, after which nothing of it is left.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUuid>

#include <gtest/gtest.h>

#include "host/send_entry.h"
#include "host/test/host_process.h"
#include "zuvo/ui/mac/launch_agent.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {
namespace {

using namespace std::chrono_literals;

QString readText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Every file or link under `folder`, as paths.
QStringList filesUnder(const QString& folder) {
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

// Runs a program to its end with `environment`; its exit code (-1 when it did not end), and what it
// said on both channels.
std::pair<int, QString> runToEnd(const QString& program, const QStringList& arguments,
                                 const QProcessEnvironment& environment) {
    QProcess p;
    p.setProcessEnvironment(environment);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForFinished(scaledMs(120s))) {
        p.kill();
        p.waitForFinished();
        return {-1, QString::fromUtf8(p.readAll())};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

struct Install : HostProcessFixture {
    // Installs the build under `prefix` (staged under `destdir` when given), checks what it put there,
    // starts the program through the launcher and uninstalls it.
    void installStartAndRemove(const QString& prefix, const QString& destdir) {
        auto env = QProcessEnvironment::systemEnvironment();
        if (!destdir.isEmpty()) env.insert("DESTDIR", destdir);
        const auto [installed, installSaid] =
            runToEnd(ZUVO_CMAKE, {"--install", ZUVO_BUILD_DIR, "--prefix", prefix}, env);
        ASSERT_EQ(installed, 0) << installSaid.toStdString();
        // Where the files are now: under DESTDIR when staged.
        const QString root = destdir + prefix;

        // The manifest names every file in one form, under the prefix, as the installed system sees it.
        const QStringList listed =
            readText(QString(ZUVO_BUILD_DIR) + "/install_manifest.txt").split(u'\n', Qt::SkipEmptyParts);
        QStringList expected{prefix + "/bin/zuvo", prefix + "/share/applications/" + host::kLauncherName,
                             prefix + "/share/applications/" + host::kSendEntryName};
        for (const int side : host::kIconSizes)
            expected << prefix + "/share/" + host::iconPath(side);
        for (const QString& file : expected)
            EXPECT_TRUE(listed.contains(file)) << file.toStdString() << " not in the manifest";
        for (const QString& line : listed) {
            EXPECT_TRUE(line.startsWith(prefix + "/")) << line.toStdString();
            EXPECT_TRUE(QFile::exists(destdir + line)) << line.toStdString();
        }
        // Everything the install put there is in the manifest, so that the uninstall can remove it.
        for (const QString& file : filesUnder(destdir.isEmpty() ? prefix : destdir))
            EXPECT_TRUE(listed.contains(file.mid(destdir.size()))) << file.toStdString() << " not listed";

        // The launcher: shown in menus, named, described, with its icon and categories, starting the
        // installed program.
        const QString launcher = root + "/share/applications/" + host::kLauncherName;
        const QStringList lines = readText(launcher).split(u'\n', Qt::SkipEmptyParts);
        const QString exec = "Exec=" + desktopExecArgument(prefix + "/bin/zuvo");
        for (const QString& line : {QString("Name=zuvo"), exec, QString("Icon=") + host::kIconName,
                                    QString("Categories=Network;FileTransfer;")})
            EXPECT_TRUE(lines.contains(line)) << line.toStdString() << " missing from\n"
                                              << lines.join("\n").toStdString();
        EXPECT_TRUE(lines.filter(QRegularExpression("^Comment=.+")).size() == 1);
        EXPECT_TRUE(lines.filter("NoDisplay").isEmpty());
        EXPECT_TRUE(lines.filter("MimeType").isEmpty()) << "the launcher must open no file type";
        const QString validate = QStandardPaths::findExecutable("desktop-file-validate");
        if (validate.isEmpty()) {
            ADD_FAILURE() << "no desktop-file-validate (scripts/setup installs desktop-file-utils)";
        } else {
            const auto [valid, validateSaid] = runToEnd(validate, {launcher}, env);
            EXPECT_EQ(valid, 0) << validateSaid.toStdString();
            EXPECT_TRUE(validateSaid.trimmed().isEmpty()) << validateSaid.toStdString();
        }
        for (const int side : host::kIconSizes) {
            const QImage icon(root + "/share/" + host::iconPath(side));
            EXPECT_EQ(icon.size(), QSize(side, side)) << side;
        }

        // The launcher's command starts zuvo, which shows its window. Staged, the command's program is
        // where the staged copy lies.
        const QString command = exec.mid(5);
        ASSERT_FALSE(command.contains(' ')) << "a prefix without blanks needs no quotes";
        auto host = std::make_unique<HostProcess>(environment, QStringList(), destdir + command);
        const QString pid = QString::number(host->process().processId());
        QString window;
        EXPECT_TRUE(waitUntil(
            [&] {
                return !(window = visibleWindows({"--pid", pid, "--name", "^zuvo$"}, environment).value(0))
                            .isEmpty();
            },
            60s))
            << host->standardError().toStdString();
        host->process().kill();
        host->waitForExit();

        // The uninstall removes every file of it.
        const auto [removed, removeSaid] =
            runToEnd(ZUVO_CMAKE, {"--build", ZUVO_BUILD_DIR, "--target", "uninstall"}, env);
        ASSERT_EQ(removed, 0) << removeSaid.toStdString();
        EXPECT_EQ(filesUnder(destdir.isEmpty() ? prefix : destdir), QStringList());
    }
};

TEST_F(Install, IntoAPrefixAndStagedUnderDestdir) {
    if (QStandardPaths::findExecutable("xdotool").isEmpty()) GTEST_SKIP() << "no xdotool";
    environment.insert("ZUVO_RELAY", "ws://127.0.0.1:9");
    {
        SCOPED_TRACE("prefix");
        installStartAndRemove(home.filePath("prefix"), QString());
    }
    {
        SCOPED_TRACE("DESTDIR");
        // The prefix the package will live in, which does not exist on this machine.
        const QString prefix = "/opt/zuvo-" + QUuid::createUuid().toString(QUuid::Id128);
        installStartAndRemove(prefix, home.filePath("stage"));
        EXPECT_FALSE(QFile::exists(prefix));
    }
}

} // namespace
} // namespace zuvo::test
