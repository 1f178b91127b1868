pragma ComponentBehavior: Bound

import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// The home page, one scrolling column: the header, the connection, the devices to send to, the
// transfers in progress and the received items.
Flickable {
    id: home
    objectName: "homeScreen"
    property var settingsAction: function() { PhoneScreens.open("SettingsScreen") }
    // What "Add device" opens (the root sets it).
    property var addDeviceAction: null

    PhoneHomeModel {
        id: homeModel
        controller: ZuvoScope.of
    }

    contentWidth: width
    contentHeight: column.implicitHeight + 8 + 32
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    Column {
        id: column
        x: 16
        y: 8
        width: home.width - 32
        spacing: 0

        Item {
            objectName: "homeHeader"
            width: parent.width
            height: 56
            ZuvoLogo {
                objectName: "homeLockup"
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                logoHeight: 44
            }
            ZuvoIconButton {
                objectName: "homeSettings"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                iconName: "settings"
                tooltip: "Settings"
                onClicked: if (typeof home.settingsAction === "function") home.settingsAction() // qmllint disable type
            }
        }
        StatusLine {
            width: parent.width
            home: homeModel
        }
        Item { width: 1; height: 16 }
        SectionTitle { text: "Send to" }
        ZuvoText {
            objectName: "homeNoDevices"
            visible: homeModel.devices.length === 0
            width: parent.width
            role: "bodyMedium"
            color: ZuvoPalette.textMuted
            wrapMode: Text.Wrap
            text: "No other devices yet. Tap Add device to pair your TV or Mac."
        }
        Column {
            width: parent.width
            spacing: 10
            Repeater {
                model: homeModel.devices
                DeviceTile {
                    id: deviceTile
                    required property var modelData
                    objectName: "device-" + modelData.id
                    width: parent.width
                    entry: modelData
                    tapAction: function() { homeModel.openDevice(home, deviceTile.modelData.id) }
                    trailing: ZuvoIcon { name: "chevron_right"; color: ZuvoPalette.textDim }
                }
            }
        }
        ZuvoButton {
            objectName: "homeAddDevice"
            text: "Add device"
            iconName: "add"
            onClicked: if (typeof home.addDeviceAction === "function") home.addDeviceAction() // qmllint disable type
        }
        PhoneLinksEntry { width: parent.width }

        Column {
            objectName: "homeInProgress"
            visible: homeModel.inProgress
            width: parent.width
            spacing: 10
            Item { width: 1; height: 6 }
            SectionTitle { text: "In progress" }
            Repeater {
                model: homeModel.transfers
                TransferCard {
                    id: transferCard
                    required property var modelData
                    objectName: modelData.key
                    width: parent.width
                    transfer: modelData.value
                    cancelAction: function() { homeModel.cancelTransfer(transferCard.modelData.key) }
                }
            }
            Repeater {
                model: homeModel.retries
                TransferCard {
                    id: retryCard
                    required property var modelData
                    objectName: modelData.key
                    width: parent.width
                    transfer: modelData.value
                    retrying: true
                    cancelAction: function() { homeModel.cancelRetry(retryCard.modelData.key) }
                }
            }
            Repeater {
                model: homeModel.failedSends
                FailedSendCard {
                    id: failedCard
                    required property var modelData
                    objectName: modelData.key
                    width: parent.width
                    failedSend: modelData.value
                    selfKind: "phone"
                    sendAgainAction: function() { homeModel.sendAgain(failedCard.modelData.key) }
                    dismissAction: function() { homeModel.dismissFailed(failedCard.modelData.key) }
                }
            }
        }
        Item { width: 1; height: 16 }
        SectionTitle { text: "Received" }
        ZuvoText {
            objectName: "homeNoHistory"
            visible: homeModel.rows.length === 0
            width: parent.width
            role: "bodyMedium"
            color: ZuvoPalette.textMuted
            wrapMode: Text.Wrap
            text: PhoneSettings.gallery
                  ? "Files sent to this phone show up here. Photos and videos go to your gallery, and other files go to Downloads."
                  : "Files sent to this phone show up here and in Downloads."
        }
        ZuvoCard {
            objectName: "homeReceived"
            visible: homeModel.rows.length > 0
            width: parent.width
            height: rows.implicitHeight
            Column {
                id: rows
                width: parent.width
                Repeater {
                    model: homeModel.receivedRows
                    Column {
                        id: receivedRow
                        required property int index
                        required property var model
                        width: rows.width
                        ZuvoDivider { visible: receivedRow.index > 0; width: parent.width }
                        ReceivedRow {
                            objectName: "row-" + receivedRow.model.id
                            width: parent.width
                            item: ({id: receivedRow.model.id, label: receivedRow.model.label,
                                    line: receivedRow.model.line, icon: receivedRow.model.icon,
                                    path: receivedRow.model.path})
                            onTapped: homeModel.openRow(receivedRow.model.id)
                            onHeld: homeModel.showRowSheet(home, receivedRow.model.id)
                        }
                    }
                }
            }
        }
    }
}
