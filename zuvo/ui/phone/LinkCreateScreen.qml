import QtQuick
import Zuvo.Links

// A new link over the chosen files: the shared creation flow, which the page owns.
PhonePage {
    id: page
    objectName: "linkCreateScreen"
    title: "Share a link"
    property LinkCreateFlowState flow

    LinkCreateFlow {
        anchors.fill: parent
        flow: page.flow
    }
}
