import QtQuick
import Zuvo.Widgets

// An offer that was not answered.
ZuvoCard {
    id: card
    property var missed: ({})
    property var dismissAction: null
    implicitHeight: column.implicitHeight + 24

    ZuvoIcon {
        id: icon
        x: 14
        y: 14
        size: 22
        name: "notifications_paused"
        color: ZuvoPalette.warning
    }
    Column {
        id: column
        anchors.left: icon.right
        anchors.leftMargin: 12
        anchors.right: dismiss.left
        y: 12
        spacing: 2
        ZuvoText {
            width: parent.width
            role: "bodyMedium"
            weightOverride: 500
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            text: card.missed.title || ""
        }
        ZuvoText {
            width: parent.width
            role: "bodySmall"
            color: ZuvoPalette.textMuted
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            text: card.missed.text || ""
        }
    }
    ZuvoIconButton {
        id: dismiss
        objectName: "missedDismiss"
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        iconName: "close"
        tooltip: "Dismiss"
        onClicked: if (typeof card.dismissAction === "function") card.dismissAction() // qmllint disable type
    }
}
