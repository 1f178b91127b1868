/*
 * Works out the login file's path and text from the environment and the executable's location,
 * then compares, writes or removes that file. forProgram picks the form and folder together, and
 * text() renders the chosen form. Both enable and repair take their bytes from text(), so what
 * repair compares is what enable writes. The object remembers nothing about the file: isEnabled,
 * disable and repair look at the disk on each call. Failures are thrown with the path concerned.
 */
#include "zuvo/ui/mac/launch_agent.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "zuvo/app/storage.h"
#include "zuvo_core/src/errors.h"

namespace zuvo {

namespace {

// A missing variable and one holding only blanks both come back empty, which the callers treat as
// unset.
QString trimmedValue(const EnvironmentMap& environment, const char* name) {
    const auto it = environment.find(QString::fromLatin1(name));
    return it == environment.end() ? QString() : it->second.trimmed();
}

QString homeOf(const EnvironmentMap& environment) {
    const auto it = environment.find(QStringLiteral("HOME"));
    return it == environment.end() ? QStringLiteral("/tmp") : it->second;
}

// A folder that already ends in a slash gets no second one: "/a/" and "/a" both join with "b" to
// "/a/b".
QString join(const QString& folder, const QString& name) {
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

// Whole-file read; none when the file is missing.
std::optional<QByteArray> readFile(const QString& path) {
    QFile file(path);
    if (!file.exists()) return std::nullopt;
    // A file that exists but cannot be opened is an error, not "none", so repair does not take it
    // for a login item that is switched off.
    if (!file.open(QIODevice::ReadOnly)) throwFileError(QStringLiteral("cannot read"), path, EACCES);
    return file.readAll();
}

} // namespace

QString xml(const QString& text) {
    QString escaped = text;
    // The ampersand has to go first. Later it would also hit the entities just written, and "<"
    // would end up as "&amp;lt;".
    escaped.replace(u'&', QStringLiteral("&amp;"));
    escaped.replace(u'<', QStringLiteral("&lt;"));
    escaped.replace(u'>', QStringLiteral("&gt;"));
    escaped.replace(u'"', QStringLiteral("&quot;"));
    return escaped;
}

QString desktopExecArgument(const QString& argument) {
    // A path holding a blank or a character the command line treats specially goes in double quotes,
    // and inside them '"', '`', '$' and '\' each get a backslash. Then the entry's own value escapes
    // apply to the whole value: a backslash doubles, and line breaks and tabs become escapes so the
    // entry stays one line. Last, '%' doubles, since a single one starts a field code.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString quoted;
    const bool needsQuotes =
        std::any_of(argument.begin(), argument.end(), [](QChar c) { return reserved.contains(c); });
    if (needsQuotes) {
        quoted += u'"';
        for (const QChar c : argument) {
            if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
            quoted += c;
        }
        quoted += u'"';
    } else {
        quoted = argument;
    }
    // This pass runs over the quoted text, so the backslashes added above are doubled too:
    // /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b", and a backslash in the path ends up as
    // four. A percent sign alone asks for no quotes: /opt/50% becomes /opt/50%%.
    QString value;
    for (const QChar c : quoted) {
        if (c == u'\\')
            value += QStringLiteral("\\\\");
        else if (c == u'\n')
            value += QStringLiteral("\\n");
        else if (c == u'\r')
            value += QStringLiteral("\\r");
        else if (c == u'\t')
            value += QStringLiteral("\\t");
        else if (c == u'%')
            value += QStringLiteral("%%");
        else
            value += c;
    }
    return value;
}

LaunchAgent::LaunchAgent(QString directory, QString appPath, Form form, QString label)
    : m_directory(std::move(directory)), m_appPath(std::move(appPath)), m_form(form),
      m_label(std::move(label)) {}

namespace {

// The two overrides both forms share: the folder variable, else "LaunchAgents" in the state folder.
std::optional<QString> overriddenDirectory(const EnvironmentMap& environment) {
    // Both overrides return before the form's own folder is considered, so with either one set a
    // property list and an autostart entry go to the same folder.
    if (const QString dir = trimmedValue(environment, LaunchAgent::kDirectoryVariable); !dir.isEmpty())
        return dir;
    if (const QString state = trimmedValue(environment, LaunchOverrides::kStateDir); !state.isEmpty())
        return join(state, QStringLiteral("LaunchAgents"));
    return std::nullopt;
}

} // namespace

QString LaunchAgent::directoryFor(const EnvironmentMap& environment) {
    if (auto dir = overriddenDirectory(environment)) return *dir;
    return join(homeOf(environment), QStringLiteral("Library/LaunchAgents"));
}

QString LaunchAgent::autostartDirectoryFor(const EnvironmentMap& environment) {
    if (auto dir = overriddenDirectory(environment)) return *dir;
    // An unset or blank variable arrives here empty and fails the same slash test as a relative
    // path, so one check covers all three.
    if (const QString config = trimmedValue(environment, "XDG_CONFIG_HOME"); config.startsWith(u'/'))
        return join(config, QStringLiteral("autostart"));
    return join(homeOf(environment), QStringLiteral(".config/autostart"));
}

std::optional<QString> LaunchAgent::appPathFromExecutable(const QString& executable) {
    // The path is taken apart as text from its end: /Applications/A.app/Contents/MacOS/a has the
    // parent "MacOS", the grandparent "Contents" and the bundle /Applications/A.app. All three
    // names must match, so a program merely lying in some folder called MacOS is not taken for a
    // bundle.
    const QFileInfo exe(executable);
    const QFileInfo parent(exe.path());
    const QFileInfo grandparent(parent.path());
    const QString bundle = grandparent.path();
    if (parent.fileName() == QLatin1String("MacOS") && grandparent.fileName() == QLatin1String("Contents") &&
        bundle.endsWith(QLatin1String(".app")))
        return bundle;
    return std::nullopt;
}

LaunchAgent LaunchAgent::forProgram(const QString& executable, const EnvironmentMap& environment) {
    // The bundle is stored rather than the executable inside it, because the property list hands
    // this path to "open -a", which expects an application.
    if (const auto bundle = appPathFromExecutable(executable))
        return LaunchAgent(directoryFor(environment), *bundle, Form::propertyList);
    return LaunchAgent(autostartDirectoryFor(environment), executable, Form::autostart);
}

QString LaunchAgent::file() const {
    return join(m_directory, m_label + (m_form == Form::propertyList ? QStringLiteral(".plist")
                                                                     : QStringLiteral(".desktop")));
}

QString LaunchAgent::text() const {
    return m_form == Form::propertyList ? plist() : desktopEntry();
}

QString LaunchAgent::plist() const {
    const auto string = [](const QString& value) {
        return QStringLiteral("<string>") + xml(value) + QStringLiteral("</string>");
    };
    // Each argument is its own string element and no shell reads them, so a path with blanks needs
    // XML escaping but no quotes. "open" passes what follows "--args" to the application, so
    // "--login" must stay last. RunAtLoad starts the job as soon as the agent is loaded at login,
    // and the Aqua session type keeps it to graphical logins.
    const QStringList lines = {
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"),
        QStringLiteral("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"),
        QStringLiteral("<plist version=\"1.0\">"),
        QStringLiteral("<dict>"),
        QStringLiteral("\t<key>Label</key>"),
        u'\t' + string(m_label),
        QStringLiteral("\t<key>ProgramArguments</key>"),
        QStringLiteral("\t<array>"),
        QStringLiteral("\t\t") + string(QStringLiteral("/usr/bin/open")),
        QStringLiteral("\t\t") + string(QStringLiteral("-a")),
        QStringLiteral("\t\t") + string(m_appPath),
        QStringLiteral("\t\t") + string(QStringLiteral("--args")),
        QStringLiteral("\t\t") + string(QStringLiteral("--login")),
        QStringLiteral("\t</array>"),
        QStringLiteral("\t<key>RunAtLoad</key>"),
        QStringLiteral("\t<true/>"),
        QStringLiteral("\t<key>LimitLoadToSessionType</key>"),
        QStringLiteral("\t<string>Aqua</string>"),
        QStringLiteral("\t<key>ProcessType</key>"),
        QStringLiteral("\t<string>Interactive</string>"),
        QStringLiteral("</dict>"),
        QStringLiteral("</plist>"),
    };
    // join puts line feeds only between lines, so the last line gets its own. Since repair
    // compares bytes, changing any line here makes it rewrite files that are already installed.
    return lines.join(u'\n') + u'\n';
}

QString LaunchAgent::desktopEntry() const {
    // "--login" is added after the path has been escaped. Inside the call it would be quoted
    // together with the path and become part of the program's name.
    const QStringList lines = {
        QStringLiteral("[Desktop Entry]"),
        QStringLiteral("Type=Application"),
        QStringLiteral("Name=zuvo"),
        QStringLiteral("Exec=") + desktopExecArgument(m_appPath) + QStringLiteral(" --login"),
    };
    return lines.join(u'\n') + u'\n';
}

bool LaunchAgent::isEnabled() const {
    return QFileInfo::exists(file());
}

QCoro::Task<void> LaunchAgent::enable() {
    makeFolders(m_directory);
    const QString target = file();
    const QString temporary = target + QStringLiteral(".tmp");
    {
        // The enclosing scope closes the file before it is renamed.
        QFile out(temporary);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throwFileError(QStringLiteral("cannot write"), temporary, EACCES);
        const QByteArray bytes = text().toUtf8();
        // A short write or a failed flush throws before the rename, so a login file already in
        // place keeps its old content.
        if (out.write(bytes) != bytes.size() || !out.flush())
            throwFileError(QStringLiteral("cannot write"), temporary, EIO);
    }
    // POSIX rename replaces an existing target in one step, where QFile::rename would refuse to
    // overwrite it. The temporary file lies in the same folder, so a reader finds either the old
    // text or the new one, not half a file.
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) != 0)
        throwFileError(QStringLiteral("cannot rename"), temporary, errno);
    // Nothing above suspends; this statement is what makes the function a coroutine, so a failure
    // reaches the caller through the task.
    co_return;
}

QCoro::Task<void> LaunchAgent::disable() {
    const QString target = file();
    // exists() follows symbolic links and is false for a dangling one, so the link is tested
    // separately and still removed. With nothing there, switching off is already done.
    if (!QFileInfo::exists(target) && !QFileInfo(target).isSymLink()) co_return;
    if (std::remove(QFile::encodeName(target).constData()) != 0)
        throwFileError(QStringLiteral("cannot remove"), target, errno);
}

QCoro::Task<bool> LaunchAgent::repair() {
    const auto current = readFile(file());
    if (!current || *current == text().toUtf8()) co_return false;
    auto enabling = enable();
    co_await std::move(enabling);
    co_return true;
}

} // namespace zuvo
