pragma ComponentBehavior: Bound

import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// One toast at a time at the top of the screen: the controller's error notices and every notice of
// the TV's screens. A new text cross-fades in; the same text again does not animate. The layer takes
// no pointer input and no focus.
Item {
    id: toastLayer
    objectName: "tvToasts"
    property alias controller: toasts.controller
    property alias tvNotices: toasts.tvNotices
    readonly property alias model: toasts
    // Which of the two cards shows the current toast, and the text it shows ("" for none).
    property int slot: 0
    property string shownKey

    enabled: false
    activeFocusOnTab: false

    TvToastsModel {
        id: toasts
        onChanged: toastLayer.present()
    }

    // What each of the two cards shows.
    property var texts: ["", ""]
    property var errors: [false, false]

    function present() {
        const key = toasts.shown ? toasts.text : ""
        if (key !== shownKey) {
            shownKey = key
            slot = 1 - slot
        }
        const texts = toastLayer.texts.slice()
        const errors = toastLayer.errors.slice()
        if (toasts.shown) {
            texts[slot] = toasts.text
            errors[slot] = toasts.error
        }
        toastLayer.texts = texts
        toastLayer.errors = errors
    }

    Repeater {
        model: 2
        Rectangle {
        id: toast
        required property int index
        readonly property string text: toastLayer.texts ? toastLayer.texts[index] : ""
        readonly property bool error: toastLayer.errors ? toastLayer.errors[index] : false
        readonly property bool current: toastLayer.slot === index && toastLayer.shownKey.length > 0

        objectName: current ? "tvToast" : ""
        anchors.horizontalCenter: parent.horizontalCenter
        y: 27
        width: Math.min(720, toastLayer.width - 96, row.implicitWidth + 56)
        height: row.implicitHeight + 32
        radius: 18
        color: ZuvoPalette.surfaceHigh
        border.width: 1
        border.color: ZuvoPalette.border
        opacity: current ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: toastLayer.model.fadeMs } }

        Row {
            id: row
            anchors.left: parent.left
            anchors.leftMargin: 28
            anchors.verticalCenter: parent.verticalCenter
            spacing: 16
            ZuvoIcon {
                objectName: toast.current ? "tvToastIcon" : ""
                anchors.verticalCenter: parent.verticalCenter
                name: toast.error ? "error_outline" : "check_circle_outline"
                size: 32
                color: toast.error ? ZuvoPalette.warning : ZuvoPalette.cyan
            }
            TvText {
                objectName: toast.current ? "tvToastText" : ""
                anchors.verticalCenter: parent.verticalCenter
                textStyle: Tv.body
                text: toast.text
                wrapMode: Text.Wrap
                width: Math.min(implicitWidth, 720 - 56 - 48, toastLayer.width - 96 - 56 - 48)
            }
        }
    }

    }
}
