import QtQuick
import Zuvo.Widgets
import Zuvo.Mac

// The join panel's card: its run's code to scan, with the code's countdown.
PairingQrCard {
    required property JoinPanelState joinState
    objectName: "joinQrCard"
    code: joinState.code
    expiresAt: joinState.expiresAt
    caption: "Open zuvo on your phone\nand tap Add device."
    size: 200
}
