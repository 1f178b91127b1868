import QtQuick
import QtQuick.Shapes
import Zuvo.Widgets

// A turning arc on a transparent track: the circular progress indicator. The arc is a shape path
// rather than a canvas: a canvas paints a frame late (and not at all in a grab of the first frame),
// a shape is drawn with the frame it belongs to under every renderer.
Item {
    id: spinner
    property color color: ZuvoPalette.cyan
    property real strokeWidth: 4
    property bool running: visible
    implicitWidth: 36 * ZuvoScale.scale
    implicitHeight: implicitWidth

    Shape {
        id: arc
        anchors.fill: parent
        readonly property real radius: Math.max(0, (Math.min(width, height) - spinner.strokeWidth) / 2)
        ShapePath {
            strokeColor: spinner.color
            strokeWidth: spinner.strokeWidth
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: arc.width / 2
                centerY: arc.height / 2
                radiusX: arc.radius
                radiusY: arc.radius
                startAngle: 0
                sweepAngle: 270
            }
        }
    }
    RotationAnimator on rotation {
        from: 0
        to: 360
        duration: 1000
        loops: Animation.Infinite
        running: spinner.running
    }
}
