import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// The home's links: "Share a link" and "Shared links" with what the uploads do and how many links
// there are. Nothing while links are not available (not started, or not paired).
Column {
    id: entry
    objectName: "phoneLinksEntry"
    visible: links.available

    readonly property PhoneLinksEntryModel entryModel: PhoneLinksEntryModel {
        id: links
        controller: ZuvoScope.of
    }

    // Lists again once the entry is on screen, unless the last listing is fresh.
    Component.onCompleted: Qt.callLater(function() { if (links.available) links.refreshIfStale() }) // qmllint disable type

    component Chevron: ZuvoIcon {
        name: "chevron_right"
        color: ZuvoPalette.textDim
    }

    Item { width: 1; height: 16; visible: links.available }
    SectionTitle { text: "Links"; visible: links.available }
    ZuvoCard {
        visible: links.available
        width: entry.width
        height: rows.implicitHeight
        clip: true
        Column {
            id: rows
            width: parent.width
            ZuvoListRow {
                objectName: "home-share-link"
                width: parent.width
                iconName: "add_link"
                iconColor: ZuvoPalette.cyan
                title: "Share a link"
                subtitle: "For someone without zuvo"
                trailing: Chevron {}
                onClicked: PhoneScreens.startLink(entry)
            }
            ZuvoDivider { width: parent.width }
            ZuvoListRow {
                objectName: "home-shared-links"
                width: parent.width
                iconName: "link"
                title: "Shared links"
                subtitle: links.subtitle
                trailing: Row {
                    LinkCountPill {
                        visible: links.count > 0
                        anchors.verticalCenter: parent.verticalCenter
                        count: links.count
                    }
                    Chevron { anchors.verticalCenter: parent.verticalCenter }
                }
                onClicked: PhoneScreens.openLinks()
            }
        }
    }
}
