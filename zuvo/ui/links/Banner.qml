import QtQuick
import Zuvo.Widgets

// A notice box on the surface colour, outlined in its tone (error or indigo), with an icon, the
// message and an optional action at the end: a text button labelled `actionText` (none without it),
// whose press is `actionPressed`.
Rectangle {
    id: banner
    property string message
    property bool isError: false
    property string icon
    property string actionText
    // The automation key of the action's button.
    property string actionKey
    readonly property bool hasAction: actionText.length > 0
    signal actionPressed()
    readonly property color tone: isError ? ZuvoPalette.error : ZuvoPalette.indigo

    color: ZuvoPalette.surface
    radius: 12
    border.width: 1
    border.color: ZuvoPalette.withAlpha(tone, 0.7)
    implicitHeight: Math.max(bannerIcon.height, text.implicitHeight, action.height) + 24
    implicitWidth: 320

    ZuvoIcon {
        id: bannerIcon
        objectName: "bannerIcon"
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        size: 20
        name: banner.icon.length > 0 ? banner.icon : banner.isError ? "error_outline" : "info_outline"
        color: banner.tone
    }
    ZuvoText {
        id: text
        objectName: "bannerMessage"
        anchors.left: bannerIcon.right
        anchors.leftMargin: 12
        anchors.right: action.left
        anchors.verticalCenter: parent.verticalCenter
        role: "bodyMedium"
        color: ZuvoPalette.text
        wrapMode: Text.Wrap
        elide: Text.ElideNone
        text: banner.message
    }
    LinkTextButton {
        id: action
        objectName: banner.actionKey
        visible: banner.hasAction
        anchors.right: parent.right
        anchors.rightMargin: banner.hasAction ? 4 : 14
        anchors.verticalCenter: parent.verticalCenter
        width: banner.hasAction ? implicitWidth : 0
        height: banner.hasAction ? implicitHeight : 0
        text: banner.actionText
        onClicked: banner.actionPressed()
    }
}
