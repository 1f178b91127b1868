import QtQuick
import Zuvo.Widgets

// How a pairing ended: the icon (72), 20 below it the title, 8 below that the body, centred.
Column {
    id: outcome
    // "success" (cyan), "warning" (amber) or "error" (red).
    property string kind: "success"
    property string icon
    property string title
    property string body

    ZuvoIcon {
        objectName: "outcomeIcon"
        anchors.horizontalCenter: parent.horizontalCenter
        name: outcome.icon
        size: 72
        color: outcome.kind === "success" ? ZuvoPalette.cyan : outcome.kind === "error" ? ZuvoPalette.error : ZuvoPalette.warning
    }
    Item { width: 1; height: 20 }
    ZuvoText {
        objectName: "outcomeTitle"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        role: "headlineSmall"
        wrapMode: Text.Wrap
        text: outcome.title
    }
    Item { width: 1; height: 8 }
    ZuvoText {
        objectName: "outcomeBody"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        color: ZuvoPalette.textMuted
        wrapMode: Text.Wrap
        text: outcome.body
    }
}
