import QtQuick
import Zuvo.Widgets

// A send that failed and may be sent again: what it carried, why it failed, how far it got.
ZuvoCard {
    id: card
    property var failedSend
    property var sendAgainAction: null
    property var dismissAction: null
    property string selfKind: "mac"
    readonly property real s: ZuvoScale.scale

    FailedSendCardModel {
        id: cardModel
        failedSend: card.failedSend
        selfKind: card.selfKind
    }

    implicitWidth: 340 * s
    implicitHeight: column.implicitHeight + 20 * s

    Column {
        id: column
        x: 16 * card.s
        y: 12 * card.s
        width: card.width - 20 * card.s

        Item {
            width: parent.width
            height: Math.max(texts.implicitHeight, dismiss.implicitHeight)
            ZuvoIcon {
                id: warningIcon
                objectName: "failedSendIcon"
                y: 2 * card.s
                size: 20 * card.s
                name: "error_outline"
                color: ZuvoPalette.warning
            }
            Column {
                id: texts
                anchors.left: warningIcon.right
                anchors.leftMargin: 10 * card.s
                anchors.right: dismiss.left
                ZuvoText {
                    objectName: "failedSendLabel"
                    width: parent.width
                    role: "bodyLarge"
                    weightOverride: 500
                    maximumLineCount: 1
                    text: cardModel.label
                }
                ZuvoText {
                    objectName: "failedSendSentence"
                    width: parent.width
                    role: "bodySmall"
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    text: cardModel.sentence
                }
            }
            ZuvoIconButton {
                id: dismiss
                objectName: "failedSendDismiss"
                anchors.right: parent.right
                iconName: "close"
                iconSize: 22 * card.s
                tooltip: "Dismiss"
                onClicked: if (typeof card.dismissAction === "function") card.dismissAction() // qmllint disable type
            }
        }
        Item { width: 1; height: 8 * card.s }
        BrandProgressBar {
            objectName: "failedSendBar"
            width: parent.width - 12 * card.s
            value: cardModel.barValue
            opacity: 0.5
        }
        Item {
            width: parent.width
            height: again.implicitHeight
            ZuvoText {
                objectName: "failedSendBytes"
                anchors.left: parent.left
                anchors.right: again.left
                anchors.verticalCenter: parent.verticalCenter
                role: "bodySmall"
                tabular: true
                text: cardModel.progressText
            }
            ZuvoButton {
                id: again
                objectName: "failedSendAgain"
                anchors.right: parent.right
                variant: "text"
                iconName: "refresh"
                text: "Send again"
                onClicked: if (typeof card.sendAgainAction === "function") card.sendAgainAction() // qmllint disable type
            }
        }
    }
}
