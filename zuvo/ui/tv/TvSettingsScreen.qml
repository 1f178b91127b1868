import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// The TV's settings in two columns: on the left the TV's name, its version and the release caption;
// on the right its buttons, a group of their own for the remote, "Rename this TV" focused first.
// While a reset or the group's deletion runs, both red buttons spin and do nothing.
FocusScope {
    id: page
    // Pushes a page of the settings by its route name.
    function go(name, arguments) {
        const stack = TvPages.stack
        if (stack) stack.push(name, arguments || {})
    }

    TvSettingsModel {
        id: settings
        controller: ZuvoScope.read()
    }
    TvUpdateModel {
        id: updates
        checker: settings.checker
    }

    TvBackground {
        anchors.fill: parent

        Column {
            id: about
            x: 48
            y: 28
            width: lists.x - 40 - x
            spacing: 0
            TvText {
                objectName: "settingsTitle"
                textStyle: Tv.title
                text: "Settings"
            }
            Item { width: 1; height: 4 }
            TvText {
                textStyle: Tv.caption
                text: "This TV"
            }
            TvText {
                objectName: "settingsName"
                width: parent.width
                textStyle: Tv.section
                text: settings.name
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            Item { width: 1; height: 6 }
            TvText {
                textStyle: Tv.caption
                text: "Version"
            }
            TvText {
                objectName: "settingsVersion"
                width: parent.width
                textStyle: Tv.body
                text: settings.versionText
            }
            Item { width: 1; height: 4; visible: updateLine.visible }
            UpdateLine {
                id: updateLine
                width: parent.width
                model: updates
                visible: settings.checker !== null && text.length > 0
            }
        }
        TvText {
            objectName: "settingsInstallHint"
            x: about.x
            width: about.width
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 24
            textStyle: Tv.caption
            text: "To install zuvo on another TV, open zuvo on your phone or Mac and choose Settings, Install zuvo on a TV."
            wrapMode: Text.Wrap
        }

        TvFocusColumn {
            id: lists
            focus: true
            x: parent.width - 48 - width
            y: 14
            width: 460
            height: parent.height - 28
            margin: 8
            spacing: 8

            TvButton {
                id: rename
                objectName: "rename"
                label: "Rename this TV"
                icon: "edit"
                expand: true
                autofocus: true
                focus: true
                pressAction: function() { page.go("rename") }
            }
            TvButton {
                objectName: "pair"
                label: "Pair another device"
                icon: "qr_code_2"
                expand: true
                pressAction: function() { page.go("pair", { "another": true }) }
            }
            TvButton {
                objectName: "transfers"
                label: "Devices and transfers"
                icon: "devices"
                expand: true
                pressAction: function() { page.go("transfers") }
            }
            UpdateButton {
                model: updates
                visible: settings.checker !== null
            }
            TvButton {
                objectName: "reset"
                label: "Reset this TV"
                icon: "restart_alt"
                color: ZuvoPalette.error
                expand: true
                busy: settings.busy
                pressAction: function() { settings.reset(page) }
            }
            TvButton {
                objectName: "delete-group"
                label: "Delete group on all devices"
                icon: "delete"
                color: ZuvoPalette.error
                expand: true
                busy: settings.busy
                pressAction: function() { settings.deleteGroup(page) }
            }
        }
    }

    TvFocusKeeper {
        preferred: function() { return rename }
    }
}
