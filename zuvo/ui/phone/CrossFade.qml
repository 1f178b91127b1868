pragma ComponentBehavior: Bound

import QtQuick

// Shows one view at a time. The first view shows at once; a new one fades in over `duration` while
// the one before fades out beneath it, and goes once it has faded (a view changed again meanwhile
// goes at once). The view that shows takes input; the one fading out does not.
Item {
    id: fader
    // The view to show, or null for none.
    property Component sourceComponent
    // Or the view as a file of this folder, made with `properties` (its required properties), for a
    // view that reads what its page holds: a component of the page cannot, being made here.
    property string source
    property var properties: ({})
    property int duration: 200
    // The automation key of the holder of the view that shows.
    property string key
    // The holder (0 or 1) of the view that shows.
    property int current: 0
    property bool started: false

    function holder(index) { return index === 0 ? first : second }
    function load(view) {
        if (source.length > 0)
            view.setSource(source, properties)
        else
            view.sourceComponent = sourceComponent
    }

    Component.onCompleted: {
        load(first)
        started = true
    }
    onSourceComponentChanged: change()
    onSourceChanged: change()
    function change() {
        if (!started) return
        fade.stop()
        const leaving = holder(current)
        const coming = holder(1 - current)
        // Whatever still faded out from an earlier change goes now.
        coming.sourceComponent = null
        coming.opacity = 0
        load(coming)
        current = 1 - current
        fadeOut.target = leaving
        fadeOut.from = leaving.opacity
        fadeIn.target = coming
        fade.start()
    }

    component Holder: Loader {
        property int index
        readonly property bool showing: index === fader.current
        objectName: showing ? fader.key : ""
        anchors.fill: parent
        z: showing ? 1 : 0
        enabled: showing
    }
    Holder { id: first; index: 0 }
    Holder { id: second; index: 1 }
    ParallelAnimation {
        id: fade
        NumberAnimation { id: fadeIn; property: "opacity"; from: 0; to: 1; duration: fader.duration }
        NumberAnimation { id: fadeOut; property: "opacity"; to: 0; duration: fader.duration }
        onFinished: fader.holder(1 - fader.current).sourceComponent = null
    }
}
