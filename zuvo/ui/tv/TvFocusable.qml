import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// A focusable card for the remote. Select taps it; with a `holdAction`, the press-and-hold detector
// takes the select keys first: the card taps on the release, holds after the hold time or at the
// keyboard's first repeat, and the context-menu key holds at once. Without one, select taps on
// key-down. A pointer tap and long press do the same.
ZuvoFocusRing {
    id: card
    property var tapAction: null
    property var holdAction: null
    property bool autofocus: false
    property real inset: 0
    // The unfocused fill.
    property color color: ZuvoPalette.surface
    property string semanticLabel
    default property alias child: slot.data
    readonly property alias hold: detector

    focused: activeFocus
    activeFocusOnTab: true

    Component.onCompleted: if (autofocus) forceActiveFocus()
    onActiveFocusChanged: if (!activeFocus) detector.cancel()

    Keys.onPressed: (event) => {
        if (card.holdAction) {
            event.accepted = detector.handlePress(event.key, event.isAutoRepeat)
        } else if (card.tapAction && TvKeys.isSelectKey(event.key)) {
            event.accepted = true
            if (!event.isAutoRepeat) card.tapAction()
        }
    }
    Keys.onReleased: (event) => {
        if (card.holdAction) event.accepted = detector.handleRelease(event.key, event.isAutoRepeat)
    }

    Accessible.role: tapAction ? Accessible.Button : Accessible.NoRole
    Accessible.name: semanticLabel

    SelectHold {
        id: detector
        onTap: if (card.tapAction) card.tapAction() // qmllint disable type
        onHold: if (card.holdAction) card.holdAction() // qmllint disable type
    }

    Rectangle {
        objectName: card.objectName.length > 0 ? card.objectName + "Fill" : ""
        anchors.fill: parent
        implicitWidth: (slot.children.length > 0 ? slot.children[0].implicitWidth : 0) + 2 * card.inset
        implicitHeight: (slot.children.length > 0 ? slot.children[0].implicitHeight : 0) + 2 * card.inset
        radius: card.radius
        color: card.focused ? ZuvoPalette.surfaceHigh : card.color
        border.width: 1
        border.color: card.focused ? ZuvoPalette.surfaceHigh : ZuvoPalette.border
        Behavior on color { ColorAnimation { duration: 120 } }
        Behavior on border.color { ColorAnimation { duration: 120 } }

        Item {
            id: slot
            anchors.fill: parent
            anchors.margins: card.inset
        }
        MouseArea {
            anchors.fill: parent
            onClicked: if (card.tapAction) card.tapAction() // qmllint disable type
            onPressAndHold: if (card.holdAction) card.holdAction() // qmllint disable type
        }
    }
}
