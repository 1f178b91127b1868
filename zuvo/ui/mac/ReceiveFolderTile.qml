import QtQuick
import Zuvo.Widgets
import Zuvo.Mac

// Where received files go: the folder, its problem, whether the launch fixes it, "Choose…" and
// "Use default". It reads the folder again once it is on screen.
Item {
    id: tile
    property MacSettingsModel model
    objectName: "receiveFolderTile"
    implicitHeight: column.implicitHeight + 20

    Component.onCompleted: Qt.callLater(function() { if (tile.visible && tile.model) tile.model.refreshReceiveFolder() }) // qmllint disable type

    ZuvoIcon {
        id: icon
        x: 16
        y: 14
        name: "folder"
    }
    Column {
        id: column
        anchors.left: icon.right
        anchors.leftMargin: 16
        anchors.right: parent.right
        anchors.rightMargin: 16
        y: 12
        spacing: 2
        ZuvoText {
            width: parent.width
            role: "bodyLarge"
            color: ZuvoPalette.text
            text: "Save received files to"
        }
        ZuvoText {
            objectName: "folderLabel"
            width: parent.width
            role: "bodySmall"
            wrapMode: Text.WrapAnywhere
            maximumLineCount: 2
            text: tile.model ? tile.model.folderLabel : ""
        }
        ZuvoText {
            objectName: "folderProblem"
            visible: text.length > 0
            width: parent.width
            role: "bodySmall"
            color: ZuvoPalette.warning
            wrapMode: Text.Wrap
            text: tile.model ? tile.model.folderProblem : ""
        }
        ZuvoText {
            objectName: "folderOverride"
            visible: tile.model !== null && tile.model.folderOverride
            width: parent.width
            role: "bodySmall"
            wrapMode: Text.Wrap
            text: "Set for this run by ZUVO_DOWNLOAD_DIR."
        }
        Row {
            x: -12
            spacing: 4
            ZuvoButton {
                objectName: "folder-choose"
                variant: "text"
                text: "Choose…"
                enabled: tile.model !== null && tile.model.canChooseFolder
                onClicked: tile.model.chooseReceiveFolder()
            }
            ZuvoButton {
                objectName: "folder-default"
                visible: tile.model !== null && tile.model.canUseDefault
                variant: "text"
                text: "Use default"
                labelColor: ZuvoPalette.textMuted
                onClicked: tile.model.useDefaultFolder()
            }
        }
    }
}
