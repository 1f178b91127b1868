import QtQuick
import Zuvo.Widgets

// A notice box on the surface colour, outlined in its tone (error or indigo), with an icon, the
// message and an optional action at the end.
Rectangle {
    id: banner
    property string message
    property bool isError: false
    property string icon
    property Component action: null
    readonly property color tone: isError ? ZuvoPalette.error : ZuvoPalette.indigo

    color: ZuvoPalette.surface
    radius: 12
    border.width: 1
    border.color: ZuvoPalette.withAlpha(tone, 0.7)
    implicitHeight: Math.max(bannerIcon.height, text.implicitHeight, actionLoader.height) + 24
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
        anchors.right: actionLoader.left
        anchors.verticalCenter: parent.verticalCenter
        role: "bodyMedium"
        color: ZuvoPalette.text
        wrapMode: Text.Wrap
        elide: Text.ElideNone
        text: banner.message
    }
    Loader {
        id: actionLoader
        anchors.right: parent.right
        anchors.rightMargin: banner.action ? 4 : 14
        anchors.verticalCenter: parent.verticalCenter
        sourceComponent: banner.action
        width: item ? item.implicitWidth : 0 // qmllint disable type
        height: item ? item.implicitHeight : 0 // qmllint disable type
    }
}
