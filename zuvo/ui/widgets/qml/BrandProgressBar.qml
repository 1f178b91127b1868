import QtQuick
import Zuvo.Widgets

// A full-width bar: the brand gradient over a raised track, `value` (clamped to 0..1) of the width.
Item {
    id: bar
    property real value: 0
    property real barHeight: 6 * ZuvoScale.scale
    readonly property real clamped: Math.max(0, Math.min(1, value))

    implicitWidth: 200
    implicitHeight: barHeight
    height: barHeight

    Rectangle {
        objectName: "brandProgressTrack"
        anchors.fill: parent
        radius: bar.height / 2
        color: ZuvoPalette.surfaceHigh
        clip: true
        Rectangle {
            objectName: "brandProgressFill"
            height: parent.height
            width: parent.width * bar.clamped
            visible: bar.clamped > 0
            radius: bar.height / 2
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0.0; color: ZuvoPalette.violet }
                GradientStop { position: 0.5; color: ZuvoPalette.indigo }
                GradientStop { position: 1.0; color: ZuvoPalette.cyan }
            }
        }
    }
}
