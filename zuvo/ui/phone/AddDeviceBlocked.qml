import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// Adding a device with the camera refused: the way to Settings, and "Try again".
Centered {
    id: view
    required property AddDeviceModel model
    objectName: "blocked"
    ZuvoIcon { anchors.horizontalCenter: parent.horizontalCenter; name: "no_photography"; size: 56; color: ZuvoPalette.warning }
    Item { width: 1; height: 20 }
    ZuvoText {
        objectName: "blockedTitle"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        role: "headlineSmall"
        wrapMode: Text.Wrap
        text: "Camera access is off"
    }
    Item { width: 1; height: 8 }
    ZuvoText {
        objectName: "blockedBody"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        color: ZuvoPalette.textMuted
        wrapMode: Text.Wrap
        text: "Turn on the camera for zuvo in Settings, then come back."
    }
    Item { width: 1; height: 32 }
    GradientButton {
        objectName: "openSettings"
        label: "Open Settings"
        expand: true
        pressAction: function() { view.model.openSettings() }
    }
    Item { width: 1; height: 8 }
    ZuvoButton {
        objectName: "tryAgain"
        anchors.horizontalCenter: parent.horizontalCenter
        variant: "text"
        text: "Try again"
        onClicked: view.model.checkCamera()
    }
}
