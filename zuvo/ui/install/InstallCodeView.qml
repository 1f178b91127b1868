import QtQuick
import Zuvo.Widgets

// An install code in a card (getting it, the address to type with its time left, expired, failed),
// then "How to install" and the numbered steps. It only reads the controller (`state`, `address`,
// `error`, `worksFor`) and asks it for a new code through `requestCode`. Sizes are fixed pixels.
Column {
    id: view
    // An InstallCodeController, or a stand-in with its members (the screen tests give one).
    property QtObject controller
    property var steps: []
    // Called with the shown address; without it the ready panel offers no "Copy".
    property var copyAction: null
    property real codeFontSize: 28

    // What the panels read, each read once here: 6.4 knows no members of a QtObject.
    readonly property int codeState: controller ? controller.state : 0 // qmllint disable type
    readonly property string address: controller ? controller.address : "" // qmllint disable type
    readonly property string worksFor: controller ? controller.worksFor : "" // qmllint disable type
    readonly property string error: controller ? controller.error : "" // qmllint disable type
    readonly property bool canCopy: typeof copyAction === "function"

    function requestCode() {
        if (controller) controller.requestCode() // qmllint disable type
    }
    function copyAddress() {
        copyAction(address) // qmllint disable type
    }

    width: parent ? parent.width : 340

    ZuvoCard {
        width: view.width
        height: panel.height + 40

        Loader {
            id: panel
            x: 20
            y: 20
            width: parent.width - 40
            // The panel of the code's state, made anew when the state changes.
            readonly property string file: ["InstallLoadingPanel.qml", "InstallReadyPanel.qml", "InstallExpiredPanel.qml",
                                            "InstallFailedPanel.qml"][view.codeState] || "InstallLoadingPanel.qml"
            onFileChanged: setSource(file, { view: view })
        }
    }

    Item { width: 1; height: 24 }
    ZuvoText {
        x: 4
        width: view.width - 8
        role: "titleSmall"
        color: ZuvoPalette.text
        text: "How to install"
    }
    Item { width: 1; height: 12 }
    Repeater {
        model: view.steps
        Step {
            required property int index
            required property string modelData
            // The column's (the view's) width; a step is without a parent for a moment while the
            // repeater makes or drops it.
            width: parent ? parent.width : 0
            number: index + 1
            instruction: modelData
        }
    }
}
