import QtQuick
import QtQuick.Templates as T
import Zuvo.Widgets

// A one-line edit of one setting: the field (focused on opening; Return saves), the problem the
// validator found under it, a help line, "Cancel" and "Save". Saving runs the validator on the text:
// with a problem the dialog stays open and shows it, without one it closes and `saved` carries the
// trimmed text. Closed any other way, it saves nothing.
ZuvoDialog {
    id: dialog
    objectName: "textSettingDialog"
    property string initial
    property string hint
    property string help
    // At most this many characters; 0 for no limit.
    property int maxLength: 0
    // The e-mail keyboard, without autocorrection.
    property bool emailKeyboard: false
    // "sentences", "words" or "none": what a soft keyboard capitalises.
    property string capitalization: "sentences"
    // Text → problem sentence, or an empty text when it may be saved; none for no check.
    property var validator: null
    property string problem
    signal saved(string text)

    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    anchors.centerIn: T.Overlay.overlay
    width: Math.min(T.Overlay.overlay ? T.Overlay.overlay.width - 32 : 408, 408)
    bottomPadding: 16
    actionsInset: 16

    function save() {
        const text = field.text
        const found = typeof validator === "function" ? (validator(text) || "") : "" // qmllint disable type
        if (found.length > 0) {
            problem = found
            return
        }
        problem = ""
        // The answer goes out before the dialog closes: whoever waits for the closing reads it then.
        saved(text.trim())
        close()
    }

    onAboutToShow: {
        field.text = initial
        problem = ""
    }
    onOpened: field.forceActiveFocus()

    Column {
        width: parent.width
        ZuvoTextField {
            id: field
            objectName: "setting-field"
            width: parent.width
            placeholderText: dialog.hint
            maximumLength: dialog.maxLength > 0 ? dialog.maxLength : 32767
            inputMethodHints: dialog.emailKeyboard
                              ? Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                              : dialog.capitalization === "none" ? Qt.ImhNoAutoUppercase : Qt.ImhNone
            onAccepted: dialog.save()
        }
        ZuvoText {
            objectName: "setting-problem"
            visible: dialog.problem.length > 0
            width: parent.width
            topPadding: 4
            role: "bodySmall"
            color: ZuvoPalette.error
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            text: dialog.problem
        }
        Item { width: 1; height: 8; visible: dialog.help.length > 0 }
        ZuvoText {
            objectName: "setting-help"
            visible: text.length > 0
            width: parent.width
            role: "bodySmall"
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            text: dialog.help
        }
    }

    buttons: [
        LinkTextButton {
            objectName: "setting-cancel"
            text: "Cancel"
            labelColor: ZuvoPalette.textMuted
            onClicked: dialog.close()
        },
        LinkTextButton {
            objectName: "setting-save"
            text: "Save"
            onClicked: dialog.save()
        }
    ]
}
