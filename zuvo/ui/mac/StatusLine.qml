import QtQuick
import Zuvo.Widgets

// The connection status: a dot coloured by the status and the sentence beside it.
Row {
    property string colorName: "textDim"
    property string text
    spacing: 8

    Rectangle {
        objectName: "statusDot"
        width: 8
        height: 8
        radius: 4
        anchors.verticalCenter: parent.verticalCenter
        color: ZuvoPalette[parent.colorName]
    }
    ZuvoText {
        objectName: "statusText"
        role: "bodyMedium"
        color: ZuvoPalette.textMuted
        text: parent.text
    }
}
