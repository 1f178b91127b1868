pragma ComponentBehavior: Bound

import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// The saved summary of a received transfer that nothing could show: what was saved, from whom, how
// and where, and Done.
FocusScope {
    id: screen
    objectName: "savedScreen"
    // The items of the transfer, as the "saved" route gives them; the state is made from them unless given.
    property var items
    property TvSavedModel model: null
    // Asked to leave, for a screen that is not on a page stack.
    signal closeRequested()

    function close() {
        if (TvPages.stack)
            TvPages.stack.remove(screen)
        else
            closeRequested()
    }

    focus: true
    Component.onCompleted: if (!model && items !== undefined) model = TvScreenModels.saved(items, screen)

    TvBackground {
        anchors.fill: parent

        Rectangle {
            objectName: "savedCard"
            anchors.centerIn: parent
            width: Math.min(720, parent.width - 96)
            height: content.implicitHeight + 64
            radius: 24
            color: ZuvoPalette.surface
            border.width: 1
            border.color: ZuvoPalette.border

            Column {
                id: content
                x: 40
                y: 32
                width: parent.width - 80
                spacing: 20

                Row {
                    spacing: 20
                    Rectangle {
                        width: 64
                        height: 64
                        radius: 18
                        color: ZuvoPalette.surfaceHigh
                        ZuvoIcon {
                            anchors.centerIn: parent
                            name: "download_done"
                            size: 40
                            color: ZuvoPalette.cyan
                        }
                    }
                    TvText {
                        objectName: "savedHeading"
                        anchors.verticalCenter: parent.verticalCenter
                        textStyle: Tv.section
                        text: "Saved to Downloads"
                    }
                }

                Column {
                    width: parent.width
                    spacing: 8
                    Repeater {
                        model: screen.model ? screen.model.rows : []
                        Item {
                            id: savedRow
                            required property var modelData
                            objectName: "savedRow"
                            width: parent.width
                            height: 44
                            ZuvoIcon {
                                id: rowIcon
                                anchors.verticalCenter: parent.verticalCenter
                                name: savedRow.modelData.folder ? "folder" : "insert_drive_file"
                                size: 32
                                color: Tv.bodyMuted.color
                            }
                            TvText {
                                objectName: "savedRowName"
                                anchors.verticalCenter: parent.verticalCenter
                                x: rowIcon.width + 16
                                width: parent.width - x - rowSize.width - 16
                                textStyle: Tv.label
                                text: savedRow.modelData.name
                                maximumLineCount: 1
                                elide: Text.ElideRight
                            }
                            TvText {
                                id: rowSize
                                objectName: "savedRowSize"
                                anchors.verticalCenter: parent.verticalCenter
                                anchors.right: parent.right
                                textStyle: Tv.bodyMuted
                                text: savedRow.modelData.size
                            }
                        }
                    }
                    TvText {
                        objectName: "savedSummary"
                        width: parent.width
                        visible: text.length > 0
                        textStyle: Tv.bodyMuted
                        text: screen.model ? screen.model.summary : ""
                        maximumLineCount: 1
                        elide: Text.ElideRight
                    }
                }

                TvText {
                    objectName: "savedCaption"
                    width: parent.width
                    textStyle: Tv.caption
                    text: screen.model ? screen.model.caption : ""
                    maximumLineCount: 1
                    elide: Text.ElideRight
                }

                TvButton {
                    objectName: "done"
                    label: "Done"
                    primary: true
                    autofocus: true
                    pressAction: function() { screen.close() }
                }
            }
        }
    }
}
