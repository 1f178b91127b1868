import QtQuick
import Zuvo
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
        color: "#1C2552"
        ZuvoText {
            id: number
            objectName: "linkCount"
            anchors.centerIn: parent
            role: "labelSmall"
            tabular: true
            color: "#F5F7FC"
            text: pill.count
        }
    }
}
