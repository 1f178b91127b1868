import QtQuick
import QtQuick.Shapes
import Zuvo.Widgets

// The TV page's surface: a deep navy, lit from the top left unless `flat`.
Rectangle {
    id: background
    property bool flat: false
    default property alias child: content.data

    color: ZuvoPalette.backgroundDeep

    Shape {
        anchors.fill: parent
        visible: !background.flat
        ShapePath {
            strokeWidth: -1
            strokeColor: "transparent"
            fillGradient: LinearGradient {
                x1: 0
                y1: 0
                x2: background.width
                y2: background.height
                GradientStop { position: 0.0; color: ZuvoPalette.backgroundGlow }
                GradientStop { position: 1.0; color: ZuvoPalette.backgroundDeep }
            }
            PathLine { x: background.width; y: 0 }
            PathLine { x: background.width; y: background.height }
            PathLine { x: 0; y: background.height }
            PathLine { x: 0; y: 0 }
        }
    }
    Item {
        id: content
        anchors.fill: parent
    }
}
