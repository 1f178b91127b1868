import QtQuick
import QtQuick.Templates as T
import Zuvo.Widgets

// A modal sheet from the bottom edge: surface colour, rounded top corners, a drag handle.
T.Drawer {
    id: sheet
    readonly property real s: ZuvoScale.scale
    edge: Qt.BottomEdge
    modal: true
    width: parent ? parent.width : 360
    topPadding: 28 * s

    background: Item {
        Rectangle {
            anchors.fill: parent
            anchors.bottomMargin: -radius
            radius: ZuvoScale.theme.sheetRadius
            color: ZuvoPalette.surface
        }
        Rectangle {
            width: 32 * sheet.s
            height: 4 * sheet.s
            radius: height / 2
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.top: parent.top
            anchors.topMargin: 12 * sheet.s
            color: ZuvoPalette.border
        }
    }
    T.Overlay.modal: Rectangle { color: ZuvoPalette.withAlpha("black", 0.5) }
}
