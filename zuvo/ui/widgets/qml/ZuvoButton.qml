import QtQuick
import QtQuick.Templates as T
import Zuvo.Widgets

// The theme's standard buttons: "text" (cyan label), "outlined" (1-pixel border outline) and "filled"
// (violet). Each is at least the theme's target height, whatever its label; a focused button is
// pressed by Space, Return and Enter.
T.Button {
    id: control
    property string variant: "text"
    property string iconName
    property real iconSize: 18
    // The label's colour; a text button may set a quieter one.
    property color labelColor: !enabled ? ZuvoPalette.textDim
                             : variant === "text" ? ZuvoPalette.cyan : ZuvoPalette.text

    readonly property real s: ZuvoScale.scale
    readonly property real radius: ZuvoScale.theme.buttonRadius

    implicitWidth: Math.max(variant === "text" ? 48 * s : 64 * s, contentItem.implicitWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(ZuvoScale.target, contentItem.implicitHeight + topPadding + bottomPadding)
    leftPadding: (variant === "text" ? 12 : 24) * s
    rightPadding: leftPadding
    topPadding: 8 * s
    bottomPadding: 8 * s
    focusPolicy: Qt.StrongFocus

    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    // The icon and label, centred in a button made wider than they are.
    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8 * control.s
            ZuvoIcon {
                visible: control.iconName.length > 0
                name: control.iconName
                size: control.iconSize * control.s
                color: label.color
                anchors.verticalCenter: parent.verticalCenter
            }
            ZuvoText {
                id: label
                role: "labelLarge"
                text: control.text
                color: control.labelColor
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    background: Rectangle {
        radius: control.radius
        color: control.variant === "filled" ? (control.enabled ? ZuvoPalette.violet : ZuvoPalette.surfaceHigh)
                                            : "transparent"
        border.width: control.variant === "outlined" ? 1 : 0
        border.color: ZuvoPalette.border
        // Press and hover feedback, clipped to the button's corners.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: ZuvoPalette.feedback(control.pressed, control.visualFocus, control.hovered)
        }
    }
}
