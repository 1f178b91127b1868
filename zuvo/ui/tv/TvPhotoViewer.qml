pragma ComponentBehavior: Bound

import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// Received photos full screen. Left and right step through them, the other navigation keys bring
// back the overlay (name, sender and time, the counter), which fades out 4 s after the last key.
// Back is left to the page stack. The neighbours of the photo on screen are decoded ahead.
TvBackground {
    id: viewer
    objectName: "photo"
    // The photos (history items, as the page stack gives them) and the one to show first.
    property var photos
    property int index: 0
    readonly property alias model: photoModel
    readonly property Image currentPicture: pictures.count === 3 ? pictures.itemAt(photoModel.currentSlot) as Image : null
    readonly property bool failed: currentPicture !== null && currentPicture.status === Image.Error

    flat: true
    focus: true
    Component.onCompleted: forceActiveFocus()
    Keys.onPressed: (event) => { event.accepted = TvKeys.handle(event, (key) => photoModel.key(key)) }

    TvPhotoViewerModel {
        id: photoModel
        photos: viewer.photos
        startIndex: viewer.index
    }

    // Three slots: the photo on screen and its two neighbours, which load into the image cache
    // ahead of a step. Only the current one shows; it fades in when its picture arrives, or shows at
    // once when the picture was there already.
    Repeater {
        id: pictures
        model: 3
        Image {
            id: picture
            required property int index
            objectName: "photoSlot" + index
            readonly property bool current: index === photoModel.currentSlot
            anchors.fill: parent
            // 6.4 reads an entry of the list of sources as a plain value, not an address.
            source: photoModel.slotSources[index] // qmllint disable type
            asynchronous: true
            fillMode: Image.PreserveAspectFit
            smooth: true
            visible: current
            opacity: 0
            // A picture that arrives while it is current fades in; one that was there shows at once.
            property int lastStatus: Image.Null
            function present(arrived) {
                fade.stop()
                if (!current || status !== Image.Ready) opacity = 0
                else if (arrived) fade.start()
                else opacity = 1
            }
            onCurrentChanged: present(false)
            onStatusChanged: {
                const arrived = lastStatus === Image.Loading
                lastStatus = status
                present(arrived)
            }
            Component.onCompleted: present(false)
            NumberAnimation {
                id: fade
                target: picture
                property: "opacity"
                from: 0
                to: 1
                duration: 200
            }
        }
    }

    Column {
        objectName: "photoFailed"
        visible: viewer.failed
        anchors.centerIn: parent
        width: parent.width - 96
        spacing: 12
        ZuvoIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "broken_image"
            size: 72
            color: ZuvoPalette.textMuted
        }
        TvText {
            objectName: "photoFailedTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            textStyle: Tv.section
            text: "zuvo cannot show this photo."
            wrapMode: Text.Wrap
        }
        TvText {
            objectName: "photoFailedLocation"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            textStyle: Tv.bodyMuted
            text: "It is saved in " + photoModel.location + "."
            wrapMode: Text.Wrap
        }
    }

    // The overlay: a shade rising over the lower 40 %, the photo's name and where it came from, and
    // with more than one photo the counter between two chevrons.
    Item {
        id: overlay
        objectName: "photoOverlay"
        anchors.fill: parent
        visible: photoModel.count > 0
        enabled: false
        opacity: photoModel.overlayVisible ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 300 } }

        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: parent.height * 0.4
            gradient: Gradient {
                GradientStop { position: 0.0; color: ZuvoPalette.withAlpha(ZuvoPalette.photoShade, 0) }
                GradientStop { position: 1.0; color: ZuvoPalette.photoShade }
            }
        }
        Column {
            anchors.left: parent.left
            anchors.leftMargin: 48
            anchors.right: counterRow.visible ? counterRow.left : parent.right
            anchors.rightMargin: counterRow.visible ? 24 : 48
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 32
            spacing: 4
            TvText {
                objectName: "photoName"
                width: parent.width
                textStyle: Tv.label
                text: photoModel.name
                maximumLineCount: 1
                elide: Text.ElideRight
            }
            TvText {
                objectName: "photoCaption"
                width: parent.width
                textStyle: Tv.caption
                text: photoModel.caption
                maximumLineCount: 1
                elide: Text.ElideRight
            }
        }
        Row {
            id: counterRow
            objectName: "photoCounterRow"
            visible: photoModel.count > 1
            anchors.right: parent.right
            anchors.rightMargin: 48
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 36
            spacing: 12
            ZuvoIcon {
                objectName: "photoPrevious"
                anchors.verticalCenter: parent.verticalCenter
                name: "chevron_left"
                size: 40
                color: ZuvoPalette.text
                opacity: photoModel.atFirst ? 0.3 : 1
            }
            TvText {
                objectName: "photoCounter"
                anchors.verticalCenter: parent.verticalCenter
                textStyle: Tv.tabular
                color: ZuvoPalette.text
                text: photoModel.counter
            }
            ZuvoIcon {
                objectName: "photoNext"
                anchors.verticalCenter: parent.verticalCenter
                name: "chevron_right"
                size: 40
                color: ZuvoPalette.text
                opacity: photoModel.atLast ? 0.3 : 1
            }
        }
    }
}
