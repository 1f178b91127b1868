import QtQuick
import Zuvo.Widgets
import Zuvo.Links
import Zuvo.Phone

// The shared links, with "Share a link" in the title bar.
PhonePage {
    id: page
    objectName: "linksListScreen"
    title: "Shared links"
    actions: [
        ZuvoIconButton {
            objectName: "links-share-link"
            iconName: "add_link"
            tooltip: "Share a link"
            onClicked: PhoneScreens.startLink(page)
        }
    ]

    LinksListView {
        anchors.fill: parent
        controller: ZuvoScope.of
        host: PhoneScreens.linkHost
    }
}
