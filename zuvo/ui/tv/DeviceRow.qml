import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// One device of the picker: its kind's icon, its name and a state dot with the state word; dimmed and
// without an action when it is offline.
TvFocusable {
    id: row
    // { name, kind, icon, state, stateWord, offline, label }
    property var entry: ({})
    radius: 20
    inset: 14
    color: ZuvoPalette.surface
    semanticLabel: entry.label || ""
    width: parent ? parent.width : implicitWidth

    Row {
        spacing: 18
        width: parent ? parent.width : implicitWidth
        Rectangle {
            width: 52
            height: 52
            radius: 14
            color: ZuvoPalette.background
            anchors.verticalCenter: parent.verticalCenter
            ZuvoIcon {
                anchors.centerIn: parent
                name: row.entry.icon || ""
                size: 30
                color: row.entry.offline ? ZuvoPalette.textDim : ZuvoPalette.text
            }
        }
        Column {
            width: parent.width - 70
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            TvText {
                objectName: "deviceRowName"
                width: parent.width
                textStyle: Tv.label
                color: row.entry.offline ? ZuvoPalette.textMuted : ZuvoPalette.text
                text: row.entry.name || ""
                maximumLineCount: 1
                elide: Text.ElideRight
            }
            Row {
                spacing: 10
                StateDot {
                    anchors.verticalCenter: parent.verticalCenter
                    state: row.entry.state || "offline"
                    size: 12
                }
                TvText {
                    objectName: "deviceRowState"
                    textStyle: Tv.caption
                    text: row.entry.stateWord || ""
                }
            }
        }
    }
}
