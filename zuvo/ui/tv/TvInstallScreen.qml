import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// The install screen for a received Android package: what it is and who sent it, Install and Not
// now, and below them the installer's message or the hint that installs must be allowed first.
FocusScope {
    id: screen
    objectName: "installScreen"
    // The package, as the "install" route gives it; the state is made from it unless given.
    property var item
    property TvInstallModel model: null
    // Asked to leave, for a screen that is not on a page stack.
    signal closeRequested()

    function close() {
        if (TvPages.stack)
            TvPages.stack.remove(screen)
        else
            closeRequested()
    }

    focus: true
    Component.onCompleted: if (!model && item !== undefined) model = TvScreenModels.install(item, screen)
    Component.onDestruction: if (model) model.close()

    TvBackground {
        anchors.fill: parent

        Column {
            anchors.centerIn: parent
            width: Math.min(760, parent.width - 96)
            spacing: 40

            Row {
                width: parent.width
                spacing: 32
                Rectangle {
                    id: tile
                    width: 112
                    height: 112
                    radius: 28
                    color: ZuvoPalette.surface
                    border.width: 1
                    border.color: ZuvoPalette.border
                    ZuvoIcon {
                        anchors.centerIn: parent
                        name: "android"
                        size: 64
                        color: ZuvoPalette.cyan
                    }
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - tile.width - parent.spacing
                    spacing: 4
                    TvText { textStyle: Tv.caption; text: "Install this app?" }
                    TvText {
                        objectName: "installName"
                        width: parent.width
                        textStyle: Tv.section
                        text: screen.model ? screen.model.name : ""
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                    }
                    TvText {
                        objectName: "installDetail"
                        width: parent.width
                        textStyle: Tv.bodyMuted
                        text: screen.model ? screen.model.detail : ""
                        maximumLineCount: 1
                        elide: Text.ElideRight
                    }
                }
            }

            Row {
                spacing: 24
                TvButton {
                    id: install
                    objectName: "install"
                    width: 260
                    label: "Install"
                    icon: "download"
                    primary: true
                    autofocus: true
                    busy: screen.model !== null && screen.model.busy
                    pressAction: function() { if (screen.model) screen.model.install() }
                    KeyNavigation.right: notNow
                }
                TvButton {
                    id: notNow
                    objectName: "notNow"
                    label: "Not now"
                    pressAction: function() { screen.close() }
                    KeyNavigation.left: install
                }
            }

            TvText {
                objectName: "installNote"
                width: parent.width
                visible: text.length > 0
                wrapMode: Text.Wrap
                textStyle: Tv.body
                color: screen.model !== null && screen.model.noteWarns ? ZuvoPalette.warning : Tv.bodyMuted.color
                text: screen.model ? screen.model.note : ""
            }
        }
    }
}
