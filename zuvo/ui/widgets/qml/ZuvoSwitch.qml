import QtQuick
import QtQuick.Templates as T
import Zuvo.Widgets

// An on/off switch: violet track with a light thumb when on, a raised track with a dim thumb when off.
T.Switch {
    id: control
    readonly property real s: ZuvoScale.scale

    implicitWidth: 52 * s
    implicitHeight: Math.max(ZuvoScale.target, 32 * s)
    focusPolicy: Qt.StrongFocus
    Keys.onReturnPressed: if (enabled) { toggle(); toggled() }
    Keys.onEnterPressed: if (enabled) { toggle(); toggled() }

    indicator: Rectangle {
        width: 52 * control.s
        height: 32 * control.s
        radius: height / 2
        anchors.verticalCenter: parent.verticalCenter
        color: control.checked ? ZuvoPalette.violet : ZuvoPalette.surfaceHigh
        border.width: control.visualFocus ? 2 : 0
        border.color: ZuvoPalette.indigo
        Rectangle {
            width: (control.checked ? 24 : 16) * control.s
            height: width
            radius: width / 2
            anchors.verticalCenter: parent.verticalCenter
            x: control.checked ? parent.width - width - 4 * control.s : 8 * control.s
            color: control.checked ? ZuvoPalette.text : ZuvoPalette.textDim
        }
    }
    contentItem: Item {}
}
