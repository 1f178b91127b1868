pragma ComponentBehavior: Bound

import QtQuick
import Zuvo.Widgets

// A device's state as a dot: ready cyan with a glow, asleep indigo, offline dim.
Item {
    id: dot
    property string state: "offline"
    property real size: 8 * ZuvoScale.scale
    readonly property color dotColor: state === "ready" ? ZuvoPalette.cyan
                                    : state === "asleep" ? ZuvoPalette.indigo : ZuvoPalette.textDim

    implicitWidth: size
    implicitHeight: size

    // The glow: soft rings of half-transparent cyan reaching 0.8 × size beyond the dot.
    Repeater {
        model: dot.state === "ready" ? 4 : 0
        Rectangle {
            objectName: "stateDotGlow"
            required property int index
            readonly property real reach: dot.size * 0.8 * (index + 1) / 4
            width: dot.size + 2 * reach
            height: width
            radius: width / 2
            x: -reach
            y: -reach
            color: ZuvoPalette.withAlpha(ZuvoPalette.cyan, 0.5 / (index + 2))
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: dot.dotColor
    }
}
