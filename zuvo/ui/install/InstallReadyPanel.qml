import QtQuick
import Zuvo.Widgets
import Zuvo.Install

// The install code's panel with a code: the address, its time left, "New code" and "Copy".
Column {
    id: panel
    required property InstallCodeView view
    objectName: "install-ready"
    ZuvoText {
        role: "bodyMedium"
        color: ZuvoPalette.textMuted
        text: "Type this on the TV"
    }
    Item { width: 1; height: 10 }
    InstallAddress { view: panel.view }
    Item { width: 1; height: 10 }
    Row {
        spacing: 6
        ZuvoIcon {
            anchors.verticalCenter: parent.verticalCenter
            name: "timer"
            size: 18
            color: ZuvoPalette.cyan
        }
        ZuvoText {
            objectName: "install-works-for"
            anchors.verticalCenter: parent.verticalCenter
            role: "bodyMedium"
            color: ZuvoPalette.textMuted
            text: panel.view.worksFor
        }
    }
    Item { width: 1; height: 20 }
    Row {
        id: buttons
        width: parent.width
        spacing: 10
        readonly property real buttonWidth: panel.view.canCopy ? (width - spacing) / 2 : width
        ZuvoButton {
            objectName: "install-new"
            width: buttons.buttonWidth
            variant: "outlined"
            iconName: "refresh"
            iconSize: 20
            text: "New code"
            onClicked: panel.view.requestCode()
        }
        ZuvoButton {
            objectName: "install-copy"
            visible: panel.view.canCopy
            width: buttons.buttonWidth
            variant: "outlined"
            iconName: "content_copy"
            iconSize: 20
            text: "Copy"
            onClicked: panel.view.copyAddress()
        }
    }
}
