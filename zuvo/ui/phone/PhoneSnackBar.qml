import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// The messenger's snack bar: a check-circle in cyan, or an error mark in red, then the text.
Rectangle {
    id: bar
    objectName: "phoneSnackBar"
    property PhoneMessenger messenger
    readonly property bool error: messenger ? messenger.error : false

    visible: messenger ? messenger.shown : false
    implicitHeight: Math.max(48, row.implicitHeight + 28)
    height: implicitHeight
    radius: ZuvoScale.theme.buttonRadius
    color: ZuvoPalette.surfaceHigh

    Row {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12

        ZuvoIcon {
            objectName: "phoneSnackBarIcon"
            anchors.verticalCenter: parent.verticalCenter
            name: bar.error ? "error_outline" : "check_circle_outline"
            size: 20
            color: bar.error ? ZuvoPalette.error : ZuvoPalette.cyan
        }
        ZuvoText {
            objectName: "phoneSnackBarText"
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - 20 - row.spacing
            role: "bodyLarge"
            text: bar.messenger ? bar.messenger.text : ""
            wrapMode: Text.Wrap
            maximumLineCount: 3
        }
    }
}
