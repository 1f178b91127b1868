import Zuvo.Widgets

// The new name of this device, opened from C++ with the title and the current name in the model;
// "Save" and Return answer the trimmed text, anything else answers nothing.
TextSettingDialog {
    id: dialog
    property DialogAnswer model
    objectName: "renameDialog"
    title: model ? model.title : ""
    initial: model ? model.text : ""
    hint: "Name"
    maxLength: 40
    capitalization: "words"
    onSaved: (text) => { if (model) model.setAnswer(text) }
}
