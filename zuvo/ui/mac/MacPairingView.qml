import QtQuick
import Zuvo.Widgets

// The first page while this Mac is in no group: the brand and a code to pair with.
Item {
    id: page
    objectName: "macPairing"

    ZuvoLogo {
        id: logo
        x: 24
        y: 32
        logoHeight: 40
    }
    JoinPanel {
        anchors.top: logo.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }
}
