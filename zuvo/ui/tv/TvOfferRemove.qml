import QtQuick
import Zuvo.Tv

// Offers to remove an item from the list: "Remove from list", focused first, answers yes; "Cancel"
// and back answer no. The title comes with its paths joined, so they break only at spaces.
TvDialog {
    id: dialog
    title: model ? model.title : ""
    body: model ? model.body : ""

    TvButton {
        id: remove
        objectName: "remove"
        label: dialog.model ? dialog.model.confirmLabel : ""
        icon: "playlist_remove"
        autofocus: true
        pressAction: function() { dialog.model.answer(true) }
        KeyNavigation.right: cancel
    }
    TvButton {
        id: cancel
        objectName: "cancel"
        label: "Cancel"
        pressAction: function() { dialog.model.answer(false) }
        KeyNavigation.left: remove
    }
}
