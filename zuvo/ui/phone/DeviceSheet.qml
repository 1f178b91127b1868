import QtQuick
import Zuvo.Widgets

// A device's sheet: its kind, name and state, the three ways to pick what to send (dimmed and
// without action while the device is offline) and whether its files are accepted without asking.
PhoneSheet {
    id: sheet
    key: "deviceSheet"

    Item {
        width: parent.width
        height: inner.implicitHeight
        Column {
            id: inner
            x: 16
            width: parent.width - 32
            Row {
                width: parent.width
                spacing: 12
                ZuvoIcon {
                    objectName: "deviceSheetIcon"
                    anchors.verticalCenter: parent.verticalCenter
                    name: sheet.model ? sheet.model.kindIcon : ""
                    size: 28
                    color: ZuvoPalette.text
                }
                ZuvoText {
                    objectName: "deviceSheetName"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 40
                    role: "titleLarge"
                    color: ZuvoPalette.text
                    text: sheet.model ? sheet.model.name : ""
                    maximumLineCount: 1
                }
            }
            Item { width: 1; height: 8 }
            Row {
                spacing: 8
                StateDot {
                    anchors.verticalCenter: parent.verticalCenter
                    state: sheet.model ? sheet.model.state : "offline"
                    size: 8
                }
                ZuvoText {
                    objectName: "deviceSheetState"
                    anchors.verticalCenter: parent.verticalCenter
                    role: "bodyMedium"
                    text: sheet.model ? sheet.model.stateSentence : ""
                }
            }
            Item { width: 1; height: 20 }
            Column {
                width: parent.width
                spacing: 10
                Option {
                    objectName: "option-media"
                    width: parent.width
                    iconName: "photo_library"
                    label: "Photos and videos"
                    enabled: sheet.model ? sheet.model.optionsEnabled : false
                    action: function() { sheet.model.choose("media") }
                }
                Option {
                    objectName: "option-files"
                    width: parent.width
                    iconName: "insert_drive_file"
                    label: "Files"
                    enabled: sheet.model ? sheet.model.optionsEnabled : false
                    action: function() { sheet.model.choose("files") }
                }
                Option {
                    objectName: "option-folder"
                    width: parent.width
                    iconName: "folder"
                    label: "Folder"
                    enabled: sheet.model ? sheet.model.optionsEnabled : false
                    action: function() { sheet.model.choose("folder") }
                }
            }
            Item { width: 1; height: 12 }
            AcceptAutomaticallyTile {
                width: parent.width
                model: sheet.model
            }
        }
    }
}
