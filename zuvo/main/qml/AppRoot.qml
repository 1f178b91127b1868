import QtQuick
import Zuvo
import Zuvo.Mac

// The application as the start-up shows it: the lifecycle binder around the scope around the shell.
LifecycleBinder {
    id: binder
    objectName: "lifecycleBinder"

    ZuvoScope {
        objectName: "zuvoScope"
        anchors.fill: parent
        controller: binder.controller

        MacApp {
            anchors.fill: parent
            controller: binder.controller
        }
    }
}
