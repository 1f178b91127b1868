import QtQuick
import Zuvo.Widgets

// The frame every shell's root is shown in: the lifecycle binder around the scope around the root.
LifecycleBinder {
    id: binder
    objectName: "lifecycleBinder"
    default property alias root: scope.data

    ZuvoScope {
        id: scope
        objectName: "zuvoScope"
        anchors.fill: parent
        controller: binder.controller
    }
}
