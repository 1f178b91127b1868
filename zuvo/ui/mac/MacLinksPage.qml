import QtQuick
import Zuvo.Widgets
import Zuvo.Links
import Zuvo.Mac

// The shared links, with "New link" in the title bar.
MacPage {
    id: page
    objectName: "macLinks"
    title: "Shared links"
    actions: [
        ZuvoIconButton {
            objectName: "new-link"
            iconName: "add_link"
            tooltip: "New link"
            onClicked: { const host = MacScope.app().linkHost; if (host) host.pickLink() }
        }
    ]

    LinksListView {
        anchors.fill: parent
        controller: ZuvoScope.of
        host: MacScope.app() ? MacScope.app().linkHost : null
    }
}
