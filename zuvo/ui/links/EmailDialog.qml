pragma ComponentBehavior: Bound

import QtQml
import QtQuick
import QtQuick.Templates as T
import Zuvo.Widgets
import Zuvo.Links

// Asks for the recipients of a link: the addresses (one to three lines; Return sends), the problem
// with them or with the sending, and a help line naming the sender and where replies go. While a send
// runs, neither the field nor the buttons react and "Send" turns. A press outside closes it; a send
// that ends after that changes nothing.
ZuvoDialog {
    id: dialog
    objectName: "emailDialog"
    // EmailDialogModel
    property EmailDialogModel model
    readonly property bool sending: model ? model.sending : false

    title: "Email it"
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    anchors.centerIn: T.Overlay.overlay
    width: Math.min(T.Overlay.overlay ? T.Overlay.overlay.width - 32 : 408, 408)
    bottomPadding: 16
    actionsInset: 16

    function send() {
        if (model && !sending) model.send(field.text)
    }

    onOpened: field.forceActiveFocus()
    onClosed: if (model) model.dialogClosed()
    Connections {
        target: dialog.model
        function onCloseRequested() { dialog.close() }
    }

    Column {
        width: parent.width
        T.TextArea {
            id: field
            objectName: "email-to"
            readonly property var style: ZuvoScale.theme.style("bodyLarge")
            readonly property real lineHeight: fontMetrics.height
            width: parent.width
            // One line at first, growing to three.
            height: Math.min(implicitHeight, 3 * lineHeight + topPadding + bottomPadding)
            implicitHeight: Math.max(48, contentHeight + topPadding + bottomPadding)
            enabled: !dialog.sending
            clip: true
            leftPadding: 16
            rightPadding: 16
            topPadding: 12
            bottomPadding: 12
            wrapMode: TextEdit.Wrap
            font.family: style.family
            font.pixelSize: style.size
            color: enabled ? ZuvoPalette.text : ZuvoPalette.textMuted
            placeholderText: "name@example.com"
            placeholderTextColor: ZuvoPalette.textDim
            selectionColor: ZuvoPalette.withAlpha(ZuvoPalette.indigo, 0.35)
            selectedTextColor: ZuvoPalette.text
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            Keys.onReturnPressed: dialog.send()
            Keys.onEnterPressed: dialog.send()
            FontMetrics { id: fontMetrics; font: field.font }
            cursorDelegate: Rectangle {
                width: 2
                color: ZuvoPalette.cyan
                visible: field.activeFocus && field.cursorVisible
            }
            background: Rectangle {
                radius: ZuvoScale.theme.fieldRadius
                color: ZuvoPalette.background
                border.width: field.activeFocus ? 2 : 1
                border.color: field.activeFocus ? ZuvoPalette.indigo : ZuvoPalette.border
            }
        }
        ZuvoText {
            objectName: "email-problem"
            visible: text.length > 0
            width: parent.width
            topPadding: 4
            role: "bodySmall"
            color: ZuvoPalette.error
            wrapMode: Text.Wrap
            maximumLineCount: 3
            text: dialog.model ? dialog.model.problem : ""
        }
        Item { width: 1; height: 10 }
        ZuvoText {
            objectName: "email-help"
            width: parent.width
            role: "bodySmall"
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            text: dialog.model ? dialog.model.help : ""
        }
    }

    buttons: [
        LinkTextButton {
            objectName: "email-cancel"
            text: "Cancel"
            enabled: !dialog.sending
            labelColor: ZuvoPalette.textMuted
            onClicked: dialog.close()
        },
        LinkTextButton {
            objectName: "email-send"
            text: "Send"
            enabled: !dialog.sending
            busy: dialog.sending
            onClicked: dialog.send()
        }
    ]
}
