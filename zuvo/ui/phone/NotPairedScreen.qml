import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// The page before pairing: how to pair, "Add device" and, at the top right, the settings button.
Item {
    id: screen
    objectName: "notPairedScreen"
    // What "Add device" opens (the root sets it).
    property var addDeviceAction: null
    property var settingsAction: function() { PhoneScreens.open("SettingsScreen") }

    EmptyState {
        message: "Open zuvo on your TV or Mac, then scan the code it shows."
        actionLabel: "Add device"
        actionIcon: "qr_code_scanner"
        action: function() { if (typeof screen.addDeviceAction === "function") screen.addDeviceAction() }
    }
    ZuvoIconButton {
        objectName: "notPairedSettings"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: 8
        anchors.rightMargin: 8
        iconName: "settings"
        tooltip: "Settings"
        onClicked: if (typeof screen.settingsAction === "function") screen.settingsAction() // qmllint disable type
    }
}
