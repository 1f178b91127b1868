import QtQuick
import QtQuick.Templates as T
import Zuvo.Widgets

// The one confirmation dialog: `answered(true)` from its confirming button; `answered(false)` from
// "Cancel" and from any other way of closing it (Escape, a press outside). It answers once per opening.
ZuvoDialog {
    id: dialog
    property string confirmLabel: "OK"
    property bool destructive: false
    // Automation keys and label colours of the two buttons.
    property string confirmKey: "confirmAccept"
    property string cancelKey: "confirmCancel"
    property color confirmColor: ZuvoPalette.cyan
    property color cancelColor: ZuvoPalette.cyan
    property bool hasAnswered: false
    signal answered(bool confirmed)

    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside

    function answer(confirmed) {
        if (hasAnswered) return
        hasAnswered = true
        answered(confirmed)
        close()
    }

    onAboutToShow: hasAnswered = false
    onClosed: answer(false)

    buttons: [
        ZuvoButton {
            objectName: dialog.cancelKey
            variant: "text"
            text: "Cancel"
            labelColor: dialog.cancelColor
            onClicked: dialog.answer(false)
        },
        ZuvoButton {
            objectName: dialog.confirmKey
            variant: "text"
            text: dialog.confirmLabel
            labelColor: dialog.confirmColor
            onClicked: dialog.answer(true)
        }
    ]
}
