import QtQuick
import QtMultimedia
import Zuvo.Widgets
import Zuvo.Tv

// The video screen: the player's picture in a box of its aspect ratio, a spinner while the player
// loads, or why the video cannot play; the controls over the picture. It takes the remote's keys
// itself and leaves back to the page stack.
FocusScope {
    id: screen
    objectName: "videoScreen"
    // The item to play, as the "video" route gives it; the state is made from it unless given.
    property var item
    property TvVideoScreenModel model: null
    // The TV's incoming transfers: one that starts pauses the video.
    property TvIncoming incoming: TvIncomingScope.incoming

    focus: true
    Component.onCompleted: {
        if (!model && item !== undefined) model = TvScreenModels.video(item, screen)
        forceActiveFocus()
        if (model) {
            model.attachView(output)
            model.incoming = incoming
        }
    }
    onIncomingChanged: if (model) model.incoming = incoming
    Component.onDestruction: if (model) model.close()
    Keys.onPressed: (event) => { event.accepted = screen.model !== null && screen.model.pressKey(event.key) }

    TvBackground {
        anchors.fill: parent
        flat: true

        Item {
            id: box
            objectName: "videoBox"
            readonly property real ratio: screen.model ? screen.model.boxRatio : 16 / 9
            visible: screen.model !== null && screen.model.initialized && !screen.model.failed
            anchors.centerIn: parent
            width: Math.min(parent.width, parent.height * ratio)
            height: width / ratio

            VideoOutput {
                id: output
                objectName: "videoOutput"
                anchors.fill: parent
                fillMode: VideoOutput.Stretch
            }
        }

        ZuvoSpinner {
            objectName: "videoLoading"
            visible: screen.model !== null && !screen.model.initialized && !screen.model.failed
            anchors.centerIn: parent
            width: 72
            height: 72
        }

        Column {
            objectName: "videoFailure"
            visible: screen.model !== null && screen.model.failed
            anchors.centerIn: parent
            width: parent.width - 96
            spacing: 16
            ZuvoIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: "videocam_off"
                size: 96
                color: Tv.bodyMuted.color
            }
            TvText {
                objectName: "videoFailed"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                textStyle: Tv.section
                text: "zuvo cannot play this video."
            }
            TvText {
                objectName: "videoSavedIn"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                textStyle: Tv.bodyMuted
                text: "It is saved in " + (screen.model ? screen.model.location : "") + "."
            }
        }

        TvVideoControls {
            objectName: "videoControls"
            anchors.fill: parent
            visible: screen.model !== null && !screen.model.failed
            opacity: screen.model !== null && (screen.model.controlsVisible || !screen.model.playing) ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 300 } }
            name: screen.model ? screen.model.name : ""
            playing: screen.model !== null && screen.model.playing
            progress: screen.model ? screen.model.progress : 0
            timeText: screen.model ? screen.model.timeText : ""
            // The transfer cards at the bottom leave the controls' row in sight above them.
            bottomInset: screen.TvIncomingScope.cardsHeight
        }
    }
}
