import QtQuick
import Zuvo
import Zuvo.Widgets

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

    Loader {
        id: face
        anchors.fill: parent
        objectName: model.paired ? "home" : "unpaired"
        sourceComponent: model.paired ? homeFace : unpairedFace
        opacity: 1
        // The first face shows at once; a change fades the new one in.
        property bool shownOnce: false
        onLoaded: {
            if (shownOnce) fadeIn.restart()
            shownOnce = true
        }
        NumberAnimation {
            id: fadeIn
            target: face
            property: "opacity"
            from: 0
            to: 1
            duration: model.fadeMs
            easing.type: Easing.Linear
        }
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
