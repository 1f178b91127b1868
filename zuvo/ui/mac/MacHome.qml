pragma ComponentBehavior: Bound

import QtQuick
import Zuvo.Widgets
import Zuvo.Mac

// The first page of a paired Mac: status, staged files, devices as drop and click targets, running
// and failed transfers, missed offers and what was received lately.
Item {
    id: page
    objectName: "macHome"

    MacHomeModel {
        id: home
        ui: MacScope.of
    }

    Flickable {
        objectName: "macHomeFlick"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: column
            x: 20
            y: 16
            width: page.width - 40
            spacing: 12

            Item {
                width: parent.width
                height: 44
                ZuvoLogo {
                    anchors.verticalCenter: parent.verticalCenter
                    logoHeight: 40
                }
                ZuvoIconButton {
                    objectName: "settingsButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    iconName: "settings"
                    tooltip: "Settings"
                    onClicked: MacScope.app().push("MacSettingsPage")
                }
            }
            StatusLine {
                objectName: "statusLine"
                colorName: home.statusColor
                text: home.statusText
            }
            StagedBanner {
                visible: home.staged
                width: parent.width
                line: home.stagedLine
                cancelAction: function() { home.clearStaged() }
            }

            Section { title: "Devices" }
            Repeater {
                model: home.deviceIds
                DropTile {
                    required property int index
                    entry: home.devices[index] || ({})
                    hovered: entry.hovered === true
                    staged: home.staged
                    model: home
                }
            }
            NoDevices {
                visible: home.devices.length === 0
                width: parent.width
                pairAction: function() { MacScope.app().push("PairAnotherPage") }
            }
            ZuvoText {
                objectName: "deviceHint"
                visible: text.length > 0
                width: parent.width
                role: "bodySmall"
                color: ZuvoPalette.textDim
                wrapMode: Text.Wrap
                text: home.deviceHint
            }
            // Share links: the links row, or a new link from what is staged.
            Loader {
                objectName: "linksEntry"
                width: parent.width
                readonly property bool staged: home.staged
                onStagedChanged: load()
                Component.onCompleted: load()
                function load() {
                    if (staged)
                        setSource("MacLinkTarget.qml", { model: home })
                    else
                        setSource("MacLinksRow.qml")
                }
            }

            Section {
                objectName: "activitySection"
                visible: home.activity.length > 0
                title: "Sending and receiving"
            }
            Repeater {
                model: home.activity
                MacActivityRow {
                    width: column.width
                    homeModel: home
                }
            }

            Section { title: "Recently received" }
            Repeater {
                model: home.missed
                MissedRow {
                    required property var modelData
                    required property int index
                    objectName: "missed-" + index
                    width: column.width
                    missed: modelData
                    dismissAction: function() { home.dismissMissed(modelData.key) }
                }
            }
            ZuvoCard {
                objectName: "receivedCard"
                visible: home.received.length > 0
                width: parent.width
                height: rows.implicitHeight
                Column {
                    id: rows
                    width: parent.width
                    Repeater {
                        model: home.received
                        Column {
                            id: receivedRow
                            required property var modelData
                            required property int index
                            width: rows.width
                            ZuvoDivider {
                                visible: receivedRow.index > 0
                                width: parent.width
                            }
                            ReceivedRow {
                                width: parent.width
                                item: receivedRow.modelData
                                revealAction: function() { home.reveal(receivedRow.modelData.id) }
                            }
                        }
                    }
                }
            }
            ZuvoText {
                objectName: "emptyHistory"
                visible: text.length > 0
                width: parent.width
                role: "bodyMedium"
                color: ZuvoPalette.textMuted
                wrapMode: Text.Wrap
                text: home.emptyHistoryText
            }
        }
    }

    DropHint {
        visible: home.dropHint
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 20
    }
}
