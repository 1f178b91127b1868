import QtQuick
import Zuvo.Widgets

// One numbered instruction: the number in a small circle, then the text beside it.
Item {
    id: step
    property int number: 1
    property string instruction

    implicitHeight: Math.max(28, text.y + text.implicitHeight) + 12
    height: implicitHeight

    Rectangle {
        id: circle
        x: 4
        width: 28
        height: 28
        radius: 14
        color: ZuvoPalette.surfaceHigh
        ZuvoText {
            // The line's own height, centred in the circle.
            anchors.fill: parent
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            lineHeight: 1
            role: "labelMedium"
            weightOverride: Font.DemiBold
            color: ZuvoPalette.indigo
            text: step.number
        }
    }
    ZuvoText {
        id: text
        x: circle.x + circle.width + 12
        y: 4
        width: step.width - x - 4
        role: "bodyMedium"
        color: ZuvoPalette.text
        wrapMode: Text.Wrap
        elide: Text.ElideNone
        text: step.instruction
    }
}
