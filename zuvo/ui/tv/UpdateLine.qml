import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// The release checker's caption: nothing while idle or checking, amber for a failure or an update
// that cannot be had, muted otherwise.
TvText {
    property TvUpdateModel model
    objectName: "updateLine"
    textStyle: Tv.caption
    text: model ? model.lineText : ""
    color: model && model.lineWarning ? ZuvoPalette.warning : ZuvoPalette.textMuted
    visible: text.length > 0
    wrapMode: Text.Wrap
}
