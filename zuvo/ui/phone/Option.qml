import QtQuick
import Zuvo.Widgets

// One choice of the device sheet: icon, label and chevron on a bordered surface. Disabled, it is
// drawn at 40 % opacity and takes no taps.
Rectangle {
    id: option
    property string iconName
    property string label
    property var action: null

    implicitHeight: Math.max(row.implicitHeight, 24) + 32
    radius: 12
    color: ZuvoPalette.background
    border.width: 1
    border.color: ZuvoPalette.border
    clip: true
    opacity: enabled ? 1 : 0.4

    Row {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 14
        ZuvoIcon {
            anchors.verticalCenter: parent.verticalCenter
            name: option.iconName
            color: ZuvoPalette.cyan
        }
        ZuvoText {
            objectName: "optionLabel"
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - 2 * 24 - 2 * row.spacing
            role: "bodyLarge"
            weightOverride: 500
            color: ZuvoPalette.text
            text: option.label
        }
        ZuvoIcon {
            anchors.verticalCenter: parent.verticalCenter
            name: "chevron_right"
            color: ZuvoPalette.textDim
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: parent.radius
        color: ZuvoPalette.feedback(tap.pressed, false, false)
    }
    MouseArea {
        id: tap
        anchors.fill: parent
        enabled: option.enabled
        onClicked: if (typeof option.action === "function") option.action() // qmllint disable type
    }
}
