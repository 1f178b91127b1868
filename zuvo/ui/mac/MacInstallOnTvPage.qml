import QtQuick
import Zuvo.Install
import Zuvo.Mac

// An install code for a TV that has no zuvo yet: the address to type, its time left, and the steps.
MacPage {
    id: page
    objectName: "macInstallTv"
    title: "Install on a TV"

    readonly property MacInstallOnTvState installState: MacInstallOnTvState {
        id: install
        objectName: "installTvState"
        ui: MacScope.of
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: view.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        InstallCodeView {
            id: view
            x: 16
            y: 8
            width: flick.width - 32
            controller: install.codes
            steps: install.steps
            copyAction: function(address) { install.copy(address) }
            codeFontSize: 28
        }
    }
}
