pragma ComponentBehavior: Bound

import QtQuick
import Zuvo.Widgets

// The home's status dot: a 22-pixel circle in its colour, glowing in cyan when it is cyan.
Item {
    id: dot
    property color color: ZuvoPalette.textDim
    readonly property bool glows: Qt.colorEqual(color, ZuvoPalette.cyan)

    implicitWidth: 22
    implicitHeight: 22

    // The glow: the colour at 55 % fading out over 18 pixels around the dot.
    Repeater {
        model: dot.glows ? 6 : 0
        Rectangle {
            objectName: "dotGlow"
            required property int index
            readonly property real reach: 18 * (index + 1) / 6
            x: -reach
            y: -reach
            width: dot.width + 2 * reach
            height: width
            radius: width / 2
            color: ZuvoPalette.withAlpha(dot.color, 0.55 / 6)
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: dot.color
    }
}
