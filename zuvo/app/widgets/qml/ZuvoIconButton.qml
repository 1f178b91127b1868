import QtQuick
import QtQuick.Templates as T
import Zuvo

// An icon-only button, target × target, with a tooltip text for its accessible name.
T.Button {
    id: control
    property string iconName
    property real iconSize: ZuvoScale.theme.iconSize
    property color iconColor: ZuvoPalette.textMuted
    property string tooltip

    implicitWidth: ZuvoScale.target
    implicitHeight: ZuvoScale.target
    focusPolicy: Qt.StrongFocus
    Accessible.name: tooltip
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    contentItem: Item {
        ZuvoIcon {
            anchors.centerIn: parent
            name: control.iconName
            size: control.iconSize
            color: control.enabled ? control.iconColor : ZuvoPalette.textDim
        }
    }
    background: Rectangle {
        radius: width / 2
        color: ZuvoPalette.feedback(control.pressed, control.visualFocus, control.hovered)
    }
}
