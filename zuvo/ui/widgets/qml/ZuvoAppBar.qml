import QtQuick
import Zuvo.Widgets

// A page's top bar: flat on the page background, a left-aligned title, room for actions on the right.
Rectangle {
    id: bar
    property string title
    default property alias actions: actionRow.data
    readonly property real s: ZuvoScale.scale

    implicitHeight: 56 * s
    color: ZuvoPalette.background

    ZuvoText {
        anchors.left: parent.left
        anchors.leftMargin: 16 * bar.s
        anchors.right: actionRow.left
        anchors.verticalCenter: parent.verticalCenter
        role: "titleMedium"
        color: ZuvoPalette.text
        text: bar.title
    }
    Row {
        id: actionRow
        anchors.right: parent.right
        anchors.rightMargin: 4 * bar.s
        anchors.verticalCenter: parent.verticalCenter
    }
}
