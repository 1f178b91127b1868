import QtQuick
import Zuvo.Widgets
import Zuvo.Mac

// A join code for a phone to scan, with the pairing run behind it; a run exists only while the
// window is visible.
Item {
    id: panel
    objectName: "joinPanel"
    property var pairedAction: null
    implicitWidth: 300
    implicitHeight: Math.max(spinner.height, code.implicitHeight, failure.implicitHeight)

    JoinPanelState {
        id: joinState
        ui: MacScope.of
        onPaired: if (typeof panel.pairedAction === "function") panel.pairedAction() // qmllint disable type
    }

    ZuvoSpinner {
        id: spinner
        objectName: "joinSpinner"
        anchors.centerIn: parent
        width: 40
        height: 40
        visible: joinState.mode === "waiting"
    }
    Loader {
        id: code
        anchors.centerIn: parent
        active: joinState.mode === "code"
        // A new code gets a new card, with its own countdown.
        property string shownCode: joinState.code
        onShownCodeChanged: if (active) { active = false; active = Qt.binding(() => joinState.mode === "code") }
        Component.onCompleted: setSource("JoinQrCard.qml", { joinState: joinState })
    }
    Column {
        id: failure
        objectName: "joinFailure"
        visible: joinState.mode === "failure"
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 12
        ZuvoIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "link_off"
            size: 48
            color: ZuvoPalette.warning
        }
        ZuvoText {
            objectName: "joinFailureTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            role: "titleLarge"
            wrapMode: Text.Wrap
            text: joinState.failureTitle
        }
        ZuvoText {
            objectName: "joinFailureBody"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            role: "bodyMedium"
            color: ZuvoPalette.textMuted
            wrapMode: Text.Wrap
            text: joinState.failureBody
        }
        GradientButton {
            objectName: "showNewCode"
            label: "Show a new code"
            icon: "qr_code_2"
            expand: true
            pressAction: function() { joinState.start() }
        }
    }
}
