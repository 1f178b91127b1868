import QtQuick
import QtQuick.Templates as T
import Zuvo.Widgets

// The link screens' text button: at least 40 by 40, 10 of inner space at the sides, a label in the
// label large style at 14 in the given colour, with an optional icon before it.
T.Button {
    id: control
    property color labelColor: ZuvoPalette.cyan
    property string iconName
    property real iconSize: 18
    // A spinner in place of the label while what the button started runs.
    property bool busy: false

    implicitWidth: Math.max(40, contentItem.implicitWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(40, contentItem.implicitHeight + topPadding + bottomPadding)
    leftPadding: 10
    rightPadding: 10
    topPadding: 4
    bottomPadding: 4
    focusPolicy: Qt.StrongFocus
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    contentItem: Row {
        spacing: 6
        opacity: control.busy ? 0 : 1
        ZuvoIcon {
            visible: control.iconName.length > 0
            name: control.iconName
            size: control.iconSize
            color: label.color
            anchors.verticalCenter: parent.verticalCenter
        }
        ZuvoText {
            id: label
            role: "labelLarge"
            font.pixelSize: 14
            text: control.text
            color: control.enabled ? control.labelColor : ZuvoPalette.textDim
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    ZuvoSpinner {
        objectName: "linkButtonSpinner"
        visible: control.busy
        anchors.centerIn: parent
        width: 20
        height: 20
        strokeWidth: 2
    }
    background: Rectangle {
        radius: 8
        color: ZuvoPalette.feedback(control.pressed, control.visualFocus, control.hovered)
    }
}
