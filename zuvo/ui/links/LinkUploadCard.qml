import QtQuick
import Zuvo.Widgets
import Zuvo.Links

// A link being made: its title and progress, or why it stopped with "Retry".
ZuvoCard {
    id: card
    // An upload as LinksModel lists it (a row of its uploads, or a map with the same names).
    property var upload
    property LinksModel links
    readonly property bool failed: upload ? upload.failed : false

    implicitWidth: 340
    implicitHeight: column.implicitHeight + 12 + 14

    Column {
        id: column
        x: 16
        y: 12
        width: card.width - 16 - 4

        Item {
            width: parent.width
            height: Math.max(texts.implicitHeight, close.height)
            ZuvoIcon {
                id: icon
                objectName: "uploadFailedIcon"
                visible: card.failed
                size: 20
                y: 2
                name: "error_outline"
                color: ZuvoPalette.error
            }
            CloudUploadIcon {
                objectName: "uploadIcon"
                visible: !card.failed
                size: 20
                y: 2
            }
            Column {
                id: texts
                anchors.left: icon.right
                anchors.leftMargin: 10
                anchors.right: close.left
                ZuvoText {
                    objectName: "uploadTitle"
                    width: parent.width
                    role: "bodyLarge"
                    weightOverride: 500
                    maximumLineCount: 1
                    text: card.upload ? card.upload.title : ""
                }
                ZuvoText {
                    objectName: "uploadStatus"
                    width: parent.width
                    role: "bodySmall"
                    text: card.upload ? card.upload.status : ""
                }
            }
            ZuvoIconButton {
                id: close
                objectName: "uploadClose"
                anchors.right: parent.right
                iconName: "close"
                iconSize: 22
                tooltip: card.failed ? "Dismiss" : "Cancel"
                onClicked: card.links.cancelUpload(card.upload.id)
            }
        }
        Item { width: 1; height: 10 }
        Column {
            visible: card.failed
            width: parent.width
            ZuvoText {
                objectName: "uploadError"
                x: 30
                width: parent.width - 30 - 12
                role: "bodySmall"
                color: ZuvoPalette.text
                wrapMode: Text.Wrap
                // An empty sentence still takes its line, so "Retry" stays in place.
                text: card.upload && card.upload.error.length > 0 ? card.upload.error : " "
            }
            Item { width: 1; height: 4 }
            LinkTextButton {
                objectName: "uploadRetry"
                x: 18
                iconName: "refresh"
                iconSize: 20
                text: "Retry"
                onClicked: card.links.retryUpload(card.upload.id)
            }
        }
        Column {
            visible: !card.failed
            width: parent.width
            BrandProgressBar {
                objectName: "uploadBar"
                width: parent.width - 12
                value: card.upload ? card.upload.progress : 0
            }
            Item { width: 1; height: 8 }
            ZuvoText {
                objectName: "uploadBytes"
                role: "bodySmall"
                tabular: true
                text: card.upload ? card.upload.progressText : ""
            }
        }
    }
}
