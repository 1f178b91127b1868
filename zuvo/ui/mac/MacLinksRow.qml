import QtQuick
import Zuvo.Widgets
import Zuvo.Mac

// "Shared links" on the home page: lists the links again whenever the window is shown, tells how many
// uploads run, counts the links, and opens the links page. Nothing while links are not available.
Item {
    id: row
    objectName: "macLinksRow"
    implicitHeight: rowState.available ? card.height : 0
    visible: rowState.available

    MacLinksRowState {
        id: rowState
        ui: MacScope.of
    }
    Component.onCompleted: {
        rowState.setShown(true)
        Qt.callLater(function() { rowState.onVisible() }) // qmllint disable type
    }
    Component.onDestruction: rowState.setShown(false)

    ZuvoCard {
        id: card
        width: row.width
        height: item.implicitHeight
        ZuvoListRow {
            id: item
            objectName: "mac-shared-links"
            width: parent.width
            iconName: "link"
            iconColor: ZuvoPalette.cyan
            title: "Shared links"
            subtitle: rowState.subtitle
            background: Item {}
            trailing: Row {
                spacing: 8
                Rectangle {
                    objectName: "linksCount"
                    visible: rowState.count > 0
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.max(height, countText.implicitWidth + 14)
                    height: 22
                    radius: height / 2
                    color: ZuvoPalette.surfaceHigh
                    ZuvoText {
                        id: countText
                        objectName: "linksCountText"
                        anchors.centerIn: parent
                        role: "labelMedium"
                        tabular: true
                        color: ZuvoPalette.text
                        text: rowState.count
                    }
                }
                ZuvoIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "chevron_right"
                }
            }
            onClicked: MacScope.app().openLinks()
        }
    }
}
