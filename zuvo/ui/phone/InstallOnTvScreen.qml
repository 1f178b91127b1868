import QtQuick
import Zuvo.Widgets
import Zuvo.Install

// An install code for a TV that has no zuvo yet: the address to type, its time left, and the steps.
// The page's own code controller asks for a code when the page opens and goes with the page.
PhonePage {
    id: page
    objectName: "installOnTvScreen"
    title: "Install on a TV"

    PhoneInstallOnTvState {
        id: install
        objectName: "installTvState"
        controller: ZuvoScope.of
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: view.implicitHeight + 8 + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        InstallCodeView {
            id: view
            x: 16
            y: 8
            width: flick.width - 32
            controller: install.codes
            steps: install.steps
            codeFontSize: 30
        }
    }
}
