import QtQuick
import Zuvo.Widgets

// The group has no other device yet.
ZuvoCard {
    id: card
    property var pairAction: null
    objectName: "noDevices"
    implicitHeight: column.implicitHeight + 32

    Column {
        id: column
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 12
        ZuvoText {
            role: "bodyLarge"
            text: "No other devices yet."
        }
        GradientButton {
            objectName: "pairDevice"
            label: "Pair a device"
            icon: "qr_code_2"
            expand: true
            pressAction: card.pairAction
        }
    }
}
