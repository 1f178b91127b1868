import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// A page pushed over the phone's root: "Back" and the title in the top bar with the page's actions at
// its right, the content below it.
Rectangle {
    id: page
    property string title
    // Buttons at the right of the title bar.
    property alias actions: extra.data
    default property alias content: body.data
    // What "Back" does; the page stack's pop without one.
    property var backAction: null
    color: ZuvoPalette.background

    Rectangle {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        height: 56
        color: ZuvoPalette.background
        ZuvoIconButton {
            id: back
            objectName: "pageBack"
            anchors.left: parent.left
            anchors.leftMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            iconName: "arrow_back"
            iconColor: ZuvoPalette.text
            tooltip: "Back"
            onClicked: {
                if (typeof page.backAction === "function") page.backAction() // qmllint disable type
                else PhoneScreens.back()
            }
        }
        ZuvoText {
            objectName: "pageTitle"
            anchors.left: back.right
            anchors.leftMargin: 8
            anchors.right: extra.left
            anchors.verticalCenter: parent.verticalCenter
            role: "titleLarge"
            color: ZuvoPalette.text
            text: page.title
            maximumLineCount: 1
        }
        Row {
            id: extra
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    Item {
        id: body
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }
}
