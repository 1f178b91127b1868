import QtQuick
import Zuvo.Widgets
import Zuvo.Install

// The install code's panel when no code came: the error and "Try again".
Column {
    id: panel
    required property InstallCodeView view
    objectName: "install-failed"
    Row {
        width: parent.width
        spacing: 12
        ZuvoIcon {
            objectName: "install-failed-icon"
            anchors.verticalCenter: parent.verticalCenter
            name: "cloud_off"
            color: ZuvoPalette.warning
        }
        ZuvoText {
            objectName: "install-error"
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 36
            role: "bodyLarge"
            color: ZuvoPalette.warning
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            text: panel.view.error
            // An empty sentence still takes its line.
            height: Math.max(implicitHeight, font.pixelSize * lineHeight)
        }
    }
    Item { width: 1; height: 20 }
    GradientButton {
        objectName: "install-retry"
        expand: true
        icon: "refresh"
        label: "Try again"
        pressAction: function() { panel.view.requestCode() }
    }
}
