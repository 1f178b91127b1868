pragma ComponentBehavior: Bound

import QtQml
import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// The TV's pairing screen: the brand, what pairing does, the last failure and a join code as a QR
// card, renewed when it runs out; after a success, the confirmation. On the first pairing
// (`another` false) it hands over through `done`, the root's callback; from settings it leaves the
// page stack (through `leaveAction` when given).
FocusScope {
    id: screen
    objectName: "pairing"
    property bool another: false
    property var done: null
    property var leaveAction: null
    readonly property alias model: pairing

    TvPairingModel {
        id: pairing
        another: screen.another
        handsOver: typeof screen.done === "function"
        onDone: screen.done() // qmllint disable type
        onPopRequested: {
            if (typeof screen.leaveAction === "function") screen.leaveAction() // qmllint disable type
            else if (screen.TvPages.stack) screen.TvPages.stack.remove(screen)
        }
    }

    // The first code is asked for once the screen has been drawn.
    property bool started: false
    Connections {
        target: screen.Window.window
        enabled: !screen.started
        function onFrameSwapped() {
            screen.started = true
            pairing.start()
        }
    }
    Component.onCompleted: {
        pairing.controller = ZuvoScope.read()
        if (screen.Window.window) screen.Window.window.update()
    }

    TvBackground {
        anchors.fill: parent

        TvConfirmation {
            visible: pairing.confirmed
            anchors.centerIn: parent
            width: parent.width - 96
            title: pairing.successTitle
            body: pairing.successBody
        }

        Item {
            visible: !pairing.confirmed
            anchors.fill: parent
            anchors.leftMargin: 48
            anchors.rightMargin: 48
            anchors.topMargin: 27
            anchors.bottomMargin: 27

            // A long failure sentence under the texts could overflow the page: then the column
            // shrinks to fit, from its left edge, rather than being cut off.
            Column {
                id: texts
                anchors.left: parent.left
                anchors.right: codeBox.left
                anchors.rightMargin: 48
                anchors.verticalCenter: parent.verticalCenter
                transformOrigin: Item.Left
                scale: Math.min(1, parent.height / Math.max(1, implicitHeight))

                ZuvoLogo {
                    objectName: "pairingLockup"
                    logoHeight: 96
                    asset: "assets/brand/lockup_dark_file_mover.png"
                }
                Item { width: 1; height: 40 }
                TvText {
                    objectName: "pairingTitle"
                    width: texts.width
                    textStyle: Tv.title
                    // In the title's size; a title too long for one line beside the code wraps.
                    wrapMode: Text.Wrap
                    text: pairing.title
                }
                Item { width: 1; height: 16 }
                TvText {
                    objectName: "pairingText"
                    width: texts.width
                    wrapMode: Text.Wrap
                    textStyle: Tv.bodyMuted
                    text: pairing.text
                }
                Item { width: 1; height: 24; visible: getApp.visible }
                TvText {
                    id: getApp
                    objectName: "pairingGetApp"
                    visible: !pairing.another
                    width: texts.width
                    wrapMode: Text.Wrap
                    textStyle: Tv.caption
                    text: pairing.getAppLine
                }
                Item { width: 1; height: 24; visible: errorRow.visible }
                Item {
                    id: errorRow
                    objectName: "pairingErrorRow"
                    visible: pairing.error.length > 0
                    width: texts.width
                    height: Math.max(30, errorText.implicitHeight)
                    ZuvoIcon {
                        y: 2
                        name: "error_outline"
                        size: 28
                        color: ZuvoPalette.warning
                    }
                    TvText {
                        id: errorText
                        objectName: "pairingError"
                        x: 28 + 12
                        width: parent.width - x
                        wrapMode: Text.Wrap
                        textStyle: Tv.caption
                        color: ZuvoPalette.warning
                        text: pairing.error
                    }
                }
            }

            Item {
                id: codeBox
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 420
                height: parent.height

                // A new code gets a new card, with its own countdown.
                Repeater {
                    model: pairing.hasRun ? [pairing.code] : []
                    PairingQrCard {
                        required property string modelData
                        objectName: "pairingCard"
                        anchors.centerIn: parent
                        width: codeBox.width
                        code: modelData
                        expiresAt: pairing.expiresAt
                        caption: "Open zuvo on your phone and tap Add device."
                        size: 220
                        expiredAction: function() { pairing.start() }
                    }
                }
            }
        }
    }
}
