import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// Whether files from the device are accepted without asking; while they are not, the subtitle says so.
Item {
    id: tile
    property DeviceSheetModel model
    readonly property bool accepts: model ? model.acceptsAutomatically : true

    implicitHeight: Math.max(56, texts.implicitHeight + 16)

    ZuvoIcon {
        id: icon
        anchors.left: parent.left
        anchors.leftMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        name: "verified_user"
    }
    Column {
        id: texts
        anchors.left: icon.right
        anchors.leftMargin: 16
        anchors.right: toggle.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        ZuvoText {
            objectName: "acceptAutomaticallyTitle"
            width: parent.width
            role: "bodyLarge"
            color: ZuvoPalette.text
            text: "Accept files automatically"
        }
        ZuvoText {
            objectName: "acceptAutomaticallySubtitle"
            visible: !tile.accepts
            width: parent.width
            role: "bodySmall"
            wrapMode: Text.Wrap
            text: "zuvo asks before it accepts files from this device."
        }
    }
    ZuvoSwitch {
        id: toggle
        objectName: "acceptAutomatically"
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        checked: tile.accepts
        onToggled: {
            if (tile.model) tile.model.setAcceptsAutomatically(checked)
            // The switch shows the controller's answer again once it has changed.
            checked = Qt.binding(function() { return tile.accepts })
        }
    }
}
