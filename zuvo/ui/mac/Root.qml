import QtQuick

// The first page: home while this Mac is in a group, the pairing page otherwise.
Item {
    id: root
    objectName: "macRoot"
    property bool paired: false

    Loader {
        anchors.fill: parent
        sourceComponent: root.paired ? homePage : pairingPage
    }
    Component {
        id: homePage
        MacHome {}
    }
    Component {
        id: pairingPage
        MacPairingView {}
    }
}
