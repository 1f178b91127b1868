import QtQml
import QtQuick
import Zuvo.Widgets

// What every TV dialog and side panel shares: a barrier that darkens the pages behind and takes every
// pointer press without closing, the focus held while open and given back when closed, the back key
// closing it, and the way in and out: a fade, with a panel also sliding in from `slide` of its width
// to the right. Every other key stays inside, so nothing behind is worked while it shows.
FocusScope {
    id: overlay
    property QtObject model
    // The part that slides; the barrier only fades.
    property Item sheet: null
    property real slide: 0
    property int duration: 200
    property real shown: 0
    property bool closing: false
    // The control that had the focus before it opened (set by whoever opens it, before its controls
    // take the focus as they are made).
    property Item previousFocus: null
    signal closed()

    anchors.fill: parent
    focus: true

    function open() {
        forceActiveFocus()
        showing.restart()
    }
    function close() {
        if (closing) return
        // The focus goes back at once, so the page behind is worked again while this fades out.
        if (previousFocus && previousFocus.visible) previousFocus.forceActiveFocus()
        closing = true
        showing.stop()
        hiding.restart()
    }

    NumberAnimation {
        id: showing
        target: overlay; property: "shown"; to: 1
        duration: overlay.duration; easing.type: Easing.OutCubic
    }
    NumberAnimation {
        id: hiding
        target: overlay; property: "shown"; to: 0
        duration: overlay.duration; easing.type: Easing.OutCubic
        onFinished: overlay.closed()
    }
    enabled: !closing

    Keys.onPressed: (event) => {
        event.accepted = true
        if (event.key === Qt.Key_Escape || event.key === Qt.Key_Back) overlay.close()
    }
    Keys.onReleased: (event) => { event.accepted = true }

    Rectangle {
        objectName: "tvBarrier"
        anchors.fill: parent
        color: ZuvoPalette.scrim
        opacity: overlay.shown
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            onWheel: (wheel) => { wheel.accepted = true }
        }
    }

    Binding {
        target: overlay.sheet
        when: overlay.sheet !== null
        property: "opacity"
        value: overlay.shown
    }
    Translate {
        id: sliding
        x: overlay.sheet ? (1 - overlay.shown) * overlay.slide * overlay.sheet.width : 0
    }
    // 6.4 describes an item's transform as read-only, though a list may be assigned to it.
    Component.onCompleted: if (sheet) sheet.transform = [sliding] // qmllint disable property
}
