import QtQuick
import Zuvo.Widgets

// An application root: its theme (the phone theme unless told otherwise) holds for every item
// below it, on the theme's page background.
ZuvoThemeRoot {
    id: root
    default property alias content: body.data
    theme: ZuvoTheme.phone()

    Rectangle {
        anchors.fill: parent
        color: ZuvoPalette.background
    }
    Item {
        id: body
        anchors.fill: parent
    }
}
