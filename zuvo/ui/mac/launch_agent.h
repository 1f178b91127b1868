#pragma once

// Starting the application at login: one small file in a folder that the session manager reads when
// the user logs in. A Mac bundle is started through a per-user launch agent (a property list run by
// the system's service manager); a program run from a plain folder on a freedesktop desktop gets an
// autostart entry instead. Both start the program with "--login", which keeps its window hidden.
// "On" means the file exists; nothing is loaded or unloaded before the next login.

#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "zuvo/app/environment.h"

namespace zuvo {

class LaunchAgent {
public:
    enum class Form {
        // <label>.plist in the launch-agents folder, opening the bundle with "--args --login".
        propertyList,
        // <label>.desktop in the autostart folder, running the executable with "--login".
        autostart,
    };

    // The service label and file stem: the application's bundle identifier.
    static constexpr const char* kLabel = "ex.zuvo.app";
    // Overrides the folder of either form.
    static constexpr const char* kDirectoryVariable = "ZUVO_LAUNCH_AGENTS_DIR";

    // `appPath` is the bundle (property list) or the executable (autostart entry).
    LaunchAgent(QString directory, QString appPath, Form form = Form::propertyList,
                QString label = QString::fromLatin1(kLabel));

    // The launch-agents folder: ZUVO_LAUNCH_AGENTS_DIR, else "LaunchAgents" in ZUVO_STATE_DIR, else
    // "Library/LaunchAgents" in HOME (in "/tmp" without HOME). Blank values count as unset.
    static QString directoryFor(const EnvironmentMap& environment);
    // The autostart folder: the two overrides of `directoryFor` (ZUVO_LAUNCH_AGENTS_DIR, else
    // "LaunchAgents" in ZUVO_STATE_DIR), else
    // "autostart" in XDG_CONFIG_HOME when it is absolute, else ".config/autostart" in HOME (in "/tmp"
    // without HOME). Blank values count as unset.
    static QString autostartDirectoryFor(const EnvironmentMap& environment);
    // The bundle of an executable in "<bundle>.app/Contents/MacOS/", else none.
    static std::optional<QString> appPathFromExecutable(const QString& executable);
    // The agent for the running program: the property list when it runs from a bundle, else the
    // autostart entry for its executable.
    static LaunchAgent forProgram(const QString& executable, const EnvironmentMap& environment);

    Form form() const { return m_form; }
    const QString& directory() const { return m_directory; }
    const QString& appPath() const { return m_appPath; }
    const QString& label() const { return m_label; }
    // The file's path.
    QString file() const;
    // The file's exact text for this form.
    QString text() const;
    // The property list: 22 lines, tab-indented, each ended by a line feed.
    QString plist() const;
    // The autostart entry.
    QString desktopEntry() const;

    // Whether the file exists.
    bool isEnabled() const;
    // Creates the folder, writes "<file>.tmp" and renames it over the file. Throws FileSystemError; a
    // failed rename leaves the temporary file behind.
    QCoro::Task<void> enable();
    // Removes the file when there is one. Throws FileSystemError.
    QCoro::Task<void> disable();
    // Rewrites an existing file whose text differs (for example after the program moved); true when
    // it did. A missing file is never created. Throws FileSystemError.
    QCoro::Task<bool> repair();

private:
    QString m_directory;
    QString m_appPath;
    Form m_form;
    QString m_label;
};

// Escapes "&", "<", ">" and the double quote for XML text, in that order; nothing else changes.
QString xml(const QString& text);

// One argument of a desktop entry's command line (the autostart entry's and the "Send with" entry's),
// written so that the desktop runs it as exactly that one argument whatever characters it holds: in
// double quotes only when it holds a blank or a character the command line treats specially, with the
// entry's value escapes, and '%' doubled.
QString desktopExecArgument(const QString& argument);

} // namespace zuvo
