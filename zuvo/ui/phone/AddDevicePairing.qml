import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// Adding a device while the pairing runs.
Centered {
    id: view
    // Given to every stage's view; this one shows no more than that the pairing runs.
    required property AddDeviceModel model
    objectName: "pairing"
    ZuvoSpinner { anchors.horizontalCenter: parent.horizontalCenter; width: 40; height: 40; strokeWidth: 3 }
    Item { width: 1; height: 24 }
    ZuvoText {
        objectName: "pairingTitle"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        role: "headlineSmall"
        text: "Pairing"
    }
    Item { width: 1; height: 8 }
    ZuvoText {
        objectName: "pairingBody"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        color: ZuvoPalette.textMuted
        wrapMode: Text.Wrap
        text: "Keep zuvo open on both devices."
    }
}
