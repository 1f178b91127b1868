import QtQml
import QtQuick.Templates as T
import Zuvo.Widgets
import Zuvo.Phone

// The phone's confirmation: the title, the body, then the cancel label and the confirm label (red
// when it destroys something). Only the confirming button answers yes; "Cancel", Escape and a press
// outside close it with no.
ZuvoDialog {
    id: dialog
    objectName: "confirmAction"
    property ConfirmActionModel model

    title: model ? model.title : ""
    bodyText: model ? model.body : ""
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    actionsInset: 16

    Connections {
        target: dialog.model
        function onCloseRequested() { dialog.close() }
    }

    buttons: [
        ZuvoButton {
            objectName: "confirmCancel"
            variant: "text"
            text: dialog.model ? dialog.model.cancelLabel : "Cancel"
            labelColor: ZuvoPalette.textMuted
            onClicked: dialog.close()
        },
        ZuvoButton {
            objectName: "confirmAccept"
            variant: "text"
            text: dialog.model ? dialog.model.confirmLabel : ""
            labelColor: dialog.model && dialog.model.destructive ? ZuvoPalette.error : ZuvoPalette.cyan
            onClicked: dialog.model.confirm()
        }
    ]
}
