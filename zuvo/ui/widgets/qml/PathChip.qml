import QtQuick
import Zuvo.Widgets

// How a transfer travels: "Via relay", or "Direct" for a local-network or peer-to-peer link.
Rectangle {
    id: chip
    property string path: "relay"
    readonly property bool direct: path === "lan" || path === "p2p"
    readonly property real s: ZuvoScale.scale

    implicitWidth: word.implicitWidth + 16 * s
    implicitHeight: word.implicitHeight + 4 * s
    radius: height / 2
    color: "transparent"
    border.width: 1
    border.color: direct ? ZuvoPalette.withAlpha(ZuvoPalette.cyan, 0.6) : ZuvoPalette.border

    ZuvoText {
        id: word
        objectName: "pathChipText"
        anchors.centerIn: parent
        role: "bodySmall"
        weightOverride: 500
        text: chip.direct ? "Direct" : "Via relay"
        color: chip.direct ? ZuvoPalette.cyan : ZuvoPalette.textMuted
    }
}
