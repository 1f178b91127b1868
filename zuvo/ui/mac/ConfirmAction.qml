import Zuvo.Widgets

// A confirmation opened from C++: title, text and the action's label come from `model`, which keeps
// the answer (true only from the action's button).
ZuvoConfirmDialog {
    id: dialog
    property DialogAnswer model
    objectName: "confirmAction"
    title: model ? model.title : ""
    bodyText: model ? model.text : ""
    confirmLabel: model ? model.action : ""
    destructive: true
    confirmColor: ZuvoPalette.error
    cancelColor: ZuvoPalette.textMuted
    bottomPadding: 16
    actionsInset: 16
    onAnswered: (confirmed) => { if (model) model.setAnswer(confirmed) }
}
