#pragma once

// The desktop's entries for zuvo: the launcher among the applications, and "Send with zuvo": the desktop
// entry that runs the program with "--send" and the chosen files, and the file managers' own "send to"
// hooks that offer it on files and folders.
//
// The application entry lists no file types: a listed type would make it a candidate default opener,
// and where no default is set (folders, unknown types) the opener would run it and send a received
// item straight back. It is hidden from menus; `gio launch` starts it by its name. The context menus
// come from the file managers' extension points for such actions (a Dolphin service menu, a Thunar
// "Send To" entry, a Nemo action), which never take part in choosing what opens a file.

#include <QString>
#include <vector>

namespace zuvo::host {

// The launcher: the entry that lists zuvo among the desktop's applications and starts it, and the name
// of its icon in the hicolor theme.
inline constexpr const char* kLauncherName = "ex.zuvo.app.desktop";
inline constexpr const char* kIconName = "ex.zuvo.app";
// The icon's sizes, those that menus, launchers and docks ask the theme for.
inline constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// The launcher's exact text for `program` (an absolute path), each line ended by a line feed.
QString launcherEntry(const QString& program);
// Where the icon of `side` pixels goes under a data folder ("share").
QString iconPath(int side);

// The entry's file name, installed in the applications folder of the data folders.
inline constexpr const char* kSendEntryName = "ex.zuvo.app.send.desktop";

// The entry's exact text for `program` (an absolute path), each line ended by a line feed.
QString sendWithEntry(const QString& program);

// One file of the "send with" set: where it goes under a data folder ("share"), its text, and whether
// it is installed executable (a Dolphin service menu outside the system's data folders must be).
struct SendToFile {
    QString path;
    QString text;
    bool executable = false;
};

// The application entry and the file managers' hooks for `program`, each running it with "--send"
// and the selected files and folders.
std::vector<SendToFile> sendToFiles(const QString& program);

} // namespace zuvo::host
