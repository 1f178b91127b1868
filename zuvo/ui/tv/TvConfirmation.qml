import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// A pairing that succeeded: a check in the brand gradient's circle, the title and the body, centred.
Column {
    id: confirmation
    objectName: "tvConfirmation"
    property string title
    property string body

    spacing: 0

    Rectangle {
        anchors.horizontalCenter: parent.horizontalCenter
        width: 120
        height: 120
        radius: 60
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: ZuvoPalette.violet }
            GradientStop { position: 0.5; color: ZuvoPalette.indigo }
            GradientStop { position: 1.0; color: ZuvoPalette.cyan }
        }
        ZuvoIcon {
            anchors.centerIn: parent
            name: "check"
            size: 72
            color: ZuvoPalette.text
        }
    }
    Item { width: 1; height: 40 }
    TvText {
        objectName: "confirmationTitle"
        width: confirmation.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textStyle: Tv.title
        text: confirmation.title
    }
    Item { width: 1; height: 12 }
    TvText {
        objectName: "confirmationBody"
        width: confirmation.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textStyle: Tv.bodyMuted
        text: confirmation.body
    }
}
