pragma ComponentBehavior: Bound

import QtQuick
import Zuvo.Widgets

// The actions of a received item: its icon, label and line, then one row per action; a tap closes
// the sheet with that action.
PhoneSheet {
    id: sheet
    key: "received-sheet"

    Item {
        width: parent.width
        height: header.implicitHeight + 12
        Row {
            id: header
            x: 16 + 8
            width: parent.width - 32 - 16
            spacing: 14
            ZuvoIcon {
                objectName: "receivedSheetIcon"
                anchors.verticalCenter: parent.verticalCenter
                name: sheet.model ? sheet.model.icon : ""
                size: 28
                color: ZuvoPalette.indigo
            }
            Column {
                width: parent.width - 28 - parent.spacing
                spacing: 2
                ZuvoText {
                    objectName: "receivedSheetLabel"
                    width: parent.width
                    role: "titleMedium"
                    color: ZuvoPalette.text
                    text: sheet.model ? sheet.model.label : ""
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                }
                ZuvoText {
                    objectName: "receivedSheetLine"
                    width: parent.width
                    role: "bodySmall"
                    text: sheet.model ? sheet.model.line : ""
                    maximumLineCount: 1
                }
            }
        }
    }
    ZuvoDivider { x: 8; width: parent.width - 16 }
    Repeater {
        model: sheet.model ? sheet.model.rows : []
        Item {
            id: sheetRow
            required property var modelData
            objectName: modelData.key
            x: 8
            // A row exists for a moment without its parent while the repeater makes or drops it.
            width: parent ? parent.width - 16 : 0
            height: 56
            readonly property color tint: modelData.danger ? ZuvoPalette.error : ZuvoPalette.cyan
            Rectangle {
                anchors.fill: parent
                color: ZuvoPalette.feedback(tap.pressed, false, false)
            }
            ZuvoIcon {
                id: rowIcon
                objectName: "sheetRowIcon"
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                name: sheetRow.modelData.icon
                color: parent.tint
            }
            ZuvoText {
                objectName: "sheetRowLabel"
                anchors.left: rowIcon.right
                anchors.leftMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                role: "bodyLarge"
                weightOverride: 500
                color: sheetRow.modelData.danger ? ZuvoPalette.error : ZuvoPalette.text
                text: sheetRow.modelData.label
            }
            MouseArea {
                id: tap
                anchors.fill: parent
                onClicked: sheet.model.choose(sheetRow.modelData.name)
            }
        }
    }
}
