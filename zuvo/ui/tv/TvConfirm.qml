import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// The TV's confirmation: "Cancel", focused first, then the confirming button in red. Only the
// confirming button answers yes; "Cancel" and back answer no.
TvDialog {
    id: dialog
    // The inherited model as the type this dialog is made with, so the lint checks what it reads.
    readonly property TvConfirmModel question: dialog.model as TvConfirmModel
    title: dialog.question ? dialog.question.title : ""
    body: dialog.question ? dialog.question.body : ""

    TvButton {
        id: cancel
        objectName: "cancel"
        label: "Cancel"
        autofocus: true
        pressAction: function() { dialog.question.answer(false) }
        KeyNavigation.right: confirm
    }
    TvButton {
        id: confirm
        objectName: "confirm"
        label: dialog.question ? dialog.question.confirmLabel : ""
        color: ZuvoPalette.error
        pressAction: function() { dialog.question.answer(true) }
        KeyNavigation.left: cancel
    }
}
