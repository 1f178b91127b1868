import QtQuick
import Zuvo.Widgets

// The plain linear progress indicator: cyan on a raised track; `value` is clamped to 0..1.
Rectangle {
    id: bar
    property real value: 0
    implicitWidth: 200
    implicitHeight: 4 * ZuvoScale.scale
    radius: height / 2
    color: ZuvoPalette.surfaceHigh
    clip: true
    Rectangle {
        height: parent.height
        radius: parent.radius
        width: parent.width * Math.max(0, Math.min(1, bar.value))
        color: ZuvoPalette.cyan
    }
}
