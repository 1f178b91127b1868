pragma ComponentBehavior: Bound

import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// The TV shell's application: a 960 × 540 canvas, scaled uniformly into the window and centred on
// black bars, so every TV screen lays out on the same logical size whatever the window is. On the
// canvas, inside the scopes of the incoming tracker and of the TV's notices: the page stack, whose
// first page is the root, and over it the transfer cards and the toasts, which take no input.
Rectangle {
    id: root
    objectName: "tvApp"
    property ZuvoController controller
    readonly property size canvasSize: Qt.size(960, 540)
    readonly property real canvasScale: Math.min(width / canvasSize.width, height / canvasSize.height)
    readonly property alias model: app
    readonly property alias pages: pages
    color: "black"

    TvAppModel {
        id: app
        controller: root.controller
        pages: pages
    }

    ZuvoApplication {
        id: canvas
        objectName: "tvCanvas"
        width: root.canvasSize.width
        height: root.canvasSize.height
        x: (root.width - width * root.canvasScale) / 2
        y: (root.height - height * root.canvasScale) / 2
        transformOrigin: Item.TopLeft
        scale: root.canvasScale
        theme: ZuvoTheme.tv()

        TvIncomingScope {
            anchors.fill: parent
            incoming: app.incoming
            cardsHeight: cardsOverlay.cardsHeight
            TvNoticesScope {
                anchors.fill: parent
                notices: app.notices
                TvPages {
                    id: pages
                    objectName: "tvPages"
                    anchors.fill: parent
                    focus: true
                    firstPage: Component {
                        TvRoot {
                            controller: root.controller
                        }
                    }
                }
                Item {
                    objectName: "tvLayers"
                    anchors.fill: parent
                    enabled: false
                    activeFocusOnTab: false
                    IncomingOverlay {
                        id: cardsOverlay
                        anchors.fill: parent
                        incoming: app.incoming
                        outgoing: app.outgoing
                    }
                    TvToasts {
                        anchors.fill: parent
                        controller: root.controller
                        tvNotices: app.notices
                    }
                }
            }
        }
    }
    Component.onCompleted: pages.forceActiveFocus()
}
