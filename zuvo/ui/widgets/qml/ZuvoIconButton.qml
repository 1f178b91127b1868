import QtQuick
import QtQuick.Templates as T
import Zuvo.Widgets

// An icon-only button, target × target. Its tooltip text is its accessible name and shows under it
// while the pointer rests on it, after the usual tooltip delay.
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
    hoverEnabled: true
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

    T.ToolTip {
        id: tip
        objectName: "iconButtonTooltip"
        visible: control.hovered && control.tooltip.length > 0
        // 6.4 describes Qt.styleHints as a QObject without its members.
        delay: Qt.styleHints.mousePressAndHoldInterval // qmllint disable type
        text: control.tooltip
        x: (control.width - width) / 2
        y: control.height + 4
        margins: 4
        leftPadding: 10
        rightPadding: 10
        topPadding: 6
        bottomPadding: 6
        implicitWidth: implicitContentWidth + leftPadding + rightPadding
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        contentItem: ZuvoText {
            objectName: "iconButtonTooltipText"
            role: "bodySmall"
            color: ZuvoPalette.text
            text: tip.text
        }
        background: Rectangle {
            radius: 6
            color: ZuvoPalette.surfaceHigh
            border.width: 1
            border.color: ZuvoPalette.border
        }
    }
}
