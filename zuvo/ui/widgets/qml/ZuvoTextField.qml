pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Templates as T
import Zuvo.Widgets

// A text field on the page background: a 1-pixel border outline, 2 pixels of indigo when focused,
// hint text in dim body medium, a cyan cursor and an indigo selection.
T.TextField {
    id: control
    readonly property real s: ZuvoScale.scale
    readonly property var bodyStyle: ZuvoScale.theme.style("bodyLarge")

    implicitWidth: 280 * s
    implicitHeight: Math.max(ZuvoScale.target, contentHeight + topPadding + bottomPadding)
    leftPadding: 16 * s
    rightPadding: 16 * s
    topPadding: 12 * s
    bottomPadding: 12 * s
    verticalAlignment: TextInput.AlignVCenter
    font.family: bodyStyle.family
    font.pixelSize: bodyStyle.size
    color: ZuvoPalette.text
    selectionColor: ZuvoPalette.withAlpha(ZuvoPalette.indigo, 0.35)
    selectedTextColor: ZuvoPalette.text
    placeholderTextColor: ZuvoPalette.textDim
    cursorDelegate: Rectangle {
        width: 2
        color: ZuvoPalette.cyan
        visible: control.activeFocus && control.cursorVisible
    }

    // The templates keep the hint without drawing it.
    Text {
        objectName: "textFieldHint"
        x: control.leftPadding
        y: control.topPadding
        width: control.width - control.leftPadding - control.rightPadding
        height: control.height - control.topPadding - control.bottomPadding
        visible: control.length === 0 && control.preeditText.length === 0
        text: control.placeholderText
        font: control.font
        color: control.placeholderTextColor
        verticalAlignment: control.verticalAlignment
        elide: Text.ElideRight
    }

    background: Rectangle {
        radius: ZuvoScale.theme.fieldRadius
        color: ZuvoPalette.background
        border.width: control.activeFocus ? 2 : 1
        border.color: control.activeFocus ? ZuvoPalette.indigo : ZuvoPalette.border
    }
}
