import QtQuick
import Zuvo
import Zuvo.Links

// The new name of this Mac, opened from C++ with the current name as the model's text; "Save" and
// Return answer the trimmed text, anything else answers nothing.
TextSettingDialog {
    id: dialog
    property DialogAnswer model
    objectName: "renameDialog"
    title: "Rename this Mac"
    initial: model ? model.text : ""
    hint: "Name"
    maxLength: 40
    capitalization: "words"
    onSaved: (text) => { if (model) model.setAnswer(text) }
}
