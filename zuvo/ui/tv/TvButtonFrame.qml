pragma ComponentBehavior: Bound

import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// The frame of a TV button: the brand gradient when primary, else a card that lights up when
// focused, in the focus ring; select keys and a pointer tap press it. It takes the focus whether or
// not it has a `pressAction`.
ZuvoFocusRing {
    id: frame
    property bool primary: false
    property bool autofocus: false
    property var pressAction: null
    property string label
    property bool expand: false
    property bool glow: false
    default property alias child: content.data

    radius: 18
    focused: activeFocus
    activeFocusOnTab: true
    width: expand && parent ? parent.width : implicitWidth

    Component.onCompleted: if (autofocus) forceActiveFocus()
    Keys.onPressed: (event) => {
        if (!TvKeys.isSelectKey(event.key)) return
        event.accepted = true
        if (!event.isAutoRepeat && frame.pressAction) frame.pressAction()
    }

    Accessible.role: Accessible.Button
    Accessible.name: label

    Rectangle {
        id: fill
        objectName: frame.objectName.length > 0 ? frame.objectName + "Fill" : ""
        anchors.fill: parent
        implicitWidth: Math.max(160, content.implicitWidth + 56)
        implicitHeight: Math.max(72, content.implicitHeight)
        radius: 18
        color: frame.focused ? ZuvoPalette.surfaceHigh : ZuvoPalette.surface
        border.width: frame.primary ? 0 : 1
        border.color: frame.focused ? ZuvoPalette.surfaceHigh : ZuvoPalette.border
        Behavior on color { ColorAnimation { duration: 120 } }
        Behavior on border.color { ColorAnimation { duration: 120 } }

        // The glow of a focused frame: cyan at a quarter, fading out over 28 pixels around it.
        Repeater {
            model: frame.focused && frame.glow ? 7 : 0
            Rectangle {
                z: -1
                required property int index
                readonly property real spread: 1 + index * 4
                x: -spread
                y: -spread
                width: fill.width + 2 * spread
                height: fill.height + 2 * spread
                radius: fill.radius + spread
                color: ZuvoPalette.withAlpha(ZuvoPalette.cyan, 0.25 / 7)
            }
        }
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            visible: frame.primary
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0.0; color: ZuvoPalette.buttonStart }
                GradientStop { position: 1.0; color: ZuvoPalette.buttonEnd }
            }
        }
        Item {
            id: content
            anchors.fill: parent
            anchors.leftMargin: 28
            anchors.rightMargin: 28
            implicitWidth: children.length > 0 ? children[0].implicitWidth : 0
            implicitHeight: children.length > 0 ? children[0].implicitHeight : 0
        }
        MouseArea {
            anchors.fill: parent
            onClicked: if (frame.pressAction) frame.pressAction() // qmllint disable type
        }
    }
}
