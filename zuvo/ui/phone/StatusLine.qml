import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// The connection's dot, its sentence and, for the statuses that allow it, "Reconnect".
Item {
    id: line
    objectName: "statusLine"
    property PhoneHomeModel home
    implicitHeight: Math.max(40, sentence.implicitHeight)

    Rectangle {
        id: dot
        objectName: "statusDot"
        width: 8
        height: 8
        radius: 4
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        color: line.home ? line.home.dotColor : ZuvoPalette.textDim
    }
    ZuvoText {
        id: sentence
        objectName: "statusText"
        anchors.left: dot.right
        anchors.leftMargin: 8
        anchors.right: reconnect.visible ? reconnect.left : parent.right
        anchors.verticalCenter: parent.verticalCenter
        role: "bodyMedium"
        color: ZuvoPalette.textMuted
        text: line.home ? line.home.statusText : ""
        elide: Text.ElideRight
    }
    ZuvoButton {
        id: reconnect
        objectName: "statusReconnect"
        visible: line.home ? line.home.showReconnect : false
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        text: "Reconnect"
        onClicked: line.home.reconnect()
    }
}
