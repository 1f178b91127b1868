import QtQuick
import Zuvo.Widgets

// The primary button: a violet gradient, its label (with an icon or, while busy, a spinner) and the
// focus ring. Enabled when it has a `pressAction` and is not busy; a disabled, idle button is drawn at
// 0.45 opacity. A click, or Space, Return or Enter while focused, calls `pressAction` when enabled.
ZuvoFocusRing {
    id: button
    property string label
    property var pressAction: null
    property string icon
    property bool busy: false
    property bool expand: false
    property bool autofocus: false

    readonly property real s: ZuvoScale.scale
    readonly property bool enabledNow: typeof pressAction === "function" && !busy
    // The spinner or icon and the gap after it; nothing without either.
    readonly property real leadWidth: busy ? 30 * s : icon.length > 0 ? 32 * s : 0

    focused: activeFocus
    radius: ZuvoScale.isTv ? 18 : 12
    activeFocusOnTab: true
    opacity: enabledNow || busy ? 1.0 : 0.45
    width: expand && parent ? parent.width : implicitWidth
    Accessible.role: Accessible.Button
    Accessible.name: label

    function press() {
        if (enabledNow) pressAction() // qmllint disable type
    }

    Component.onCompleted: if (autofocus) forceActiveFocus()
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            button.press()
        }
    }

    Rectangle {
        id: body
        anchors.fill: parent
        implicitWidth: button.leadWidth + labelText.implicitWidth + 40 * button.s
        implicitHeight: Math.max(ZuvoScale.target, row.implicitHeight + 16 * button.s)
        radius: button.radius
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: ZuvoPalette.buttonStart }
            GradientStop { position: 1.0; color: ZuvoPalette.buttonEnd }
        }
        // Press and hover feedback within the corners.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            // Pressed: the theme's press colour; hovered: a little lighter, so the button still reads
            // as enabled.
            color: area.pressed && button.enabledNow ? ZuvoPalette.feedback(true, false, false)
                 : area.containsMouse && button.enabledNow ? ZuvoPalette.withAlpha("white", 0.08)
                 : "transparent"
        }
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            onClicked: button.press()
        }
        Row {
            id: row
            objectName: "gradientButtonContent"
            anchors.centerIn: parent
            width: Math.min(button.leadWidth + labelText.implicitWidth, parent.width - 40 * button.s)
            spacing: 0
            ZuvoSpinner {
                objectName: "gradientButtonSpinner"
                visible: button.busy
                width: 20 * button.s
                height: width
                color: ZuvoPalette.text
                strokeWidth: 2.5
                anchors.verticalCenter: parent.verticalCenter
            }
            ZuvoIcon {
                visible: !button.busy && button.icon.length > 0
                name: button.icon
                size: 22 * button.s
                color: ZuvoPalette.text
                anchors.verticalCenter: parent.verticalCenter
            }
            Item {
                visible: button.busy || button.icon.length > 0
                width: 10 * button.s
                height: 1
            }
            ZuvoText {
                id: labelText
                objectName: "gradientButtonLabel"
                role: "labelLarge"
                weightOverride: 600
                color: ZuvoPalette.text
                text: button.label
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(0, Math.min(implicitWidth, row.width - button.leadWidth))
            }
        }
    }
}
