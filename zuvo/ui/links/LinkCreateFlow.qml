import QtQuick
import Zuvo.Widgets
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

    // Qt 6.4 will not make these components from a document that binds its components (pragma
    // ComponentBehavior: Bound: "Cannot instantiate bound component outside its creation context"),
    // so they reach the document's ids unbound, which qmllint reports as unqualified.
    // qmllint disable unqualified
    FadingPage {
        index: 1
        current: root.page
        sourceComponent: Page {
            objectName: "link-progress"
            topMargin: 24
            ZuvoText {
                objectName: "link-progress-title"
                role: "titleMedium"
                text: root.flow ? root.flow.progressTitle : ""
            }
            Item { height: 6 }
            ZuvoText {
                objectName: "link-progress-files"
                role: "bodyMedium"
                maximumLineCount: 1
                text: root.flow ? root.flow.uploadLabel : ""
            }
            Item { height: 20 }
            BrandProgressBar {
                objectName: "link-progress-bar"
                value: root.flow ? root.flow.progressValue : 0
            }
            Item { height: 10 }
            ZuvoText {
                objectName: "link-progress-bytes"
                role: "bodySmall"
                tabular: true
                text: root.flow ? root.flow.progressText : ""
            }
            Item { height: 24 }
            Banner {
                icon: "info_outline"
                message: "Keep zuvo open until the upload finishes."
            }
            Item { height: 24 }
            Item {
                height: cancel.implicitHeight
                ZuvoButton {
                    id: cancel
                    objectName: "link-cancel"
                    variant: "outlined"
                    text: "Cancel"
                    onClicked: root.flow.cancel()
                }
            }
        }
    }

    FadingPage {
        index: 2
        current: root.page
        sourceComponent: Page {
            objectName: "link-failed"
            topMargin: 24
            Row {
                spacing: 10
                ZuvoIcon {
                    name: "error_outline"
                    color: ZuvoPalette.error
                    anchors.verticalCenter: parent.verticalCenter
                }
                ZuvoText {
                    objectName: "link-failed-title"
                    role: "titleMedium"
                    text: "The link was not created"
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            Item { height: 10 }
            ZuvoText {
                objectName: "link-failed-error"
                role: "bodyMedium"
                wrapMode: Text.Wrap
                elide: Text.ElideNone
                text: root.flow ? root.flow.errorSentence : ""
            }
            Item { height: 28 }
            GradientButton {
                objectName: "link-retry"
                label: "Retry"
                icon: "refresh"
                expand: true
                pressAction: function() { root.flow.retry() }
            }
            Item { height: 12 }
            Item {
                height: back.implicitHeight
                ZuvoButton {
                    id: back
                    objectName: "link-back"
                    variant: "outlined"
                    text: "Back"
                    onClicked: root.flow.back()
                }
            }
        }
    }

    FadingPage {
        index: 3
        current: root.page
        sourceComponent: LinkResultView {
            result: root.flow ? root.flow.result : null
        }
    }
    // qmllint enable unqualified
}
