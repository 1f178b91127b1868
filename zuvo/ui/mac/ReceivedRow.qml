import QtQuick
import Zuvo.Widgets

// One received file or folder, with "Show in Finder".
Item {
    id: row
    property var item: ({})
    property var revealAction: null
    objectName: "received-" + (item.id || "")
    implicitHeight: Math.max(column.implicitHeight, 40) + 16

    ZuvoIcon {
        id: icon
        x: 14
        y: 12
        size: 22
        name: row.item.folder ? "folder" : "insert_drive_file"
        color: ZuvoPalette.textMuted
    }
    // The name takes the row's whole width beside the icon (the path chip follows it); the details
    // line shares its line with "Show in Finder", so the button never squeezes the name.
    Column {
        id: column
        anchors.left: icon.right
        anchors.leftMargin: 12
        anchors.right: parent.right
        anchors.rightMargin: 14
        y: 10
        spacing: 2
        Row {
            width: parent.width
            spacing: 6
            ZuvoText {
                objectName: "receivedName"
                width: Math.min(implicitWidth, parent.width - (chip.visible ? chip.width + 6 : 0))
                role: "bodyMedium"
                weightOverride: 500
                // The end of a name (its extension, a folder's file count) says the most.
                elide: Text.ElideMiddle
                maximumLineCount: 1
                text: row.item.label || ""
            }
            PathChip {
                id: chip
                visible: (row.item.path || "").length > 0
                path: row.item.path || "relay"
            }
        }
        Item {
            width: parent.width
            height: Math.max(detail.implicitHeight, show.height)
            ZuvoText {
                id: detail
                anchors.left: parent.left
                anchors.right: show.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                role: "bodySmall"
                color: ZuvoPalette.textMuted
                elide: Text.ElideRight
                maximumLineCount: 1
                text: row.item.line || ""
            }
            ZuvoButton {
                id: show
                objectName: "reveal-" + (row.item.id || "")
                anchors.right: parent.right
                anchors.rightMargin: -8
                anchors.verticalCenter: parent.verticalCenter
                // As high as every button (the theme's target).
                leftPadding: 8
                rightPadding: 8
                text: "Show in Finder"
                onClicked: if (typeof row.revealAction === "function") row.revealAction() // qmllint disable type
            }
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
}
