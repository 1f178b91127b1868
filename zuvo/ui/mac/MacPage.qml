import QtQuick
import Zuvo.Widgets
import Zuvo.Mac

// A page pushed over the home page: the title bar with its actions and "Back", the content below it.
Rectangle {
    id: page
    property string title
    // Buttons of the title bar, left of "Back".
    property alias actions: extra.data
    default property alias content: body.data
    color: ZuvoPalette.background

    ZuvoAppBar {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        title: page.title
        Row { id: extra }
        ZuvoIconButton {
            objectName: "pageBack"
            iconName: "arrow_back"
            tooltip: "Back"
            onClicked: MacScope.app().pop()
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
