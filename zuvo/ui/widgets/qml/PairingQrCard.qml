import QtQuick
import Zuvo.Widgets

// A join link as a QR code in the brand frame, a caption, and the time left until the code expires.
// `expiredAction` runs once, at the first tick after the expiry.
Column {
    id: card
    property string code
    // Milliseconds since the epoch.
    property real expiresAt: 0
    property string caption
    property real size: 220 * ZuvoScale.scale
    property var expiredAction: null
    readonly property real s: ZuvoScale.scale
    readonly property alias expired: countdown.expired

    PairingCountdown {
        id: countdown
        expiresAt: card.expiresAt
        shown: card.visible
        onExpiredReached: if (typeof card.expiredAction === "function") card.expiredAction() // qmllint disable type
    }

    Rectangle {
        objectName: "pairingFrame"
        anchors.horizontalCenter: parent.horizontalCenter
        width: card.size + 40 * card.s
        height: width
        radius: 24 * card.s
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: ZuvoPalette.violet }
            GradientStop { position: 0.5; color: ZuvoPalette.indigo }
            GradientStop { position: 1.0; color: ZuvoPalette.cyan }
        }
        Rectangle {
            anchors.fill: parent
            anchors.margins: 4 * card.s
            radius: 20 * card.s
            color: "white"
            QrImage {
                objectName: "pairingQr"
                anchors.centerIn: parent
                width: card.size
                height: card.size
                text: card.code
                opacity: countdown.expired ? 0.15 : 1.0
                Accessible.role: Accessible.Graphic
                Accessible.name: "Pairing code"
            }
        }
    }
    Item { width: 1; height: 20 * card.s }
    ZuvoText {
        objectName: "pairingCaption"
        width: card.width
        role: "bodyLarge"
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: card.caption
    }
    Item { width: 1; height: 8 * card.s }
    ZuvoText {
        objectName: "pairingCountdown"
        width: card.width
        role: "bodySmall"
        tabular: true
        horizontalAlignment: Text.AlignHCenter
        color: countdown.expired ? ZuvoPalette.warning : ZuvoPalette.textMuted
        text: countdown.line
    }
}
