import QtQuick
import Zuvo
import Zuvo.Widgets

// The TV shell's application: a 960 × 540 canvas, scaled uniformly into the window and centred on
// black bars, so every TV screen lays out on the same logical size whatever the window is.
Rectangle {
    id: root
    objectName: "tvApp"
    property ZuvoController controller
    readonly property size canvasSize: Qt.size(960, 540)
    readonly property real canvasScale: Math.min(width / canvasSize.width, height / canvasSize.height)
    color: "black"

    ZuvoApplication {
        id: canvas
        objectName: "tvCanvas"
        width: root.canvasSize.width
        height: root.canvasSize.height
        x: (root.width - width * root.canvasScale) / 2
        y: (root.height - height * root.canvasScale) / 2
        transformOrigin: Item.TopLeft
        scale: root.canvasScale
        theme: ZuvoTheme.tv()
    }
}
