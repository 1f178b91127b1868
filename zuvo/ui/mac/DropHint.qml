import QtQuick
import Zuvo.Widgets

// Floats over the bottom of the page while a drag is over the window but not over a device. It takes
// no pointer events: they reach what lies under it.
Rectangle {
    objectName: "dropHint"
    implicitHeight: hint.implicitHeight + 28
    radius: 14
    enabled: false
    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0.0; color: ZuvoPalette.buttonStart }
        GradientStop { position: 1.0; color: ZuvoPalette.buttonEnd }
    }
    ZuvoText {
        id: hint
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16
        anchors.verticalCenter: parent.verticalCenter
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        role: "bodyMedium"
        weightOverride: 500
        color: "white"
        text: "Drop on a device to send, or anywhere to choose one."
    }
}
