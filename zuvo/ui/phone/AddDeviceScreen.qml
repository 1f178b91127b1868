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
        sourceComponent: {
            switch (model.view) {
            case "perm": return permView
            case "blocked": return blockedView
            case "scan": return scanView
            case "pairing": return pairingView
            case "result": return resultView
            }
            return null
        }
    }

    // Qt 6.4 will not make these components from a document that binds its components (pragma
    // ComponentBehavior: Bound: "Cannot instantiate bound component outside its creation context"),
    // so they reach the document's ids unbound, which qmllint reports as unqualified.
    // qmllint disable unqualified
    Component {
        id: permView
        Centered {
            objectName: "perm"
            ZuvoIcon { anchors.horizontalCenter: parent.horizontalCenter; name: "photo_camera"; size: 56; color: ZuvoPalette.indigo }
            Item { width: 1; height: 20 }
            ZuvoText {
                objectName: "permTitle"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                role: "headlineSmall"
                wrapMode: Text.Wrap
                text: "Scan the pairing code"
            }
            Item { width: 1; height: 8 }
            ZuvoText {
                objectName: "permBody"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                color: ZuvoPalette.textMuted
                wrapMode: Text.Wrap
                text: "zuvo uses the camera only to scan the code on your TV or Mac."
            }
            Item { width: 1; height: 32 }
            GradientButton {
                objectName: "allowCamera"
                label: "Allow camera"
                icon: "photo_camera"
                expand: true
                pressAction: function() { model.askCamera() }
            }
        }
    }
    Component {
        id: blockedView
        Centered {
            objectName: "blocked"
            ZuvoIcon { anchors.horizontalCenter: parent.horizontalCenter; name: "no_photography"; size: 56; color: ZuvoPalette.warning }
            Item { width: 1; height: 20 }
            ZuvoText {
                objectName: "blockedTitle"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                role: "headlineSmall"
                wrapMode: Text.Wrap
                text: "Camera access is off"
            }
            Item { width: 1; height: 8 }
            ZuvoText {
                objectName: "blockedBody"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                color: ZuvoPalette.textMuted
                wrapMode: Text.Wrap
                text: "Turn on the camera for zuvo in Settings, then come back."
            }
            Item { width: 1; height: 32 }
            GradientButton {
                objectName: "openSettings"
                label: "Open Settings"
                expand: true
                pressAction: function() { model.openSettings() }
            }
            Item { width: 1; height: 8 }
            ZuvoButton {
                objectName: "tryAgain"
                anchors.horizontalCenter: parent.horizontalCenter
                variant: "text"
                text: "Try again"
                onClicked: model.checkCamera()
            }
        }
    }
    Component {
        id: scanView
        Item {
            objectName: "scan"
            Rectangle {
                id: camera
                objectName: "camera"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.bottom: line.top
                anchors.margins: 16
                anchors.bottomMargin: 24
                radius: 16
                color: ZuvoPalette.surface
                ScanPicture {
                    objectName: "cameraPicture"
                    anchors.fill: parent
                    radius: 16
                    visible: !model.cameraFailed
                    scanner: model.scanner
                }
                ScanFrame { visible: !model.cameraFailed }
                ZuvoText {
                    objectName: "cameraFailed"
                    visible: model.cameraFailed
                    anchors.centerIn: parent
                    width: parent.width - 48
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: "The camera could not start. Close other camera apps and try again."
                }
            }
            ZuvoText {
                id: line
                objectName: "scanLine"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 24
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: model.scanLine
            }
        }
    }
    Component {
        id: pairingView
        Centered {
            objectName: "pairing"
            ZuvoSpinner { anchors.horizontalCenter: parent.horizontalCenter; width: 40; height: 40; strokeWidth: 3 }
            Item { width: 1; height: 24 }
            ZuvoText {
                objectName: "pairingTitle"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                role: "headlineSmall"
                text: "Pairing"
            }
            Item { width: 1; height: 8 }
            ZuvoText {
                objectName: "pairingBody"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                color: ZuvoPalette.textMuted
                wrapMode: Text.Wrap
                text: "Keep zuvo open on both devices."
            }
        }
    }
    Component {
        id: resultView
        Centered {
            objectName: "result"
            PairingOutcome {
                width: parent.width
                kind: model.resultKind === "success" ? "success" : model.resultKind === "failed" ? "error" : "warning"
                icon: model.resultKind === "success" ? "check_circle"
                    : model.resultKind === "conflict" ? "link_off"
                    : model.resultKind === "again" ? "timer_off" : "error_outline"
                title: model.resultTitle
                body: model.resultBody
            }
            Item { width: 1; height: 32 }
            GradientButton {
                objectName: "resultDone"
                visible: model.resultKind === "success"
                label: "Done"
                expand: true
                pressAction: function() { model.done() }
            }
            GradientButton {
                objectName: "resetPhone"
                visible: model.resultKind === "conflict"
                label: "Reset this phone"
                expand: true
                busy: model.resetting
                pressAction: function() { model.resetAndRescan() }
            }
            GradientButton {
                objectName: "scanAgain"
                visible: model.resultKind === "again" || model.resultKind === "failed"
                label: "Scan again"
                icon: "qr_code_scanner"
                expand: true
                pressAction: function() { model.checkCamera() }
            }
            Item { width: 1; height: 8; visible: model.resultKind !== "success" }
            ZuvoButton {
                objectName: model.resultKind === "conflict" ? "notNow" : "resultClose"
                visible: model.resultKind !== "success"
                anchors.horizontalCenter: parent.horizontalCenter
                variant: "text"
                text: model.resultKind === "conflict" ? "Not now" : "Close"
                onClicked: model.close()
            }
        }
    }
    // qmllint enable unqualified
}
