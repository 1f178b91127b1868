import QtQuick
import Zuvo
import Zuvo.Widgets

// Asks before a live link is deleted; answers true only from "Delete".
ZuvoConfirmDialog {
    id: dialog
    title: "Delete this link?"
    bodyText: "People who have it will no longer be able to download the files."
    confirmLabel: "Delete"
    destructive: true
    bottomPadding: 16
    leftPadding: 16
    rightPadding: 16

    buttons: [
        LinkTextButton {
            objectName: "link-delete-cancel"
            text: "Cancel"
            labelColor: ZuvoPalette.textMuted
            onClicked: dialog.answer(false)
        },
        LinkTextButton {
            objectName: "link-delete-confirm"
            text: "Delete"
            labelColor: ZuvoPalette.error
            onClicked: dialog.answer(true)
        }
    ]
}
