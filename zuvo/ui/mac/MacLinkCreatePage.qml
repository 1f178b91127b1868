import QtQuick
import Zuvo.Widgets
import Zuvo.Links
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
        // Qt 6.4 will not make these components from a document that binds its components (pragma
        // ComponentBehavior: Bound: "Cannot instantiate bound component outside its creation context"),
        // so they reach the document's ids unbound, which qmllint reports as unqualified.
        // qmllint disable unqualified
        sourceComponent: LinkCreateFlow { flow: create.flow }
        // qmllint enable unqualified
    }
}
