import QtQuick
import Zuvo.Tv

// The TV's first page: the pairing screen while the TV has no group, the home screen otherwise. The
// pairing screen stays until its done callback, also once the TV is paired.
FocusScope {
    id: root
    objectName: "tvRoot"
    readonly property alias model: model
    readonly property alias face: face
    property alias controller: model.controller

    TvRootModel {
        id: model
        page: root
        // A new face is made with its callbacks.
        onChanged: root.showFace()
    }

    function showFace() {
        if (model.face.length === 0 || face.shownFace === model.face) return
        face.shownFace = model.face
        const callbacks = model.face === "pairing"
            ? { "another": false, "done": () => model.done() }
            : { "openItem": (item) => model.open(item), "openSettings": () => model.openSettings(),
                "holdItem": (item) => model.hold(item, face.item) }
        if (model.faceBare) callbacks["routeName"] = model.face
        face.setSource(model.faceUrl, callbacks)
        // The new face's first control takes the focus the old face held.
        if (root.TvPages.stack) root.TvPages.stack.faceChanged(root)
    }
    // The control the page stack focuses when the focus is lost on this page: the home's preferred
    // control; the pairing face has none.
    function initialFocus() {
        // The face is whichever page the model names, so 6.4 types the Loader's item as QtObject.
        return face.item && typeof face.item.preferred === "function" ? face.item.preferred() : null // qmllint disable type
    }

    Loader {
        id: face
        property string shownFace
        anchors.fill: parent
        focus: true
    }
}
