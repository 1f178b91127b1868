import QtQuick

// The column of a page's centred content: at most 420 wide with insets of 24, children centred
// horizontally, as tall as its content, scrolling when the page is shorter.
Flickable {
    id: centered
    default property alias content: column.data
    anchors.fill: parent
    contentWidth: width
    contentHeight: Math.max(height, column.implicitHeight + 48)
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    Column {
        id: column
        width: Math.min(420, centered.width) - 48
        x: (centered.width - width) / 2
        y: Math.max(24, (centered.height - implicitHeight) / 2)
        spacing: 0
    }
}
