pragma ComponentBehavior: Bound

import QtQml
import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// One offer, full screen: the sender's kind and who sends what, up to three names and "and N more",
// a bar and a countdown that run out with the offer, then "Accept" (focused first) and "Decline",
// one arrow apart. Back declines. The page leaves the stack once, wherever it stands, when it is
// answered or the offer is settled elsewhere (through `closeAction` when given).
FocusScope {
    id: screen
    objectName: "offer"
    // The route's argument; the state is made from it and the sender's kind among the devices.
    property var offer
    property TvOfferModel model: null
    property var closeAction: null
    // The page stack does not pop this page on back: the back is the decline.
    readonly property bool canGoBack: false

    function backRefused() {
        if (model) model.back()
    }

    Connections {
        target: screen.model
        function onClosePage() {
            if (typeof screen.closeAction === "function") screen.closeAction() // qmllint disable type
            else if (screen.TvPages.stack) screen.TvPages.stack.remove(screen)
        }
    }
    property bool firstFrameSeen: false
    Connections {
        target: screen.Window.window
        enabled: !screen.firstFrameSeen
        function onFrameSwapped() {
            screen.firstFrameSeen = true
            if (screen.model) screen.model.firstFrame()
        }
    }
    Component.onCompleted: {
        if (!model && offer) model = TvOfferModels.make(offer, ZuvoScope.read(), screen)
        if (screen.Window.window) screen.Window.window.update()
    }

    TvBackground {
        anchors.fill: parent

        Column {
            id: content
            anchors.centerIn: parent
            width: Math.min(780, parent.width - 96)
            // A title of three lines over three names could overflow the page: then the whole shrinks
            // to fit rather than losing its buttons.
            scale: Math.min(1, (parent.height - 54) / Math.max(1, implicitHeight))

            Row {
                width: content.width
                spacing: 24
                Rectangle {
                    id: kindBox
                    anchors.verticalCenter: parent.verticalCenter
                    width: 72
                    height: 72
                    radius: 20
                    color: ZuvoPalette.surface
                    ZuvoIcon {
                        objectName: "offerKindIcon"
                        anchors.centerIn: parent
                        name: screen.model ? screen.model.kindIcon : "smartphone"
                        size: 40
                        color: ZuvoPalette.cyan
                    }
                }
                TvText {
                    objectName: "offerTitle"
                    anchors.verticalCenter: parent.verticalCenter
                    width: content.width - kindBox.width - parent.spacing
                    textStyle: Tv.section
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    text: screen.model ? screen.model.title : ""
                }
            }
            Item { width: 1; height: 24; visible: names.count > 0 }
            Repeater {
                id: names
                model: screen.model ? screen.model.names : []
                Item {
                    id: nameRow
                    required property string modelData
                    objectName: "offerName"
                    width: content.width
                    height: nameText.implicitHeight + 8
                    ZuvoIcon {
                        y: (nameText.implicitHeight - height) / 2
                        name: nameRow.modelData.indexOf("/") >= 0 ? "folder_open" : "insert_drive_file"
                        size: 30
                        color: ZuvoPalette.textMuted
                    }
                    TvText {
                        id: nameText
                        x: 30 + 16
                        width: parent.width - x
                        textStyle: Tv.body
                        maximumLineCount: 1
                        elide: Text.ElideRight
                        text: nameRow.modelData
                    }
                }
            }
            TvText {
                objectName: "offerMore"
                visible: text.length > 0
                textStyle: Tv.bodyMuted
                text: screen.model ? screen.model.more : ""
            }
            Item { width: 1; height: 24 }
            BrandProgressBar {
                objectName: "offerBar"
                width: content.width
                barHeight: 8
                value: screen.model ? screen.model.barValue : 0
            }
            Item { width: 1; height: 10 }
            TvText {
                objectName: "offerCountdown"
                textStyle: Tv.tabular
                text: screen.model ? screen.model.countdown : ""
            }
            Item { width: 1; height: 32 }
            Row {
                spacing: 24
                Item {
                    width: 260
                    height: accept.height
                    TvButton {
                        id: accept
                        objectName: "accept"
                        label: "Accept"
                        icon: "check"
                        primary: true
                        autofocus: true
                        expand: true
                        glow: true
                        pressAction: function() { screen.model.answer(true) }
                        KeyNavigation.right: decline
                    }
                }
                TvButton {
                    id: decline
                    objectName: "decline"
                    label: "Decline"
                    color: ZuvoPalette.text
                    glow: true
                    pressAction: function() { screen.model.answer(false) }
                    KeyNavigation.left: accept
                }
            }
        }
    }
}
