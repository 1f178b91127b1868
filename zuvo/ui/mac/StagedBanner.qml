import QtQuick
import Zuvo.Widgets

// Files waiting for the user to pick a device.
Rectangle {
    id: banner
    property string line
    property var cancelAction: null
    objectName: "stagedBanner"
    implicitHeight: 64
    radius: 12
    color: ZuvoPalette.surfaceHigh
    border.width: 1
    border.color: ZuvoPalette.indigo

    ZuvoIcon {
        id: box
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        name: "inventory_2"
        size: 24
        color: ZuvoPalette.indigo
    }
    Column {
        anchors.left: box.right
        anchors.leftMargin: 12
        anchors.right: cancel.left
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        ZuvoText {
            role: "titleSmall"
            text: "Choose a device"
        }
        ZuvoText {
            objectName: "stagedLine"
            width: parent.width
            role: "bodySmall"
            color: ZuvoPalette.textMuted
            elide: Text.ElideRight
            maximumLineCount: 1
            text: banner.line
        }
    }
    ZuvoIconButton {
        id: cancel
        objectName: "stagedCancel"
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        iconName: "close"
        tooltip: "Cancel"
        onClicked: if (typeof banner.cancelAction === "function") banner.cancelAction() // qmllint disable type
    }
}
