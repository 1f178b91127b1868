// The login item: its folder, the bundle it names, the exact property list and autostart entry, and
// writing, repairing and removing the file.

#include "zuvo/ui/mac/launch_agent.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "zuvo/test/mac/mac_fixture.h"

namespace zuvo {

using namespace std::chrono_literals;

namespace {

using test::run;

// Compares what LaunchAgent produces with exact expected text, then works on real files, and last
// lets the desktop's own tools run an entry. The first tests need no disk: they check rendering,
// folder choice, bundle detection and argument quoting for fixed inputs. The later ones use a
// temporary home and follow enable(), repair() and disable() by reading the file back and
// comparing it with text(). The reading helper returns an empty array when a file cannot be
// opened, so a missing file fails a comparison with real text instead of stopping the test.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(LaunchAgent, PropertyListIsExactWithOnlyTheFiveXmlEscapes) {
    // With no third argument the agent takes the property list form, which is why file() below
    // ends in ".plist". The bundle name holds an ampersand, an apostrophe and angle brackets so
    // that one path exercises the escaping inside the document.
    const LaunchAgent agent("/agents", "/Applications/Tom & Jerry's <zuvo>.app");
    const QByteArray expected = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                "<plist version=\"1.0\">\n"
                                "<dict>\n"
                                "\t<key>Label</key>\n"
                                "\t<string>ex.zuvo.app</string>\n"
                                "\t<key>ProgramArguments</key>\n"
                                "\t<array>\n"
                                "\t\t<string>/usr/bin/open</string>\n"
                                "\t\t<string>-a</string>\n"
                                "\t\t<string>/Applications/Tom &amp; Jerry's &lt;zuvo&gt;.app</string>\n"
                                "\t\t<string>--args</string>\n"
                                "\t\t<string>--login</string>\n"
                                "\t</array>\n"
                                "\t<key>RunAtLoad</key>\n"
                                "\t<true/>\n"
                                "\t<key>LimitLoadToSessionType</key>\n"
                                "\t<string>Aqua</string>\n"
                                "\t<key>ProcessType</key>\n"
                                "\t<string>Interactive</string>\n"
                                "</dict>\n"
                                "</plist>\n";
    EXPECT_EQ(agent.plist().toUtf8(), expected);
    // The document type spans two literals above but is one line of output, so the 22 line breaks
    // include the one after the closing plist tag.
    EXPECT_EQ(agent.plist().count('\n'), 22);
    EXPECT_EQ(agent.file(), "/agents/ex.zuvo.app.plist");
    // The ampersand must not be escaped after the other characters, or "<" would end as
    // "&amp;lt;". Text that already looks like an entity gets no special treatment: "&amp;"
    // becomes "&amp;amp;". The apostrophe passes through unchanged.
    EXPECT_EQ(xml("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;");
}

TEST(LaunchAgent, FoldersFromTheEnvironment) {
    struct Case {
        EnvironmentMap environment;
        QString plistFolder;
        QString autostartFolder;
    };
    // The rows go down the order of precedence. An explicit agents folder is trimmed and serves
    // both forms; a blank one counts as unset and gives way to "LaunchAgents" under the state
    // folder. Once that is blank too, the forms part: the property list goes under HOME, while
    // autostart takes XDG_CONFIG_HOME, but not a relative one, which falls back to ".config" under
    // HOME. With no variables at all, "/tmp" stands in for HOME.
    const std::vector<Case> cases = {
        {{{"ZUVO_LAUNCH_AGENTS_DIR", " /agents "}, {"ZUVO_STATE_DIR", "/state"}, {"HOME", "/home/u"}},
         "/agents",
         "/agents"},
        {{{"ZUVO_LAUNCH_AGENTS_DIR", "  \t"}, {"ZUVO_STATE_DIR", "/state"}, {"HOME", "/home/u"}},
         "/state/LaunchAgents",
         "/state/LaunchAgents"},
        {{{"ZUVO_STATE_DIR", " "}, {"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}},
         "/home/u/Library/LaunchAgents",
         "/cfg/autostart"},
        {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "relative"}},
         "/home/u/Library/LaunchAgents",
         "/home/u/.config/autostart"},
        {{}, "/tmp/Library/LaunchAgents", "/tmp/.config/autostart"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LaunchAgent::directoryFor(c.environment), c.plistFolder) << c.plistFolder.toStdString();
        EXPECT_EQ(LaunchAgent::autostartDirectoryFor(c.environment), c.autostartFolder)
            << c.autostartFolder.toStdString();
    }
}

TEST(LaunchAgent, TheBundleOfTheRunningExecutableChoosesTheForm) {
    // A bundle is recognised when the executable sits in "Contents/MacOS" of a folder ending in
    // ".app". The second and third rows each break one half of that rule, and the last has no
    // folder to look at.
    const std::vector<std::pair<QString, std::optional<QString>>> cases = {
        {"/Applications/X.app/Contents/MacOS/x", "/Applications/X.app"},
        {"/Applications/X.app/Contents/Resources/x", std::nullopt},
        {"/Applications/X/Contents/MacOS/x", std::nullopt},
        {"/usr/local/bin/zuvo", std::nullopt},
        {"x", std::nullopt},
    };
    for (const auto& [exe, bundle] : cases)
        EXPECT_EQ(LaunchAgent::appPathFromExecutable(exe), bundle) << exe.toStdString();

    // Both programs get the same folder override, so the form and the file's extension depend on
    // the executable's path alone.
    const EnvironmentMap env = {{"ZUVO_LAUNCH_AGENTS_DIR", "/agents"}};
    const auto mac = LaunchAgent::forProgram("/Applications/X.app/Contents/MacOS/x", env);
    EXPECT_EQ(mac.form(), LaunchAgent::Form::propertyList);
    EXPECT_EQ(mac.appPath(), "/Applications/X.app");
    const auto desktop = LaunchAgent::forProgram("/opt/zuvo/bin/zuvo", env);
    EXPECT_EQ(desktop.form(), LaunchAgent::Form::autostart);
    EXPECT_EQ(desktop.file(), "/agents/ex.zuvo.app.desktop");
}

TEST(LaunchAgent, TheAutostartEntryIsFourLines) {
    // This path needs no quoting, so the Exec line shows it bare with "--login" after it.
    const LaunchAgent agent("/agents", "/opt/zuvo/bin/zuvo", LaunchAgent::Form::autostart);
    EXPECT_EQ(agent.desktopEntry(), "[Desktop Entry]\n"
                                    "Type=Application\n"
                                    "Name=zuvo\n"
                                    "Exec=/opt/zuvo/bin/zuvo --login\n");
}

TEST(LaunchAgent, ExecArgumentsAreQuotedOnlyWhenTheyNeedIt) {
    // The value is read through two layers, so the escapes are applied twice. In "/a\b" the one
    // backslash becomes two by the quoting rule and four by the doubling that follows. The escape
    // for a line break has a single backslash in the result, so it must not go through that
    // doubling; escaping line breaks first would produce two.
    const std::vector<std::pair<QString, QString>> cases = {
        {"/opt/zuvo/bin/zuvo", "/opt/zuvo/bin/zuvo"},
        {"/opt/my apps/zuvo", "\"/opt/my apps/zuvo\""},
        // Inside quotes '"', '`', '$' and '\\' get a backslash, and then every backslash doubles.
        {"/a\"b", "\"/a\\\\\"b\""},
        {"/a$HOME`x`", "\"/a\\\\$HOME\\\\`x\\\\`\""},
        {"/a\\b", "\"/a\\\\\\\\b\""},
        {"/it's (here) & ~there; *?#|<>", "\"/it's (here) & ~there; *?#|<>\""},
        // Line breaks and tabs become escapes so the entry stays one line.
        {"/a\nb", "\"/a\\nb\""},
        {"/a\tb", "\"/a\\tb\""},
        // '%' would start a field code: doubled, quoted or not.
        {"/100%/zuvo", "/100%%/zuvo"},
        {"/100% sure/%u", "\"/100%% sure/%%u\""},
    };
    for (const auto& [path, exec] : cases)
        EXPECT_EQ(desktopExecArgument(path), exec) << path.toStdString();
}

TEST(LaunchAgent, EnableDisableAndRepairTouchOnlyTheirFile) {
    test::TestHome home;
    for (const auto form : {LaunchAgent::Form::propertyList, LaunchAgent::Form::autostart}) {
        // Neither the folder nor its parents exist yet, so enable() has to create the whole chain.
        // Each form gets its own tree, so the second pass does not start from folders the first
        // one made.
        const QString dir = home.path() + (form == LaunchAgent::Form::autostart ? "/auto/a/b" : "/plist/a/b");
        LaunchAgent agent(dir, "/Applications/zuvo.app", form);
        // A missing file is never created by a repair; removing it does nothing.
        EXPECT_FALSE(run(agent.repair()));
        EXPECT_FALSE(QFile::exists(agent.file()));
        run(agent.disable());
        EXPECT_FALSE(agent.isEnabled());

        // Enabling twice shows that an existing file is no obstacle: the second call must leave
        // the same content and no temporary file beside it.
        run(agent.enable());
        run(agent.enable());
        EXPECT_TRUE(agent.isEnabled());
        EXPECT_EQ(readAll(agent.file()), agent.text().toUtf8());
        EXPECT_FALSE(QFile::exists(agent.file() + ".tmp"));
        // repair() answers whether it rewrote the file, so a file that already matches text()
        // gives false.
        EXPECT_FALSE(run(agent.repair()));

        // Spaces for tabs (the property list), or a program that has moved since: rewritten.
        QString spaced = agent.text();
        // Each form is made stale in its own way: the autostart entry has no tabs to replace, so
        // there the program path is changed instead.
        if (form == LaunchAgent::Form::propertyList)
            spaced.replace('\t', "    ");
        else
            spaced.replace("/Applications/zuvo.app", "/Applications/Old/zuvo.app");
        // Guards the test itself: had the replacement found nothing, the file would still match
        // and repair() would rightly return false below.
        ASSERT_NE(spaced, agent.text());
        {
            // The inner scope closes the file, which flushes the stale text to disk before
            // repair() reads it.
            QFile f(agent.file());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(spaced.toUtf8());
        }
        EXPECT_TRUE(run(agent.repair()));
        EXPECT_EQ(readAll(agent.file()), agent.text().toUtf8());

        run(agent.disable());
        EXPECT_FALSE(agent.isEnabled());
    }
    // A folder that cannot be made fails the caller.
    test::writeFile(home.path() + "/plain");
    // "plain" is a regular file, so no folder can be made beneath it, whatever the permissions of
    // the user running the test.
    LaunchAgent blocked(home.path() + "/plain/agents", "/Applications/zuvo.app");
    EXPECT_THROW(run(blocked.enable()), FileSystemError);
}

// The desktop's own tools read the entry as meant: it validates, and launching it runs exactly the
// program, whatever its path holds, with the one argument "--login".
TEST(LaunchAgent, TheDesktopRunsTheAutostartEntryAsWritten) {
    // findExecutable() gives an empty string for a tool it cannot find, and the test is then
    // skipped, since it has nothing to say without both.
    const QString validate = QStandardPaths::findExecutable("desktop-file-validate");
    const QString gio = QStandardPaths::findExecutable("gio");
    if (validate.isEmpty() || gio.isEmpty()) GTEST_SKIP() << "no desktop-file-validate or gio";
    test::TestHome home;
    // ('%' is left out: GLib looks the program up before it undoes the doubled '%%'.)
    const QString folder = home.path() + "/my apps & \"q\" \\ $HOME 'it' (1)";
    // The folder name combines spaces, an ampersand, double quotes, a backslash, a dollar sign,
    // apostrophes and parentheses, so a mistake in either escaping layer would change the path
    // that gets launched.
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString program = folder + "/zuvo";
    const QString record = home.path() + "/arguments";
    {
        QFile script(program);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + QFile::encodeName(record) + "\n");
    }
    // A newly created file is not executable. setPermissions() replaces the whole set, so reading
    // has to be listed too; the shell needs it to load the script.
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    LaunchAgent agent(home.path() + "/autostart", program, LaunchAgent::Form::autostart);
    run(agent.enable());

    QProcess check;
    check.start(validate, {agent.file()});
    ASSERT_TRUE(check.waitForFinished(test::scaledMs(20s)));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();

    QProcess launch;
    launch.start(gio, {"launch", agent.file()});
    ASSERT_TRUE(launch.waitForFinished(test::scaledMs(20s)));
    ASSERT_EQ(launch.exitCode(), 0) << launch.readAllStandardError().toStdString();
    // The launcher can exit before the program has written its record. Waiting for the final
    // "--login" line also keeps a half-written record from being compared.
    ASSERT_TRUE(test::waitUntil([&] { return readAll(record).endsWith("--login\n"); }));
    EXPECT_EQ(QString::fromUtf8(readAll(record)), program + "\n--login\n");
}

} // namespace
} // namespace zuvo
