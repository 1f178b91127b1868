import QtQuick
import Zuvo.Widgets
import Zuvo.Mac

// "Create a link" in place of the links row while files are staged: the staged paths go into a new
// link (the staging is emptied first, so coming back finds nothing staged).
Rectangle {
    id: tile
    required property MacHomeModel model
    objectName: "mac-create-link"
    implicitHeight: 72
    radius: ZuvoScale.theme.cardRadius
    color: ZuvoPalette.surface
    border.width: 1
    border.color: ZuvoPalette.border

    function create() {
        const paths = tile.model.stagedPaths
        tile.model.clearStaged()
        MacScope.app().push("MacLinkCreatePage", { paths: paths })
    }

    Rectangle {
        id: square
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        width: 44
        height: 44
        radius: 10
        color: ZuvoPalette.background
        ZuvoIcon {
            anchors.centerIn: parent
            name: "add_link"
            color: ZuvoPalette.cyan
        }
    }
    Column {
        anchors.left: square.right
        anchors.leftMargin: 14
        anchors.right: chevron.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        ZuvoText {
            width: parent.width
            role: "bodyLarge"
            weightOverride: 500
            color: ZuvoPalette.text
            text: "Create a link"
        }
        ZuvoText {
            width: parent.width
            role: "bodySmall"
            text: "For someone without zuvo"
        }
    }
    ZuvoIcon {
        id: chevron
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        name: "chevron_right"
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: tile.create()
    }
}
