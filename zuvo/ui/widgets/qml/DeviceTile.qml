import QtQuick
import Zuvo.Widgets

// Another device of the group: its kind's icon, its name and its state. A press (or Space, Return,
// Enter while focused) calls `tapAction` when there is one.
ZuvoFocusRing {
    id: tile
    // { name, kind: "mac" | "tv" | "phone", state: "ready" | "asleep" | "offline" }
    property var entry: ({})
    property var tapAction: null
    property alias trailing: trailingSlot.data

    readonly property real s: ZuvoScale.scale
    readonly property bool offline: entry.state === "offline"

    focused: activeFocus
    radius: ZuvoScale.isTv ? 24 : 16
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: entry.name || ""

    function tap() {
        if (typeof tapAction === "function") tapAction() // qmllint disable type
    }
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            tile.tap()
        }
    }

    Rectangle {
        objectName: "deviceTileBody"
        anchors.fill: parent
        implicitWidth: 300 * tile.s
        // Whole pixels: the text's proportional line heights are fractional, and a fractional
        // height lets the clip cut off the bottom border.
        implicitHeight: Math.ceil(Math.max(44 * tile.s, info.implicitHeight) + 28 * tile.s)
        radius: tile.radius
        color: tile.focused ? ZuvoPalette.surfaceHigh : ZuvoPalette.surface
        border.width: tile.focused ? 0 : 1
        border.color: ZuvoPalette.border
        clip: true

        MouseArea {
            anchors.fill: parent
            onClicked: tile.tap()
        }
        Rectangle {
            id: badge
            x: 16 * tile.s
            anchors.verticalCenter: parent.verticalCenter
            width: 44 * tile.s
            height: width
            radius: 12 * tile.s
            color: ZuvoPalette.background
            ZuvoIcon {
                objectName: "deviceTileIcon"
                anchors.centerIn: parent
                size: 24 * tile.s
                name: ZuvoTheme.deviceIcon(tile.entry.kind)
                color: tile.offline ? ZuvoPalette.textDim : ZuvoPalette.text
            }
        }
        Column {
            id: info
            anchors.left: badge.right
            anchors.leftMargin: 14 * tile.s
            anchors.right: trailingSlot.left
            anchors.rightMargin: trailingSlot.width > 0 ? 8 * tile.s : 0
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4 * tile.s
            ZuvoText {
                objectName: "deviceTileName"
                width: parent.width
                role: "bodyLarge"
                weightOverride: 500
                color: tile.offline ? ZuvoPalette.textMuted : ZuvoPalette.text
                text: tile.entry.name || ""
                maximumLineCount: 1
            }
            Row {
                spacing: 8 * tile.s
                StateDot {
                    objectName: "deviceTileDot"
                    state: tile.entry.state || "offline"
                    size: 8 * tile.s
                    anchors.verticalCenter: parent.verticalCenter
                }
                ZuvoText {
                    objectName: "deviceTileState"
                    role: "bodySmall"
                    text: tile.entry.state === "ready" ? "Ready" : tile.entry.state === "asleep" ? "Asleep" : "Offline"
                }
            }
        }
        Item {
            id: trailingSlot
            anchors.right: parent.right
            anchors.rightMargin: 16 * tile.s
            anchors.verticalCenter: parent.verticalCenter
            width: childrenRect.width
            height: childrenRect.height
        }
    }
}
