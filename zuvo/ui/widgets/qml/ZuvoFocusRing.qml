import QtQuick
import Zuvo.Widgets

// Wraps one control: with `focused`, a 2-pixel brand-gradient ring shows around it and the whole grows
// to 1.04 about its centre.
Item {
    id: ring
    property bool focused: false
    property real radius: 0
    default property alias content: holder.data

    // As large as the wrapped control (which fills the ring's inside) and the ring around it.
    implicitWidth: holder.children.length > 0 ? holder.children[0].implicitWidth + 4 : 4
    implicitHeight: holder.children.length > 0 ? holder.children[0].implicitHeight + 4 : 4
    scale: focused ? 1.04 : 1.0
    Behavior on scale { NumberAnimation { duration: 120 } }

    Rectangle {
        objectName: "focusRingFrame"
        anchors.fill: parent
        radius: ring.radius + 2
        visible: ring.focused
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: ZuvoPalette.violet }
            GradientStop { position: 0.5; color: ZuvoPalette.indigo }
            GradientStop { position: 1.0; color: ZuvoPalette.cyan }
        }
    }
    Item {
        id: holder
        anchors.fill: parent
        anchors.margins: 2
    }
}
