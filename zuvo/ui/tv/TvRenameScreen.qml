import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// Renames the TV: an empty field with the current name as its hint, then "Save" and "Cancel". Save
// renames when the trimmed text is a new name and closes the page in every case.
FocusScope {
    id: page
    function close() {
        const stack = TvPages.stack
        if (stack && stack.isTop(page)) stack.pop()
    }

    TvRenameModel {
        id: rename
        controller: ZuvoScope.read()
        onCloseRequested: page.close()
    }

    TvBackground {
        anchors.fill: parent

        Column {
            x: 48
            y: 36
            width: Math.min(680, parent.width - 96)
            spacing: 8
            TvText {
                objectName: "renameTitle"
                textStyle: Tv.title
                text: "Rename this TV"
            }
            TvText {
                width: parent.width
                textStyle: Tv.bodyMuted
                text: "Your phone and Macs show this name."
                wrapMode: Text.Wrap
            }
            Item { width: 1; height: 20 }
            NameField {
                id: field
                objectName: "name"
                width: parent.width
                hint: rename.currentName
                maxLength: rename.maxLength
                autofocus: true
                focus: true
                next: save
                onSubmitted: rename.submit(field.text)
            }
            Item { width: 1; height: 20 }
            Row {
                spacing: 20
                TvButton {
                    id: save
                    objectName: "save"
                    width: 220
                    label: "Save"
                    primary: true
                    busy: rename.saving
                    pressAction: function() { rename.submit(field.text) }
                    KeyNavigation.up: field
                    KeyNavigation.right: cancel
                }
                TvButton {
                    id: cancel
                    objectName: "cancel"
                    label: "Cancel"
                    pressAction: function() { page.close() }
                    KeyNavigation.up: field
                    KeyNavigation.left: save
                }
            }
        }
    }
}
