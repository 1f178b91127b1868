pragma ComponentBehavior: Bound

import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// One transfer card of the overlay, from a card look of the trackers: the direction icon and the
// first line (with the path chip while data flows), the files, the bar and the byte line.
Item {
    id: card
    property var look: ({})
    readonly property bool present: look !== undefined && look !== null && look.key !== undefined

    implicitWidth: 680
    implicitHeight: column.implicitHeight + 48

    // The shadow under the card: black at 60 %, 12 lower, softened over a few steps.
    Repeater {
        model: 5
        Rectangle {
            required property int index
            readonly property real spread: index * 6
            x: -spread
            y: 12 - spread
            width: card.width + 2 * spread
            height: card.height + 2 * spread
            radius: 24 + spread
            color: ZuvoPalette.withAlpha("black", 0.6 / 5)
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: 24
        color: ZuvoPalette.surface
        border.width: 1
        border.color: ZuvoPalette.border
    }
    Column {
        id: column
        x: 32
        y: 24
        width: card.width - 64
        Item {
            width: parent.width
            height: Math.max(28, line.implicitHeight, chip.visible ? chip.implicitHeight : 0)
            ZuvoIcon {
                id: icon
                objectName: "tvCardIcon"
                anchors.verticalCenter: parent.verticalCenter
                name: card.present ? card.look.icon : ""
                size: 28
                color: card.present ? card.look.iconColor : "transparent"
            }
            TvText {
                id: line
                objectName: "tvCardLine"
                anchors.verticalCenter: parent.verticalCenter
                x: 28 + 12
                width: parent.width - x - (chip.visible ? chip.width + 12 : 0)
                textStyle: Tv.caption
                text: card.present ? card.look.line : ""
                maximumLineCount: 1
                elide: Text.ElideRight
            }
            PathChip {
                id: chip
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: card.present && card.look.showPath
                path: card.present ? card.look.path : "relay"
            }
        }
        Item { width: 1; height: 8 }
        TvText {
            objectName: "tvCardLabel"
            width: parent.width
            textStyle: Tv.label
            text: card.present ? card.look.label : ""
            maximumLineCount: 1
            elide: Text.ElideRight
        }
        Item { width: 1; height: 16 }
        BrandProgressBar {
            objectName: "tvCardBar"
            width: parent.width
            barHeight: 10
            value: card.present ? card.look.bar : 0
            opacity: card.present ? card.look.barOpacity : 1
        }
        Item { width: 1; height: 12 }
        TvText {
            objectName: "tvCardBytes"
            width: parent.width
            textStyle: Tv.tabular
            text: card.present ? card.look.bytes : ""
        }
    }
}
