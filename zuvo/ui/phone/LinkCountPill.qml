import QtQuick
import Zuvo.Widgets

// The number of links, in a pill.
Item {
    id: pill
    property int count: 0
    implicitWidth: box.width + 4
    implicitHeight: box.height

    Rectangle {
        id: box
        width: number.implicitWidth + 18
        height: number.implicitHeight + 4
        radius: 99
        color: ZuvoPalette.surfaceHigh
        ZuvoText {
            id: number
            objectName: "linkCount"
            anchors.centerIn: parent
            role: "labelSmall"
            tabular: true
            color: ZuvoPalette.text
            text: pill.count
        }
    }
}
