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

    readonly property int codeState: controller ? controller.state : 0 // qmllint disable type
    readonly property string address: controller ? controller.address : "" // qmllint disable type
    readonly property bool canCopy: typeof copyAction === "function"

    function requestCode() {
        if (controller) controller.requestCode() // qmllint disable type
    }

    // Qt 6.4 will not make these components from a document that binds its components (pragma
    // ComponentBehavior: Bound: "Cannot instantiate bound component outside its creation context"),
    // so they reach the document's ids unbound, which qmllint reports as unqualified.
    // qmllint disable unqualified
    // The address on one line: shrunk to the card's width, never enlarged.
    component Address: Text {
        property bool dimmed: false
        objectName: "install-address"
        width: parent.width
        height: view.codeFontSize * 1.2
        text: view.address
        font.family: "monospace"
        font.pixelSize: view.codeFontSize
        font.weight: Font.Bold
        verticalAlignment: Text.AlignVCenter
        color: dimmed ? ZuvoPalette.textDim : ZuvoPalette.text
        wrapMode: Text.NoWrap
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 6
    }
    // qmllint enable unqualified

    width: parent ? parent.width : 340

    ZuvoCard {
        width: view.width
        height: panel.height + 40

        Loader {
            id: panel
            x: 20
            y: 20
            width: parent.width - 40
            height: item ? item.implicitHeight : 0 // qmllint disable type
            sourceComponent: [loading, ready, expired, failed][view.codeState] || loading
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

    // Qt 6.4 will not make these components from a document that binds its components (pragma
    // ComponentBehavior: Bound: "Cannot instantiate bound component outside its creation context"),
    // so they reach the document's ids unbound, which qmllint reports as unqualified.
    // qmllint disable unqualified
    Component {
        id: loading
        Column {
            objectName: "install-loading"
            Item {
                width: parent.width
                height: view.codeFontSize * 1.2 + 34
                ZuvoSpinner {
                    anchors.centerIn: parent
                    width: 28
                    height: 28
                    strokeWidth: 3
                }
            }
            ZuvoText {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                role: "bodyMedium"
                color: ZuvoPalette.textMuted
                text: "Getting a code"
            }
        }
    }

    Component {
        id: ready
        Column {
            objectName: "install-ready"
            ZuvoText {
                role: "bodyMedium"
                color: ZuvoPalette.textMuted
                text: "Type this on the TV"
            }
            Item { width: 1; height: 10 }
            Address {}
            Item { width: 1; height: 10 }
            Row {
                spacing: 6
                ZuvoIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "timer"
                    size: 18
                    color: ZuvoPalette.cyan
                }
                ZuvoText {
                    objectName: "install-works-for"
                    anchors.verticalCenter: parent.verticalCenter
                    role: "bodyMedium"
                    color: ZuvoPalette.textMuted
                    text: view.controller ? view.controller.worksFor : ""
                }
            }
            Item { width: 1; height: 20 }
            Row {
                id: buttons
                width: parent.width
                spacing: 10
                readonly property real buttonWidth: view.canCopy ? (width - spacing) / 2 : width
                ZuvoButton {
                    objectName: "install-new"
                    width: buttons.buttonWidth
                    variant: "outlined"
                    iconName: "refresh"
                    iconSize: 20
                    text: "New code"
                    onClicked: view.requestCode()
                }
                ZuvoButton {
                    objectName: "install-copy"
                    visible: view.canCopy
                    width: buttons.buttonWidth
                    variant: "outlined"
                    iconName: "content_copy"
                    iconSize: 20
                    text: "Copy"
                    onClicked: view.copyAction(view.address)
                }
            }
        }
    }

    Component {
        id: expired
        Column {
            objectName: "install-expired"
            ZuvoText {
                role: "bodyMedium"
                color: ZuvoPalette.textDim
                text: "Type this on the TV"
            }
            Item { width: 1; height: 10 }
            Address { dimmed: true }
            Item { width: 1; height: 10 }
            ZuvoText {
                width: parent.width
                role: "bodyMedium"
                color: ZuvoPalette.warning
                wrapMode: Text.Wrap
                elide: Text.ElideNone
                text: "This code expired. Get a new one."
            }
            Item { width: 1; height: 20 }
            GradientButton {
                objectName: "install-new"
                expand: true
                icon: "refresh"
                label: "New code"
                pressAction: function() { view.requestCode() }
            }
        }
    }

    Component {
        id: failed
        Column {
            objectName: "install-failed"
            Row {
                width: parent.width
                spacing: 12
                ZuvoIcon {
                    objectName: "install-failed-icon"
                    anchors.verticalCenter: parent.verticalCenter
                    name: "cloud_off"
                    color: ZuvoPalette.warning
                }
                ZuvoText {
                    objectName: "install-error"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 36
                    role: "bodyLarge"
                    color: ZuvoPalette.warning
                    wrapMode: Text.Wrap
                    elide: Text.ElideNone
                    text: view.controller ? view.controller.error : ""
                    // An empty sentence still takes its line.
                    height: Math.max(implicitHeight, font.pixelSize * lineHeight)
                }
            }
            Item { width: 1; height: 20 }
            GradientButton {
                objectName: "install-retry"
                expand: true
                icon: "refresh"
                label: "Try again"
                pressAction: function() { view.requestCode() }
            }
        }
    }
    // qmllint enable unqualified
}
