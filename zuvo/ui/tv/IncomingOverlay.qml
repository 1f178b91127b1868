import QtQuick
import Zuvo.Tv

// The transfer cards over every TV page, at the bottom centre: the current send above the current
// receive. It takes no pointer input and no focus.
Item {
    id: overlay
    objectName: "incomingOverlay"
    property TvOutgoing outgoing
    property TvIncoming incoming
    // From the bottom edge to the top of the highest card; 0 while no card shows.
    readonly property real cardsHeight: cards.height > 0 ? cards.height + cards.anchors.bottomMargin : 0

    enabled: false
    activeFocusOnTab: false

    Column {
        id: cards
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 27
        width: Math.min(680, overlay.width - 96)
        spacing: outgoingSlot.shown && incomingSlot.shown ? 16 : 0
        TvCardSlot {
            id: outgoingSlot
            width: parent.width
            prefix: "outgoing"
            look: overlay.outgoing ? overlay.outgoing.card : ({})
        }
        TvCardSlot {
            id: incomingSlot
            width: parent.width
            prefix: "incoming"
            look: overlay.incoming ? overlay.incoming.card : ({})
        }
    }
}
