import QtQuick
import Zuvo

// A turning arc on a transparent track: the circular progress indicator.
Item {
    id: spinner
    property color color: ZuvoPalette.cyan
    property real strokeWidth: 4
    property bool running: visible
    implicitWidth: 36 * ZuvoScale.scale
    implicitHeight: implicitWidth

    Canvas {
        id: arc
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.strokeStyle = spinner.color
            ctx.lineWidth = spinner.strokeWidth
            ctx.lineCap = "round"
            const r = (Math.min(width, height) - spinner.strokeWidth) / 2
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, r, 0, Math.PI * 1.5)
            ctx.stroke()
        }
        Connections {
            target: spinner
            function onColorChanged() { arc.requestPaint() }
            function onStrokeWidthChanged() { arc.requestPaint() }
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
