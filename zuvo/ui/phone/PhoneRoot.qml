import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// The phone's first page: the home while the phone belongs to a group, the not-paired screen
// before; a change cross-fades. Its model turns notices into snack bars, shows offers and opens the
// add-device page for "Add device" and for join links from the platform.
Item {
    id: root
    objectName: "phoneRoot"

    PhoneRootModel {
        id: model
    }
    // Once the page sits in the stack under the scope; the page is made before it is placed there.
    Component.onCompleted: model.controller = ZuvoScope.read()

    CrossFade {
        id: face
        anchors.fill: parent
        key: model.paired ? "home" : "unpaired"
        sourceComponent: model.paired ? homeFace : unpairedFace
        duration: model.fadeMs
    }
    Component {
        id: homeFace
        HomeScreen {
            addDeviceAction: function() { model.addDevice() }
        }
    }
    Component {
        id: unpairedFace
        NotPairedScreen {
            addDeviceAction: function() { model.addDevice() }
        }
    }
}
