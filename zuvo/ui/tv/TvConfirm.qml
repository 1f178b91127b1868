import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// The TV's confirmation: "Cancel", focused first, then the confirming button in red. Only the
// confirming button answers yes; "Cancel" and back answer no.
TvDialog {
    id: dialog
    title: model ? model.title : ""
    body: model ? model.body : ""

    TvButton {
        id: cancel
        objectName: "cancel"
        label: "Cancel"
        autofocus: true
        pressAction: function() { dialog.model.answer(false) }
        KeyNavigation.right: confirm
    }
    TvButton {
        id: confirm
        objectName: "confirm"
        label: dialog.model ? dialog.model.confirmLabel : ""
        color: ZuvoPalette.error
        pressAction: function() { dialog.model.answer(true) }
        KeyNavigation.left: cancel
    }
}
