pragma ComponentBehavior: Bound

import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// The actions of a received item: its icon, label and line, then one row per action; a tap closes
// the sheet with that action.
PhoneSheet {
    id: sheet
    // The inherited model as the type this sheet is made with, so the lint checks what it reads.
    readonly property ReceivedSheetModel actions: sheet.model as ReceivedSheetModel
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
                name: sheet.actions ? sheet.actions.icon : ""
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
                    text: sheet.actions ? sheet.actions.label : ""
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                }
                ZuvoText {
                    objectName: "receivedSheetLine"
                    width: parent.width
                    role: "bodySmall"
                    text: sheet.actions ? sheet.actions.line : ""
                    maximumLineCount: 1
                }
            }
        }
    }
    ZuvoDivider { x: 8; width: parent.width - 16 }
    Repeater {
        model: sheet.actions ? sheet.actions.rows : []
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
                onClicked: sheet.actions.choose(sheetRow.modelData.name)
            }
        }
    }
}
