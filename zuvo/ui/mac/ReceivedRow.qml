import QtQuick
import Zuvo
import Zuvo.Widgets

// One received file or folder, with "Show in Finder".
Item {
    id: row
    property var item: ({})
    property var revealAction: null
    objectName: "received-" + (item.id || "")
    implicitHeight: Math.max(column.implicitHeight, 40) + 20

    ZuvoIcon {
        id: icon
        x: 14
        y: 12
        size: 22
        name: row.item.folder ? "folder" : "insert_drive_file"
        color: ZuvoPalette.textMuted
    }
    Column {
        id: column
        anchors.left: icon.right
        anchors.leftMargin: 12
        anchors.right: show.left
        anchors.rightMargin: 4
        y: 10
        spacing: 2
        Row {
            width: parent.width
            spacing: 6
            ZuvoText {
                width: Math.min(implicitWidth, parent.width - (chip.visible ? chip.width + 6 : 0))
                role: "bodyMedium"
                weightOverride: 500
                elide: Text.ElideRight
                maximumLineCount: 1
                text: row.item.label || ""
            }
            PathChip {
                id: chip
                visible: (row.item.path || "").length > 0
                path: row.item.path || "relay"
            }
        }
        ZuvoText {
            width: parent.width
            role: "bodySmall"
            color: ZuvoPalette.textMuted
            elide: Text.ElideRight
            maximumLineCount: 1
            text: row.item.line || ""
        }
        ZuvoText {
            visible: (row.item.savedIn || "").length > 0
            width: parent.width
            role: "bodySmall"
            color: ZuvoPalette.warning
            elide: Text.ElideMiddle
            maximumLineCount: 1
            text: row.item.savedIn || ""
        }
    }
    ZuvoButton {
        id: show
        objectName: "reveal-" + (row.item.id || "")
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        text: "Show in Finder"
        onClicked: if (typeof row.revealAction === "function") row.revealAction()
    }
}
