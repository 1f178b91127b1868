import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// How adding a device ended, with what can be done next.
Centered {
    id: view
    required property AddDeviceModel model
    objectName: "result"
    PairingOutcome {
        width: parent.width
        kind: view.model.resultKind === "success" ? "success" : view.model.resultKind === "failed" ? "error" : "warning"
        icon: view.model.resultKind === "success" ? "check_circle"
            : view.model.resultKind === "conflict" ? "link_off"
            : view.model.resultKind === "again" ? "timer_off" : "error_outline"
        title: view.model.resultTitle
        body: view.model.resultBody
    }
    Item { width: 1; height: 32 }
    GradientButton {
        objectName: "resultDone"
        visible: view.model.resultKind === "success"
        label: "Done"
        expand: true
        pressAction: function() { view.model.done() }
    }
    GradientButton {
        objectName: "resetPhone"
        visible: view.model.resultKind === "conflict"
        label: "Reset this phone"
        expand: true
        busy: view.model.resetting
        pressAction: function() { view.model.resetAndRescan() }
    }
    GradientButton {
        objectName: "scanAgain"
        visible: view.model.resultKind === "again" || view.model.resultKind === "failed"
        label: "Scan again"
        icon: "qr_code_scanner"
        expand: true
        pressAction: function() { view.model.checkCamera() }
    }
    Item { width: 1; height: 8; visible: view.model.resultKind !== "success" }
    ZuvoButton {
        objectName: view.model.resultKind === "conflict" ? "notNow" : "resultClose"
        visible: view.model.resultKind !== "success"
        anchors.horizontalCenter: parent.horizontalCenter
        variant: "text"
        text: view.model.resultKind === "conflict" ? "Not now" : "Close"
        onClicked: view.model.close()
    }
}
