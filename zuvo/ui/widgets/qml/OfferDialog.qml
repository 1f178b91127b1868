import QtQml
import QtQuick
import QtQuick.Templates as T
import Zuvo.Widgets

// The prompt for one offer, in fixed pixels: the title, up to three names with a folder or file icon,
// "and N more", a bar that empties as the offer runs out and the time left, then "Decline" and
// "Accept" (focused first). It closes once: when answered or when the offer resolves elsewhere, and
// right after its first frame when the offer was already resolved. A press outside leaves it open.
T.Dialog {
    id: dialog
    objectName: "offerDialog"
    property OfferDialogModel model
    property bool closedOnce: false

    function closeOnce() {
        if (closedOnce) return
        closedOnce = true
        close()
    }

    // Once closed, keys go where they went before the dialog.
    readonly property DialogFocusReturn focusReturn: DialogFocusReturn { dialog: dialog }
    modal: true
    closePolicy: T.Popup.NoAutoClose
    anchors.centerIn: T.Overlay.overlay
    width: Math.min(T.Overlay.overlay ? T.Overlay.overlay.width - 32 : 340, 340)
    padding: 0
    implicitWidth: width
    implicitHeight: content.implicitHeight

    onOpened: acceptButton.forceActiveFocus()

    // The prompt takes the keyboard back whenever its window gets it (shown again, or clicked after a
    // click elsewhere): Accept has it, unless a control of the prompt kept it, so Return accepts.
    function takeKeyboard() {
        const window = acceptButton.Window.window
        if (!opened || !window || !window.active) return
        for (let at = window.activeFocusItem; at; at = at.parent)
            if (at === content) return
        acceptButton.forceActiveFocus()
    }
    Connections {
        target: acceptButton.Window.window
        function onActiveChanged() { dialog.takeKeyboard() }
    }

    Connections {
        target: dialog.model
        function onCloseRequested() { dialog.closeOnce() }
    }
    background: Rectangle {
        color: ZuvoPalette.surface
        radius: 16
        border.width: 1
        border.color: ZuvoPalette.border
    }
    T.Overlay.modal: Rectangle { color: ZuvoPalette.withAlpha("black", 0.5) }

    contentItem: Column {
        id: content
        Column {
            width: parent.width
            padding: 20
            bottomPadding: 0
            ZuvoText {
                objectName: "offerTitle"
                width: parent.width - 40
                role: "titleMedium"
                color: ZuvoPalette.text
                wrapMode: Text.Wrap
                text: dialog.model ? dialog.model.title : ""
                bottomPadding: 12
            }
            Repeater {
                model: dialog.model ? dialog.model.names : []
                // A row, then 6 below it.
                Item {
                    id: nameItem
                    required property string modelData
                    width: parent.width - 40
                    height: nameRow.height + 6
                    Row {
                        id: nameRow
                        objectName: "offerName"
                        width: parent.width
                        spacing: 10
                        ZuvoIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            size: 18
                            color: ZuvoPalette.indigo
                            name: nameItem.modelData.indexOf("/") >= 0 ? "folder_open" : "insert_drive_file"
                        }
                        ZuvoText {
                            objectName: "offerNameText"
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width - 28
                            role: "bodyMedium"
                            maximumLineCount: 1
                            text: nameItem.modelData
                        }
                    }
                }
            }
            ZuvoText {
                objectName: "offerMore"
                visible: text.length > 0
                role: "bodySmall"
                text: dialog.model ? dialog.model.more : ""
            }
            Item { width: 1; height: 16 }
            BrandProgressBar {
                objectName: "offerBar"
                width: parent.width - 40
                barHeight: 4
                value: dialog.model ? dialog.model.barValue : 0
            }
            Item { width: 1; height: 8 }
            ZuvoText {
                objectName: "offerCountdown"
                role: "bodySmall"
                tabular: true
                text: dialog.model ? dialog.model.countdown : ""
            }
        }
        Row {
            x: parent.width - width
            rightPadding: 16
            topPadding: 16
            bottomPadding: 16
            spacing: 8
            ZuvoButton {
                objectName: "offerDecline"
                anchors.verticalCenter: parent.verticalCenter
                variant: "text"
                text: "Decline"
                labelColor: ZuvoPalette.textMuted
                onClicked: dialog.model.answer(false)
            }
            GradientButton {
                id: acceptButton
                objectName: "offerAccept"
                anchors.verticalCenter: parent.verticalCenter
                label: "Accept"
                autofocus: true
                pressAction: function() { dialog.model.answer(true) }
            }
        }
    }
}
