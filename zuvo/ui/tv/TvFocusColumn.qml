import QtQml
import QtQuick

// A scrolling column whose controls are one group for the remote: up and down move the focus between
// them, and the focused one is scrolled into view. At either end the keys pass on.
FocusScope {
    id: group
    default property alias entries: column.data
    property alias spacing: column.spacing
    property alias contentY: flick.contentY
    // Room kept around the focused control when scrolling to it (its focus ring grows).
    property real margin: 12

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    function controls() {
        const found = []
        for (let i = 0; i < column.children.length; ++i) {
            const c = column.children[i]
            if (c.visible && c.activeFocusOnTab && c.enabled) found.push(c)
        }
        return found
    }
    function move(step) {
        const list = controls()
        let at = -1
        for (let i = 0; i < list.length; ++i)
            if (list[i].activeFocus) at = i
        const next = at + step
        if (at < 0 || next < 0 || next >= list.length) return false
        list[next].forceActiveFocus()
        return true
    }
    function reveal(item) {
        if (!item) return
        const top = item.mapToItem(flick.contentItem, 0, 0).y - margin
        const bottom = top + item.height + 2 * margin
        if (top < flick.contentY) flick.contentY = Math.max(0, top)
        else if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.min(Math.max(0, flick.contentHeight - flick.height), bottom - flick.height)
    }

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Down) event.accepted = move(1)
        else if (event.key === Qt.Key_Up) event.accepted = move(-1)
    }
    onActiveFocusChanged: if (activeFocus) revealFocused()
    function revealFocused() {
        const list = controls()
        for (let i = 0; i < list.length; ++i)
            if (list[i].activeFocus) reveal(list[i])
    }
    Connections {
        target: group.Window.window
        function onActiveFocusItemChanged() { if (group && group.activeFocus) group.revealFocused() }
    }

    // A margin wider than the group at both sides, its column a margin down: a focused control's ring
    // is not cut.
    Flickable {
        id: flick
        anchors.fill: parent
        anchors.leftMargin: -group.margin
        anchors.rightMargin: -group.margin
        contentWidth: width
        contentHeight: column.height + 2 * group.margin
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        // A control focused as the column is made (a panel's first entry) is revealed before the
        // column has its height and its other controls: it is revealed again as they come, or the
        // column would stay scrolled by what was missing.
        onHeightChanged: group.revealFocused()
        onContentHeightChanged: group.revealFocused()
        Column {
            id: column
            x: group.margin
            y: group.margin
            width: group.width
        }
    }
}
