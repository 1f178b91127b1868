import QtQuick
import Zuvo.Widgets
import Zuvo.Mac

// Adds a further device to the group; closes itself once it joined.
Rectangle {
    id: page
    objectName: "pairAnother"
    color: ZuvoPalette.background

    ZuvoAppBar {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        title: "Pair another device"
        ZuvoIconButton {
            objectName: "pairAnotherBack"
            iconName: "arrow_back"
            tooltip: "Back"
            onClicked: MacScope.app().pop()
        }
    }
    JoinPanel {
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        pairedAction: function() { MacScope.app().pop() }
    }
}
