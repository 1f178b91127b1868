pragma ComponentBehavior: Bound

import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// Direct transfer, then per other device whether its files are accepted without asking; every row
// shows the controller's value. "Direct transfer" has the focus first.
FocusScope {
    id: page

    TvTransferSettingsModel {
        id: transfers
        controller: ZuvoScope.read()
    }

    TvBackground {
        anchors.fill: parent

        TvText {
            id: title
            objectName: "transfersTitle"
            x: 48
            y: 36
            textStyle: Tv.title
            text: "Devices and transfers"
        }
        TvFocusColumn {
            id: rows
            focus: true
            x: 48
            anchors.top: title.bottom
            anchors.topMargin: 4
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 16
            width: parent.width - 96
            // Wide rows grow more when focused.
            margin: 24
            spacing: 14

            TvToggleRow {
                id: direct
                objectName: "direct"
                icon: "bolt"
                label: "Direct transfer"
                caption: "Send straight to your other devices when possible. When off, everything goes through the zuvo relay."
                value: transfers.directTransfer
                autofocus: true
                focus: true
                changeAction: function(on) { transfers.setDirectTransfer(on) }
            }
            TvText {
                objectName: "acceptTitle"
                topPadding: 12
                textStyle: Tv.label
                weight: 600
                text: "Accept files automatically"
            }
            TvText {
                objectName: "transfersEmpty"
                visible: transfers.deviceIds.length === 0
                textStyle: Tv.bodyMuted
                text: "No other devices yet."
            }
            Repeater {
                model: transfers.deviceIds
                TvToggleRow {
                    required property string modelData
                    readonly property string deviceId: modelData
                    readonly property var entry: transfers.devices[deviceId] || ({})
                    objectName: "accept-" + deviceId
                    icon: entry.icon || ""
                    label: entry.name || ""
                    value: entry.accept === true
                    caption: value ? "" : "zuvo asks before it accepts files from this device."
                    changeAction: function(on) { transfers.setAcceptAutomatically(deviceId, on) }
                }
            }
        }
    }

    TvFocusKeeper {
        preferred: function() { return direct }
    }
}
