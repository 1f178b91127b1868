import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// The video's controls over a shade that darkens the top quarter and the bottom third: the name at
// the top; at the bottom the play or pause icon, the progress bar and "<position> / <duration>",
// above whatever covers `bottomInset` of the bottom (the transfer cards). They take no pointer input.
Item {
    id: controls
    property string name
    property bool playing: false
    property real progress: 0
    property string timeText
    property real bottomInset: 0

    enabled: false

    Rectangle {
        anchors.top: parent.top
        width: parent.width
        height: parent.height / 4
        gradient: Gradient {
            GradientStop { position: 0.0; color: ZuvoPalette.videoShade }
            GradientStop { position: 1.0; color: ZuvoPalette.withAlpha(ZuvoPalette.videoShade, 0) }
        }
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        // Down from above the row when it is raised.
        height: Math.max(parent.height / 3, parent.height - row.y + 48)
        gradient: Gradient {
            GradientStop { position: 0.0; color: ZuvoPalette.withAlpha(ZuvoPalette.videoShade, 0) }
            GradientStop { position: 1.0; color: ZuvoPalette.videoShade }
        }
    }

    TvText {
        objectName: "videoName"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: 48
        anchors.rightMargin: 48
        anchors.topMargin: 27
        textStyle: Tv.label
        text: controls.name
        maximumLineCount: 1
        elide: Text.ElideRight
    }

    Row {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 48
        anchors.rightMargin: 48
        anchors.bottomMargin: controls.bottomInset > 0 ? controls.bottomInset + 16 : 36
        spacing: 24
        height: 48

        ZuvoIcon {
            objectName: "videoPlayIcon"
            anchors.verticalCenter: parent.verticalCenter
            name: controls.playing ? "pause" : "play_arrow"
            size: 48
            color: ZuvoPalette.text
        }
        BrandProgressBar {
            objectName: "videoProgress"
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - 48 - time.width - 2 * row.spacing
            barHeight: 8
            value: controls.progress
        }
        TvText {
            id: time
            objectName: "videoTime"
            anchors.verticalCenter: parent.verticalCenter
            textStyle: Tv.tabular
            color: ZuvoPalette.text
            text: controls.timeText
        }
    }
}
