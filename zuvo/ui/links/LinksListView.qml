pragma ComponentBehavior: Bound

import QtQml
import QtQuick
import Zuvo.Widgets
import Zuvo.Links

// The list of shared links: the listing's error, uploads, links, and the spinner of the first listing
// or the empty state. Pulling down at the top lists again.
Item {
    id: view
    // The application controller, usually ZuvoScope.of where the list is shown.
    property ZuvoController controller
    property LinkHost host
    // The pull that lists again, in pixels past the top.
    readonly property real pullDistance: 64
    property bool pulled: false

    LinksModel {
        id: linksModel
        objectName: "linksModel"
        controller: view.controller
        host: view.host
    }
    readonly property alias model: linksModel

    // One listing once the view is up, when it is still shown by then.
    Component.onCompleted: Qt.callLater(function() { if (view.visible) linksModel.refresh() }) // qmllint disable type

    Loader {
        objectName: "linksUnavailable"
        anchors.fill: parent
        active: !linksModel.available
        source: "LinksUnavailable.qml"
    }

    Flickable {
        id: flick
        objectName: "linksList"
        visible: linksModel.available
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.height
        boundsBehavior: Flickable.DragOverBounds
        // Always pullable, however short the list.
        flickableDirection: Flickable.VerticalFlick
        onDragEnded: if (contentY < -view.pullDistance) { view.pulled = true; linksModel.refresh() }

        Column {
            id: content
            x: 16
            width: flick.width - 32
            topPadding: 8
            bottomPadding: 24
            // The list's content is at least as high as the view, so it can be pulled when short.
            height: Math.max(implicitHeight, flick.height + 1)

            Banner {
                objectName: "linksError"
                visible: linksModel.hasError
                width: parent.width
                isError: true
                message: linksModel.error
                actionText: "Try again"
                actionKey: "linksTryAgain"
                onActionPressed: linksModel.refresh()
            }
            Item { visible: linksModel.hasError; width: 1; height: 12 }

            // Rows that change in place: a card stays the same card while its upload runs.
            Repeater {
                model: linksModel.uploads
                delegate: Column {
                    id: uploadRow
                    required property int index
                    required property var model
                    width: content.width
                    LinkUploadCard {
                        objectName: "linkUpload-" + uploadRow.index
                        width: parent.width
                        upload: uploadRow.model
                        links: linksModel
                    }
                    Item { width: 1; height: 10 }
                }
            }
            Repeater {
                model: linksModel.shares
                delegate: Column {
                    id: shareRow
                    required property var model
                    width: content.width
                    LinkCard {
                        objectName: "link-" + shareRow.model.id
                        width: parent.width
                        share: shareRow.model
                        links: linksModel
                        host: view.host
                        onEmailRequested: (shareId) => view.emailLink(shareId)
                    }
                    Item { width: 1; height: 10 }
                }
            }

            readonly property bool nothing: linksModel.uploads.count === 0 && linksModel.shares.count === 0
            Item {
                visible: content.nothing && linksModel.refreshing && !linksModel.everListed
                width: parent.width
                height: 48 + spinner.height
                ZuvoSpinner {
                    id: spinner
                    objectName: "linksSpinner"
                    y: 48
                    width: 36
                    height: 36
                    anchors.horizontalCenter: parent.horizontalCenter
                }
            }
            Item {
                objectName: "linksEmptyBox"
                visible: content.nothing && !(linksModel.refreshing && !linksModel.everListed)
                         && !linksModel.hasError
                width: parent.width
                height: flick.height > 120 ? flick.height - 64 : 360
                EmptyState {
                    objectName: "linksEmpty"
                    message: "No shared links yet. A link sends files to someone without zuvo."
                    actionLabel: "Share a link"
                    actionIcon: "link"
                    action: function() { if (view.host) view.host.pickLink() }
                }
            }
        }
    }

    // The pull's indicator: cyan on the surface colour, while pulling and while that listing runs.
    Rectangle {
        objectName: "linksRefreshIndicator"
        visible: flick.visible && (flick.contentY < -8 || (view.pulled && linksModel.refreshing))
        anchors.horizontalCenter: parent.horizontalCenter
        y: Math.min(view.pullDistance, Math.max(8, -flick.contentY - height))
        width: 40
        height: 40
        radius: 20
        color: ZuvoPalette.surface
        ZuvoSpinner {
            anchors.centerIn: parent
            width: 24
            height: 24
            strokeWidth: 3
            color: ZuvoPalette.cyan
        }
    }
    Connections {
        target: linksModel
        function onChanged() { if (!linksModel.refreshing) view.pulled = false }
    }

    function emailLink(shareId) { linksModel.emailLink(shareId, view) }
}
