import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// A device's sheet: its kind, name and state, the three ways to pick what to send (dimmed and
// without action while the device is offline) and whether its files are accepted without asking.
PhoneSheet {
    id: sheet
    // The inherited model as the type this sheet is made with, so the lint checks what it reads.
    readonly property DeviceSheetModel device: sheet.model as DeviceSheetModel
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
                    name: sheet.device ? sheet.device.kindIcon : ""
                    size: 28
                    color: ZuvoPalette.text
                }
                ZuvoText {
                    objectName: "deviceSheetName"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 40
                    role: "titleLarge"
                    color: ZuvoPalette.text
                    text: sheet.device ? sheet.device.name : ""
                    maximumLineCount: 1
                }
            }
            Item { width: 1; height: 8 }
            Row {
                spacing: 8
                StateDot {
                    anchors.verticalCenter: parent.verticalCenter
                    state: sheet.device ? sheet.device.state : "offline"
                    size: 8
                }
                ZuvoText {
                    objectName: "deviceSheetState"
                    anchors.verticalCenter: parent.verticalCenter
                    role: "bodyMedium"
                    text: sheet.device ? sheet.device.stateSentence : ""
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
                    enabled: sheet.device ? sheet.device.optionsEnabled : false
                    action: function() { sheet.device.choose("media") }
                }
                Option {
                    objectName: "option-files"
                    width: parent.width
                    iconName: "insert_drive_file"
                    label: "Files"
                    enabled: sheet.device ? sheet.device.optionsEnabled : false
                    action: function() { sheet.device.choose("files") }
                }
                Option {
                    objectName: "option-folder"
                    width: parent.width
                    iconName: "folder"
                    label: "Folder"
                    enabled: sheet.device ? sheet.device.optionsEnabled : false
                    action: function() { sheet.device.choose("folder") }
                }
            }
            Item { width: 1; height: 12 }
            AcceptAutomaticallyTile {
                width: parent.width
                model: sheet.device
            }
        }
    }
}
