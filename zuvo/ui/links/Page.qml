import QtQuick

// A vertically scrolling page: its children in one column, each stretched to the page's width less
// the inner space (the Flickable's margins).
Flickable {
    id: page
    default property alias content: column.data

    leftMargin: 16
    rightMargin: 16
    topMargin: 8
    bottomMargin: 24
    contentWidth: width - leftMargin - rightMargin
    contentHeight: column.implicitHeight
    flickableDirection: Flickable.VerticalFlick
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    Column {
        id: column
        width: page.contentWidth
        onChildrenChanged: {
            for (let i = 0; i < children.length; ++i) {
                const child = children[i]
                child.width = Qt.binding(function() { return column.width })
            }
        }
    }
}
