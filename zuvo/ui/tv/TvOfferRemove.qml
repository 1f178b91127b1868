import QtQuick
import Zuvo.Tv

// Offers to remove an item from the list: "Remove from list", focused first, answers yes; "Cancel"
// and back answer no. The title comes with its paths joined, so they break only at spaces.
TvDialog {
    id: dialog
    // The inherited model as the type this dialog is made with, so the lint checks what it reads.
    readonly property TvConfirmModel question: dialog.model as TvConfirmModel
    title: dialog.question ? dialog.question.title : ""
    body: dialog.question ? dialog.question.body : ""

    TvButton {
        id: remove
        objectName: "remove"
        label: dialog.question ? dialog.question.confirmLabel : ""
        icon: "playlist_remove"
        autofocus: true
        pressAction: function() { dialog.question.answer(true) }
        KeyNavigation.right: cancel
    }
    TvButton {
        id: cancel
        objectName: "cancel"
        label: "Cancel"
        pressAction: function() { dialog.question.answer(false) }
        KeyNavigation.left: remove
    }
}
