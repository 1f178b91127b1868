import QtQml
import Zuvo.Tv

// The release checker's button, the width of its column: "Update" when a release is available,
// "Downloading <n>%" or a spinner while busy, else "Check for updates".
TvButton {
    property TvUpdateModel model
    objectName: model ? model.buttonKey : ""
    label: model ? model.buttonLabel : ""
    icon: model ? model.buttonIcon : ""
    primary: model ? model.buttonPrimary : false
    busy: model ? model.buttonBusy : false
    expand: true
    pressAction: function() { if (model) model.press() }
}
