import Zuvo.Widgets

// Asks before a live link is deleted; answers true only from "Delete".
ZuvoConfirmDialog {
    id: dialog
    title: "Delete this link?"
    bodyText: "People who have it will no longer be able to download the files."
    confirmLabel: "Delete"
    destructive: true
    confirmKey: "link-delete-confirm"
    cancelKey: "link-delete-cancel"
    confirmColor: ZuvoPalette.error
    cancelColor: ZuvoPalette.textMuted
    bottomPadding: 16
    actionsInset: 16
}
