import QtQuick

// One card of settings rows, laid out top to bottom with their dividers.
ZuvoCard {
    id: card
    default property alias rows: column.data
    height: column.implicitHeight
    clip: true

    Column {
        id: column
        width: card.width
    }
}
