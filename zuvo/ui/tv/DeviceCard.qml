import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// Another device of the group on the home: its kind's icon, its name and a line with its state.
// Focusable so the remote can pass over it, without an action.
TvFocusable {
    id: card
    // A row of `TvHomeView.devices`: id, name, icon, state, offline, caption, label.
    property var entry: ({})
    readonly property bool offline: entry.offline === true

    width: 340
    radius: 24
    semanticLabel: entry.label || ""

    Item {
        implicitWidth: 336
        implicitHeight: 76

        Rectangle {
            id: badge
            x: 20
            anchors.verticalCenter: parent.verticalCenter
            width: 56
            height: 56
            radius: 16
            color: ZuvoPalette.background
            ZuvoIcon {
                objectName: "deviceCardIcon"
                anchors.centerIn: parent
                name: card.entry.icon || "smartphone"
                size: 32
                color: card.offline ? ZuvoPalette.textDim : ZuvoPalette.text
            }
        }
        Column {
            anchors.left: badge.right
            anchors.leftMargin: 16
            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            TvText {
                objectName: "deviceCardName"
                width: parent.width
                textStyle: Tv.label
                color: card.offline ? ZuvoPalette.textMuted : ZuvoPalette.text
                text: card.entry.name || ""
                maximumLineCount: 1
                elide: Text.ElideRight
            }
            Row {
                spacing: 10
                StateDot {
                    objectName: "deviceCardDot"
                    anchors.verticalCenter: parent.verticalCenter
                    state: card.entry.state || "offline"
                    size: 12
                }
                TvText {
                    objectName: "deviceCardState"
                    textStyle: Tv.caption
                    text: card.entry.caption || ""
                }
            }
        }
    }
}
