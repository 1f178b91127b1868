import QtQuick
import Zuvo.Widgets
import Zuvo.Mac

// A new link from picked or staged paths: a spinner while their files are gathered, then the creation
// flow, or a sentence when there is nothing to put in a link.
MacPage {
    id: page
    objectName: "macLinkCreate"
    title: "Share a link"
    property var paths: []

    MacLinkCreateState {
        id: create
        objectName: "linkCreateState"
        ui: MacScope.of
        host: MacScope.app() ? MacScope.app().linkHost : null
        paths: page.paths
    }

    ZuvoSpinner {
        objectName: "linkGathering"
        visible: !create.gathered
        anchors.centerIn: parent
    }
    // Centred in the page's body by itself.
    EmptyState {
        objectName: "linkNothing"
        visible: create.gathered && create.flow === null
        message: "There are no files to put in a link there."
    }
    // The shared creation flow, over the gathered files.
    Loader {
        objectName: "linkFlowView"
        anchors.fill: parent
        active: create.gathered && create.flow !== null
        Component.onCompleted: setSource("MacLinkFlow.qml", { create: create })
    }
}
