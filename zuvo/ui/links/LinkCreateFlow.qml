import QtQuick
import Zuvo.Links

// Turns chosen files into a share link, filling the page it is put on: the form, the upload's
// progress, its failure with "Retry", and the finished link, in turn by the flow's upload. A change of
// page cross-fades over 200 ms.
Item {
    id: root
    // The flow's state (LinkCreateFlow in C++), made by the shell's page with the chosen files.
    property LinkCreateFlowState flow
    // 0 form, 1 progress, 2 failed, 3 the finished link.
    readonly property int page: flow ? flow.page : 0

    component FadingPage: Loader {
        id: fading
        property int index
        // The page shown now.
        property int current
        anchors.fill: parent
        opacity: current === index ? 1 : 0
        // Kept while it fades out; only the page shown takes input.
        active: current === index || opacity > 0
        visible: opacity > 0
        enabled: current === index
        Behavior on opacity { NumberAnimation { duration: 200 } }
    }

    // The form stays made, so its fields and caret are as they were when an upload is cancelled.
    LinkCreateForm {
        anchors.fill: parent
        flow: root.flow
        opacity: root.page === 0 ? 1 : 0
        visible: opacity > 0
        enabled: root.page === 0
        Behavior on opacity { NumberAnimation { duration: 200 } }
    }

    // The pages after the form, each made while it shows or fades.
    FadingPage {
        index: 1
        current: root.page
        Component.onCompleted: setSource("LinkProgressPage.qml", { creation: root })
    }
    FadingPage {
        index: 2
        current: root.page
        Component.onCompleted: setSource("LinkFailedPage.qml", { creation: root })
    }
    FadingPage {
        index: 3
        current: root.page
        Component.onCompleted: setSource("LinkResultPage.qml", { creation: root })
    }
}
