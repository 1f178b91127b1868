import QtQml
import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// The frame of the TV's dialogs: over the darkened pages, a card at most 720 wide in the middle with a
// scrolling column: the title, the body, then the buttons in a row that wraps.
TvOverlay {
    id: dialog
    property string title
    property string body
    default property alias buttons: row.data
    duration: 150
    sheet: card

    Connections {
        target: dialog.model
        function onCloseRequested() { dialog.close() }
    }

    Rectangle {
        id: card
        objectName: "tvDialogCard"
        anchors.centerIn: parent
        width: Math.min(720, parent.width - 96)
        height: Math.min(parent.height - 54, flick.contentHeight + 2 * 36)
        radius: 24
        color: ZuvoPalette.surface
        border.width: 1
        border.color: ZuvoPalette.border

        Flickable {
            id: flick
            anchors.fill: parent
            anchors.margins: 36
            contentWidth: width
            contentHeight: column.height
            clip: true
            interactive: contentHeight > height
            boundsBehavior: Flickable.StopAtBounds
            Column {
                id: column
                width: flick.width
                spacing: 16
                TvText {
                    objectName: "tvDialogTitle"
                    width: parent.width
                    textStyle: Tv.section
                    text: dialog.title
                    wrapMode: Text.Wrap
                }
                TvText {
                    objectName: "tvDialogBody"
                    width: parent.width
                    textStyle: Tv.bodyMuted
                    text: dialog.body
                    wrapMode: Text.Wrap
                    visible: text.length > 0
                }
                Item { width: 1; height: 8 }
                Flow {
                    id: row
                    width: parent.width
                    spacing: 20
                    // The buttons' focus rings grow past their edges.
                    padding: 4
                }
            }
        }
    }
}
