import QtQuick
import QtQuick.Templates as T
import Zuvo

// The one confirmation dialog: `answered(true)` from its confirming button; `answered(false)` from
// "Cancel" and from any other way of closing it (Escape, a press outside). It answers once per opening.
ZuvoDialog {
    id: dialog
    property string confirmLabel: "OK"
    property bool destructive: false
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
            objectName: "confirmCancel"
            variant: "text"
            text: "Cancel"
            onClicked: dialog.answer(false)
        },
        ZuvoButton {
            objectName: "confirmAccept"
            variant: "text"
            text: dialog.confirmLabel
            onClicked: dialog.answer(true)
        }
    ]
}
