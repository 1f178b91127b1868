pragma ComponentBehavior: Bound

import QtQml
import QtQuick
import Zuvo.Tv

// One card place of the overlay: a card of another transfer cross-fades in over 220 ms; new looks of
// the same transfer update the card in place.
Item {
    id: slot
    property var look: ({})
    property string prefix
    readonly property string key: look && look.key !== undefined ? look.key : ""
    readonly property bool shown: key.length > 0
    // Which of the two cards shows the current look, and what each holds.
    property int current: 0
    property string currentKey
    property var looks: [({}), ({})]

    implicitWidth: 680
    // The height of the card that shows.
    property real cardHeight: 0
    implicitHeight: shown ? cardHeight : 0
    height: implicitHeight

    // Reads the look itself: the properties bound to it may not have followed yet.
    onLookChanged: {
        const newKey = look && look.key !== undefined ? look.key : ""
        if (newKey !== currentKey) {
            currentKey = newKey
            current = 1 - current
        }
        const next = looks.slice()
        if (newKey.length > 0) next[current] = look
        looks = next
    }

    Repeater {
        id: cards
        model: 2
        TvTransferCard {
            id: slotCard
            required property int index
            objectName: index === slot.current && slot.shown ? slot.prefix + "Card" : ""
            width: slot.width
            look: slot.looks[index]
            opacity: index === slot.current && slot.shown ? 1 : 0
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: 220 } }
            Binding {
                target: slot
                property: "cardHeight"
                value: slotCard.implicitHeight
                when: slotCard.index === slot.current
            }
        }
    }
}
