import QtQml
import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// A side panel: 440 wide and as high as the screen at its right edge, on the card colour with a thin
// line along its left edge; the header at the top, then the entries, a group of their own for the
// remote. It slides in from 6 % of its width to the right while it fades in. A held select key that
// opened it never presses one of its entries: only a fresh press does.
TvOverlay {
    id: panel
    property alias header: headerSlot.data
    default property alias entries: list.entries
    slide: 0.06
    sheet: frame

    Connections {
        target: panel.model
        function onCloseRequested() { panel.close() }
    }

    Rectangle {
        id: frame
        objectName: "tvPanel"
        anchors.right: parent.right
        width: 440
        height: parent.height
        color: ZuvoPalette.surface

        Rectangle {
            width: 1
            height: parent.height
            color: ZuvoPalette.border
        }
        NoSelectRepeats {
            anchors.fill: parent
            Item {
                id: headerSlot
                x: 32
                y: 24
                width: parent.width - 64
                height: Math.max(56, childrenRect.height)
            }
            TvFocusColumn {
                id: list
                focus: true
                x: 28
                anchors.top: headerSlot.bottom
                anchors.topMargin: 4
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 8
                width: parent.width - 56
                spacing: 10
            }
        }
    }
}
