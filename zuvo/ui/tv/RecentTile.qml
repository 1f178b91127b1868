import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// A recently received item on the home: a 16:9 picture area with its top corners rounded (a photo's
// thumbnail, or the placeholder mark of its kind), then its label on one line. Select opens it;
// holding select (or the menu key) asks for more.
TvFocusable {
    id: tile
    property string tileId
    property string label
    // "photo", "video", "apk", "folder" or "other".
    property string kind: "other"
    // The thumbnail's address; empty for no picture.
    property string image
    // Whether the picture is drawn (it has loaded); the placeholder shows otherwise.
    readonly property bool pictureShown: picture.shown

    width: 200
    radius: 24
    semanticLabel: label

    Item {
        implicitWidth: 196
        implicitHeight: area.y + area.height + caption.height

        // The picture area, inside the card's 1-pixel border.
        Item {
            id: area
            x: 1
            y: 1
            width: parent.width - 2
            height: Math.round(width * 9 / 16)

            // The background colour with the top corners cut at 23.
            Rectangle {
                id: placeholder
                objectName: "recentPlaceholder"
                anchors.fill: parent
                visible: !picture.shown
                radius: 23
                color: ZuvoPalette.background
                Rectangle {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    height: parent.height / 2
                    color: parent.color
                }
                // A video: the play mark on the brand gradient.
                Rectangle {
                    objectName: "recentPlayMark"
                    visible: tile.kind === "video"
                    anchors.centerIn: parent
                    width: 64
                    height: 64
                    radius: 32
                    gradient: Gradient {
                        orientation: Gradient.Horizontal
                        GradientStop { position: 0.0; color: ZuvoPalette.violet }
                        GradientStop { position: 0.5; color: ZuvoPalette.indigo }
                        GradientStop { position: 1.0; color: ZuvoPalette.cyan }
                    }
                    ZuvoIcon {
                        anchors.centerIn: parent
                        name: "play_arrow"
                        size: 44
                        color: ZuvoPalette.text
                    }
                }
                ZuvoIcon {
                    objectName: "recentPlaceholderIcon"
                    visible: tile.kind !== "video"
                    anchors.centerIn: parent
                    size: 56
                    color: ZuvoPalette.textMuted
                    name: tile.kind === "photo" ? "image"
                        : tile.kind === "apk" ? "android"
                        : tile.kind === "folder" ? "folder" : "insert_drive_file"
                }
            }

            // The thumbnail, covering the area and cut to its rounded top. Drawn by a canvas, which
            // reads through the image cache and clips to a path.
            Canvas {
                id: picture
                objectName: "recentPicture"
                property bool shown: false
                anchors.fill: parent
                visible: shown

                function loaded() {
                    return tile.image.length > 0 && isImageLoaded(tile.image) && !isImageError(tile.image)
                }
                Component.onCompleted: if (tile.image.length > 0) loadImage(tile.image)
                onImageLoaded: requestPaint()
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    if (!loaded()) {
                        shown = false
                        return
                    }
                    const source = ctx.createImageData(tile.image)
                    const scale = Math.max(width / source.width, height / source.height)
                    const sw = width / scale
                    const sh = height / scale
                    const r = 23
                    ctx.beginPath()
                    ctx.moveTo(0, height)
                    ctx.lineTo(0, r)
                    ctx.arcTo(0, 0, r, 0, r)
                    ctx.lineTo(width - r, 0)
                    ctx.arcTo(width, 0, width, r, r)
                    ctx.lineTo(width, height)
                    ctx.closePath()
                    ctx.clip()
                    ctx.drawImage(tile.image, (source.width - sw) / 2, (source.height - sh) / 2, sw, sh,
                                  0, 0, width, height)
                    shown = true
                }
            }
        }
        TvText {
            id: caption
            objectName: "recentLabel"
            y: area.y + area.height
            width: parent.width
            topPadding: 8 + Math.round((lineHeight - 1) * font.pixelSize / 2)
            bottomPadding: 10 - Math.round((lineHeight - 1) * font.pixelSize / 2)
            leftPadding: 16
            rightPadding: 16
            textStyle: Tv.caption
            color: ZuvoPalette.text
            text: tile.label
            maximumLineCount: 1
            elide: Text.ElideRight
        }
    }
}
