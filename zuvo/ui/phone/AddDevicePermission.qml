import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// Adding a device, first: asking for the camera, with "Allow camera".
Centered {
    id: view
    required property AddDeviceModel model
    objectName: "perm"
    ZuvoIcon { anchors.horizontalCenter: parent.horizontalCenter; name: "photo_camera"; size: 56; color: ZuvoPalette.indigo }
    Item { width: 1; height: 20 }
    ZuvoText {
        objectName: "permTitle"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        role: "headlineSmall"
        wrapMode: Text.Wrap
        text: "Scan the pairing code"
    }
    Item { width: 1; height: 8 }
    ZuvoText {
        objectName: "permBody"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        color: ZuvoPalette.textMuted
        wrapMode: Text.Wrap
        text: "zuvo uses the camera only to scan the code on your TV or Mac."
    }
    Item { width: 1; height: 32 }
    GradientButton {
        objectName: "allowCamera"
        label: "Allow camera"
        icon: "photo_camera"
        expand: true
        pressAction: function() { view.model.askCamera() }
    }
}
