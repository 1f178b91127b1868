#include "host/send_entry.h"

#include <QStringList>

#include "zuvo/ui/mac/launch_agent.h"

namespace zuvo::host {

namespace {

QString lines(const QStringList& list) {
    return list.join(u'\n') + u'\n';
}

// The command of every entry: the program and the selection as separate arguments.
QString sendCommand(const QString& program) {
    return desktopExecArgument(program) + QStringLiteral(" --send %F");
}

} // namespace

QString launcherEntry(const QString& program) {
    // No file types: opening a file never starts zuvo. "Send with zuvo" is the way to hand it files.
    return lines({
        QStringLiteral("[Desktop Entry]"),
        QStringLiteral("Type=Application"),
        QStringLiteral("Name=zuvo"),
        QStringLiteral("GenericName=File Transfer"),
        QStringLiteral("Comment=Send files and folders between your own devices"),
        QStringLiteral("Exec=") + desktopExecArgument(program),
        QStringLiteral("Icon=") + QString::fromLatin1(kIconName),
        QStringLiteral("Terminal=false"),
        QStringLiteral("Categories=Network;FileTransfer;"),
        QStringLiteral("Keywords=send;share;transfer;files;phone;TV;"),
    });
}

QString iconPath(int side) {
    return QStringLiteral("icons/hicolor/%1x%1/apps/").arg(side) + QString::fromLatin1(kIconName) +
           QStringLiteral(".png");
}

QString sendWithEntry(const QString& program) {
    return lines({
        QStringLiteral("[Desktop Entry]"),
        QStringLiteral("Type=Application"),
        QStringLiteral("Name=Send with zuvo"),
        QStringLiteral("Exec=") + sendCommand(program),
        QStringLiteral("NoDisplay=true"),
    });
}

std::vector<SendToFile> sendToFiles(const QString& program) {
    const QString name = QString::fromLatin1(kSendEntryName);
    const QString exec = QStringLiteral("Exec=") + sendCommand(program);
    return {
        {QStringLiteral("applications/") + name, sendWithEntry(program)},
        // Dolphin reads service menus from kio/servicemenus only: their types choose where the action
        // is offered (every file and every folder), never what opens a file.
        {QStringLiteral("kio/servicemenus/") + name,
         lines({QStringLiteral("[Desktop Entry]"), QStringLiteral("Type=Application"),
                QStringLiteral("Name=Send with zuvo"), exec,
                QStringLiteral("MimeType=application/octet-stream;inode/directory;"),
                QStringLiteral("X-KDE-ServiceTypes=KonqPopupMenu/Plugin"),
                QStringLiteral("Actions=sendWithZuvo;"), QString(),
                QStringLiteral("[Desktop Action sendWithZuvo]"), QStringLiteral("Name=Send with zuvo"),
                QStringLiteral("Icon=document-send"), exec}),
         true},
        // Thunar's "Send To" submenu lists the entries of Thunar/sendto by their names.
        {QStringLiteral("Thunar/sendto/") + name,
         lines({QStringLiteral("[Desktop Entry]"), QStringLiteral("Type=Application"),
                QStringLiteral("Version=1.0"), QStringLiteral("Name=zuvo"),
                QStringLiteral("Icon=document-send"), exec})},
        {QStringLiteral("nemo/actions/ex.zuvo.app.send.nemo_action"),
         lines({QStringLiteral("[Nemo Action]"), QStringLiteral("Name=Send with zuvo"),
                QStringLiteral("Comment=Send the selected files and folders with zuvo"), exec,
                QStringLiteral("Icon-Name=document-send"), QStringLiteral("Selection=notnone"),
                QStringLiteral("Extensions=any;"), QStringLiteral("Quote=double")})},
    };
}

} // namespace zuvo::host
