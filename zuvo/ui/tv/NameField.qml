import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// A one-line name of at most `maxLength` characters: the hint in a dim colour while empty, a lighter
// fill and the focus ring while focused, a thin outline while not. Return submits when pressed, not
// while a held one repeats; arrow down (held or not) moves on to `next`.
FocusScope {
    id: field
    property alias text: input.text
    property string hint
    property int maxLength: 40
    property bool autofocus: false
    property Item next: null
    readonly property bool focused: input.activeFocus
    signal submitted()

    implicitWidth: 480
    implicitHeight: 84
    activeFocusOnTab: true
    Component.onCompleted: if (autofocus) input.forceActiveFocus()

    ZuvoFocusRing {
        objectName: field.objectName.length > 0 ? field.objectName + "Ring" : ""
        anchors.fill: parent
        focused: field.focused
        radius: 18

        Rectangle {
            objectName: field.objectName.length > 0 ? field.objectName + "Fill" : ""
            anchors.fill: parent
            radius: 18
            color: field.focused ? ZuvoPalette.surfaceHigh : ZuvoPalette.background
            border.width: field.focused ? 0 : 1
            border.color: ZuvoPalette.border

            TextInput {
                id: input
                objectName: field.objectName.length > 0 ? field.objectName + "Input" : ""
                anchors.fill: parent
                leftPadding: 24
                rightPadding: 24
                verticalAlignment: TextInput.AlignVCenter
                focus: true
                clip: true
                maximumLength: field.maxLength
                font.family: Tv.body.family
                font.pixelSize: Tv.body.size
                color: ZuvoPalette.text
                selectionColor: ZuvoPalette.indigo
                cursorVisible: activeFocus
                onAccepted: field.submitted()
                Keys.priority: Keys.BeforeItem
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Down && field.next) {
                        event.accepted = true
                        field.next.forceActiveFocus()
                    } else if (event.isAutoRepeat
                               && (event.key === Qt.Key_Return || event.key === Qt.Key_Enter)) {
                        // Only a fresh press submits: OK held on the button that opened the page
                        // keeps repeating here, and must not submit the field the page starts with.
                        event.accepted = true
                    }
                }
            }
            TvText {
                objectName: field.objectName.length > 0 ? field.objectName + "Hint" : ""
                anchors.verticalCenter: parent.verticalCenter
                x: 24
                width: parent.width - 48
                visible: input.text.length === 0
                textStyle: Tv.body
                color: ZuvoPalette.textDim
                text: field.hint
                maximumLineCount: 1
                elide: Text.ElideRight
            }
        }
    }
}
