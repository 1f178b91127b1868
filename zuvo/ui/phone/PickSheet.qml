import QtQuick
import Zuvo.Widgets

// What a new link shares: photos and videos, files or a folder. A choice closes the sheet.
PhoneSheet {
    id: sheet
    key: "pickSheet"

    Item {
        width: parent.width
        height: inner.implicitHeight + 6
        Column {
            id: inner
            x: 16
            width: parent.width - 32
            ZuvoText {
                objectName: "pickSheetTitle"
                width: parent.width
                role: "titleLarge"
                color: ZuvoPalette.text
                text: "Share a link"
            }
            Item { width: 1; height: 6 }
            ZuvoText {
                objectName: "pickSheetText"
                width: parent.width
                role: "bodySmall"
                wrapMode: Text.Wrap
                text: "Anyone with the link can download the files in a browser, without zuvo. Up to 2 GB."
            }
            Item { width: 1; height: 18 }
            Column {
                width: parent.width
                spacing: 10
                Option {
                    objectName: "pick-media"
                    width: parent.width
                    iconName: "photo_library"
                    label: "Photos and videos"
                    action: function() { sheet.model.choose("media") }
                }
                Option {
                    objectName: "pick-files"
                    width: parent.width
                    iconName: "insert_drive_file"
                    label: "Files"
                    action: function() { sheet.model.choose("files") }
                }
                Option {
                    objectName: "pick-folder"
                    width: parent.width
                    iconName: "folder"
                    label: "Folder"
                    action: function() { sheet.model.choose("folder") }
                }
            }
        }
    }
}
