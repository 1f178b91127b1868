#include "host/send_entry.h"

#include <QStringList>

#include "zuvo/ui/mac/launch_agent.h"

namespace zuvo::host {

QString sendWithEntry(const QString& program) {
    const QStringList lines = {
        QStringLiteral("[Desktop Entry]"),
        QStringLiteral("Type=Application"),
        QStringLiteral("Name=Send with zuvo"),
        QStringLiteral("Exec=") + desktopExecArgument(program) + QStringLiteral(" --send %F"),
        QStringLiteral("NoDisplay=true"),
    };
    return lines.join(u'\n') + u'\n';
}

} // namespace zuvo::host
