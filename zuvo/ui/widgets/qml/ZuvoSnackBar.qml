import QtQuick
import Zuvo.Widgets

// A floating one-line message on the raised surface, with an optional cyan action.
Rectangle {
    id: bar
    property string text
    property string actionLabel
    signal action()
    readonly property real s: ZuvoScale.scale

    implicitWidth: 344 * s
    implicitHeight: Math.max(48 * s, message.implicitHeight + 28 * s)
    radius: ZuvoScale.theme.buttonRadius
    color: ZuvoPalette.surfaceHigh

    ZuvoText {
        id: message
        anchors.left: parent.left
        anchors.leftMargin: 16 * bar.s
        anchors.right: actionButton.visible ? actionButton.left : parent.right
        anchors.rightMargin: 8 * bar.s
        anchors.verticalCenter: parent.verticalCenter
        role: "bodyLarge"
        text: bar.text
        wrapMode: Text.Wrap
        maximumLineCount: 2
    }
    ZuvoButton {
        id: actionButton
        visible: bar.actionLabel.length > 0
        anchors.right: parent.right
        anchors.rightMargin: 4 * bar.s
        anchors.verticalCenter: parent.verticalCenter
        text: bar.actionLabel
        onClicked: bar.action()
    }
}
