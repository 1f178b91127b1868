import QtQuick
import QtQuick.Controls.Basic
import Zuvo.Widgets
import Zuvo.Phone

// Adding a device: the camera's permission, scanning a join code, pairing and its outcome. Opened
// with a join link, it asks before pairing with it and never starts the camera by itself.
PhonePage {
    id: page
    objectName: "addDeviceScreen"
    title: "Add device"
    property string link
    backAction: function() { model.close() }

    AddDeviceModel {
        id: model
        page: page
        link: page.link
    }
    Component.onCompleted: {
        model.controller = ZuvoScope.read()
        model.begin()
    }
    StackView.onActivated: model.activated()

    // The view of the stage; a change cross-fades.
    CrossFade {
        id: stageView
        anchors.fill: parent
        duration: model.fadeMs
        source: {
            switch (model.view) {
            case "perm": return "AddDevicePermission.qml"
            case "blocked": return "AddDeviceBlocked.qml"
            case "scan": return "AddDeviceScan.qml"
            case "pairing": return "AddDevicePairing.qml"
            case "result": return "AddDeviceResult.qml"
            }
            return ""
        }
        properties: ({ model: model })
    }
}
