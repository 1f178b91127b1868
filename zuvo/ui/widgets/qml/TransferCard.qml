import QtQuick
import Zuvo.Widgets

// A running transfer: direction, what it carries, its state line, the brand bar and the byte counts,
// with the path while data flows. The numbers come from TransferCardModel.
ZuvoCard {
    id: card
    property var transfer
    property bool retrying: false
    property var cancelAction: null
    readonly property real s: ZuvoScale.scale

    TransferCardModel {
        id: cardModel
        transfer: card.transfer
        retrying: card.retrying
    }

    implicitWidth: 340 * s
    implicitHeight: column.implicitHeight + 26 * s

    Column {
        id: column
        x: 16 * card.s
        y: 12 * card.s
        width: card.width - 20 * card.s

        Item {
            width: parent.width
            height: Math.max(texts.implicitHeight, cancel.implicitHeight)
            ZuvoIcon {
                id: arrow
                objectName: "transferArrow"
                anchors.verticalCenter: parent.verticalCenter
                size: 20 * card.s
                name: cardModel.outgoing ? "north_east" : "south_west"
                color: cardModel.waiting ? ZuvoPalette.indigo : ZuvoPalette.cyan
            }
            Column {
                id: texts
                anchors.left: arrow.right
                anchors.leftMargin: 10 * card.s
                anchors.right: cancel.left
                anchors.verticalCenter: parent.verticalCenter
                ZuvoText {
                    objectName: "transferLabel"
                    width: parent.width
                    role: "bodyLarge"
                    weightOverride: 500
                    maximumLineCount: 1
                    text: cardModel.label
                }
                ZuvoText {
                    objectName: "transferState"
                    width: parent.width
                    role: "bodySmall"
                    maximumLineCount: 1
                    text: cardModel.stateLine
                }
            }
            ZuvoIconButton {
                id: cancel
                objectName: "transferCancel"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                iconName: "close"
                iconSize: 22 * card.s
                tooltip: "Cancel"
                onClicked: if (typeof card.cancelAction === "function") card.cancelAction() // qmllint disable type
            }
        }
        Item { width: 1; height: 10 * card.s }
        BrandProgressBar {
            objectName: "transferBar"
            width: parent.width - 12 * card.s
            value: cardModel.barValue
            opacity: cardModel.waiting ? 0.5 : 1.0
        }
        Item { width: 1; height: 8 * card.s }
        Item {
            width: parent.width - 12 * card.s
            height: Math.max(bytes.implicitHeight, chip.visible ? chip.implicitHeight : 0)
            ZuvoText {
                id: bytes
                objectName: "transferBytes"
                anchors.left: parent.left
                anchors.right: chip.visible ? chip.left : parent.right
                anchors.verticalCenter: parent.verticalCenter
                role: "bodySmall"
                tabular: true
                text: cardModel.progressText
            }
            PathChip {
                id: chip
                objectName: "transferPath"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: cardModel.showPathChip
                path: cardModel.path
            }
        }
    }
}
