import QtQuick
import Zuvo.Widgets

// The frame over the camera's picture: a square centred in the area, 70 % of its width, stroked by a
// rounded ring in the brand gradient. Touches pass through it.
Item {
    id: frame
    objectName: "scanFrame"
    anchors.fill: parent
    enabled: false

    Canvas {
        objectName: "ringPainter"
        readonly property real side: frame.width * 0.7
        width: side
        height: side
        anchors.centerIn: parent
        onWidthChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const inset = 2
            const r = 24
            const x = inset, y = inset, w = width - 2 * inset, h = height - 2 * inset
            const g = ctx.createLinearGradient(0, 0, width, 0)
            g.addColorStop(0.0, ZuvoPalette.violet)
            g.addColorStop(0.5, ZuvoPalette.indigo)
            g.addColorStop(1.0, ZuvoPalette.cyan)
            ctx.strokeStyle = g
            ctx.lineWidth = 4
            ctx.beginPath()
            ctx.moveTo(x + r, y)
            ctx.arcTo(x + w, y, x + w, y + h, r)
            ctx.arcTo(x + w, y + h, x, y + h, r)
            ctx.arcTo(x, y + h, x, y, r)
            ctx.arcTo(x, y, x + w, y, r)
            ctx.closePath()
            ctx.stroke()
        }
    }
}
