import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// An on/off row: icon, label and caption, and a pill at the right reading "On" in cyan or "Off" in
// the muted colour. Select asks for the opposite value; the row shows a new value only when whoever
// owns the value says so.
TvFocusable {
    id: row
    property string icon
    property string label
    property string caption
    property bool value: false
    // Called with the new value.
    property var changeAction: null

    radius: 24
    inset: 20
    semanticLabel: label + (value ? ", on" : ", off")
    tapAction: function() { if (row.changeAction) row.changeAction(!row.value) }
    width: parent ? parent.width : implicitWidth

    Item {
        width: parent ? parent.width : 0
        implicitHeight: Math.max(56, texts.implicitHeight)
        ZuvoIcon {
            id: mark
            anchors.verticalCenter: parent.verticalCenter
            name: row.icon
            size: 36
            color: ZuvoPalette.text
        }
        Column {
            id: texts
            x: 56
            width: parent.width - x - pill.width - 24
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            TvText {
                objectName: row.objectName.length > 0 ? row.objectName + "Label" : ""
                width: parent.width
                textStyle: Tv.label
                text: row.label
                maximumLineCount: 1
                elide: Text.ElideRight
            }
            TvText {
                objectName: row.objectName.length > 0 ? row.objectName + "Caption" : ""
                width: parent.width
                visible: row.caption.length > 0
                textStyle: Tv.caption
                text: row.caption
                wrapMode: Text.Wrap
            }
        }
        Rectangle {
            id: pill
            objectName: row.objectName.length > 0 ? row.objectName + "Pill" : ""
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: 104
            height: 48
            radius: 24
            color: row.value ? ZuvoPalette.withAlpha(ZuvoPalette.cyan, 0x1F / 255) : ZuvoPalette.background
            border.width: row.value ? 2 : 1
            border.color: row.value ? ZuvoPalette.cyan : ZuvoPalette.border
            TvText {
                objectName: row.objectName.length > 0 ? row.objectName + "State" : ""
                anchors.centerIn: parent
                textStyle: Tv.label
                weight: 600
                color: row.value ? ZuvoPalette.cyan : ZuvoPalette.textMuted
                text: row.value ? "On" : "Off"
            }
        }
    }
}
