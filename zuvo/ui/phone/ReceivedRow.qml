import QtQuick
import Zuvo.Widgets

// One received file or folder: its icon, its label, "From <sender>, <size>, <when>" and, when the item
// records how it came, the path chip.
Item {
    id: row
    property var item: ({})
    signal tapped()
    signal held()
    implicitHeight: Math.max(icon.height, texts.implicitHeight) + 24

    ZuvoIcon {
        id: icon
        objectName: "receivedRowIcon"
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        name: row.item.icon || "insert_drive_file"
        color: ZuvoPalette.indigo
    }
    Column {
        id: texts
        anchors.left: icon.right
        anchors.leftMargin: 14
        anchors.right: chip.visible ? chip.left : parent.right
        anchors.rightMargin: chip.visible ? 8 : 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        ZuvoText {
            objectName: "receivedRowLabel"
            width: parent.width
            role: "bodyLarge"
            color: ZuvoPalette.text
            text: row.item.label || ""
            maximumLineCount: 1
            elide: Text.ElideRight
        }
        ZuvoText {
            objectName: "receivedRowLine"
            width: parent.width
            role: "bodySmall"
            color: ZuvoPalette.textMuted
            text: row.item.line || ""
            maximumLineCount: 1
            elide: Text.ElideRight
        }
    }
    PathChip {
        id: chip
        objectName: "receivedRowPath"
        visible: (row.item.path || "").length > 0
        path: row.item.path || "relay"
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
    }
    MouseArea {
        anchors.fill: parent
        onClicked: row.tapped()
        onPressAndHold: row.held()
    }
}
