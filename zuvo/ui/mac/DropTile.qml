import QtQuick
import Zuvo.Widgets

// One device as a drop and click target. The tile registers itself under its device so that a drag
// position reported by the host can be matched to it; under a drag it shows the focus ring and grows.
Item {
    id: drop
    property var entry: ({})
    property bool hovered: false
    property bool staged: false
    property var model: null
    // Under a drag, the ring around the tile shows; the tile keeps its own look (its surface and
    // outline change only with keyboard focus).
    readonly property bool focused: ring.focused || tile.focused
    objectName: "tile-" + (entry.id || "")
    width: parent ? parent.width : implicitWidth
    implicitHeight: ring.implicitHeight

    ZuvoFocusRing {
        id: ring
        objectName: "dropRing"
        anchors.fill: parent
        focused: drop.hovered
        radius: 16
        DeviceTile {
            id: tile
            anchors.fill: parent
            entry: drop.entry
            tapAction: function() { if (drop.model) drop.model.tapDevice(drop.entry.id) }
            trailing: ZuvoIcon {
                objectName: "tileTrailing"
                size: 22
                name: drop.staged ? "send" : "upload_file"
                color: drop.entry.state === "offline" ? ZuvoPalette.textDim : ZuvoPalette.textMuted
            }
        }
    }
    Component.onCompleted: if (model) model.registerTile(entry.id, drop)
}
