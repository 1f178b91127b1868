import QtQuick
import Zuvo.Widgets
import Zuvo.Links
import Zuvo.Mac

// Settings: this Mac, transfers, received files, links, the application and its release check,
// leaving the group, and quitting.
MacPage {
    id: page
    objectName: "macSettings"
    title: "Settings"

    MacSettingsModel {
        id: settings
        ui: MacScope.of
    }

    Flickable {
        id: flick
        objectName: "settingsFlick"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: column
            x: 16
            width: flick.width - 32
            spacing: 4

            SettingsHeader { title: "This Mac" }
            SettingsCard {
                width: parent.width
                ZuvoListRow {
                    objectName: "settings-rename"
                    width: parent.width
                    iconName: "laptop"
                    title: settings.ownName
                    subtitle: "Name your other devices see"
                    trailing: ZuvoIcon { name: "edit"; size: 20 }
                    onClicked: settings.rename(page)
                }
                SettingsDivider {}
                SwitchRow {
                    width: parent.width
                    switchKey: "launch-at-login"
                    iconName: "login"
                    title: "Launch at login"
                    subtitle: "Start zuvo in the menu bar"
                    enabled: settings.hasAgent
                    on: settings.launchAtLogin
                    changeAction: function(value) { settings.setLaunchAtLogin(value) }
                }
                SettingsDivider { visible: settings.paired }
                ZuvoListRow {
                    objectName: "pair-another"
                    visible: settings.paired
                    width: parent.width
                    iconName: "qr_code_2"
                    title: "Pair another device"
                    subtitle: "Show a code your phone can scan"
                    trailing: ZuvoIcon { name: "chevron_right" }
                    onClicked: MacScope.app().push("PairAnotherPage")
                }
                SettingsDivider { visible: settings.paired }
                ZuvoListRow {
                    objectName: "install-on-tv"
                    visible: settings.paired
                    width: parent.width
                    iconName: "tv"
                    title: "Install zuvo on a TV"
                    subtitle: "Get a short address to type on the TV."
                    trailing: ZuvoIcon { name: "chevron_right" }
                    onClicked: MacScope.app().push("MacInstallOnTvPage")
                }
            }

            SettingsHeader { title: "Transfers" }
            SettingsCard {
                width: parent.width
                SwitchRow {
                    width: parent.width
                    switchKey: "direct-transfer"
                    title: "Direct transfer"
                    subtitle: "Send straight to your other devices when possible. When off, everything goes through the zuvo relay."
                    on: settings.directTransfer
                    changeAction: function(value) { settings.setDirectTransfer(value) }
                }
                Repeater {
                    model: settings.devices
                    Column {
                        id: deviceRow
                        required property var modelData
                        width: parent.width
                        SettingsDivider {}
                        SwitchRow {
                            width: parent.width
                            switchKey: "accept-" + deviceRow.modelData.id
                            iconName: deviceRow.modelData.icon
                            title: deviceRow.modelData.name
                            subtitle: deviceRow.modelData.accept ? "Accept files automatically"
                                                                 : "zuvo asks before it accepts files from this device."
                            on: deviceRow.modelData.accept
                            changeAction: function(value) { settings.setAcceptAutomatically(deviceRow.modelData.id, value) }
                        }
                    }
                }
            }

            SettingsHeader { title: "Received files" }
            SettingsCard {
                width: parent.width
                ReceiveFolderTile {
                    width: parent.width
                    model: settings
                }
                SettingsDivider {}
                SwitchRow {
                    width: parent.width
                    switchKey: "received-popup"
                    iconName: "preview"
                    title: "Show a preview when files arrive"
                    titleLines: 2
                    subtitle: "A small window with the file and an Open button."
                    on: settings.receivedPopup
                    changeAction: function(value) { settings.setReceivedPopup(value) }
                }
            }

            SettingsHeader {
                objectName: "linksHeader"
                visible: settings.paired
                title: "Links"
            }
            SettingsCard {
                objectName: "linksCard"
                visible: settings.paired
                width: parent.width
                LinkSettingsRows {
                    width: parent.width
                    controller: ZuvoScope.of
                }
            }

            SettingsHeader { title: "App" }
            SettingsCard {
                width: parent.width
                ZuvoListRow {
                    objectName: "settings-version-row"
                    width: parent.width
                    iconName: "info_outline"
                    title: "Version"
                    hoverEnabled: false
                    trailing: Text {
                        objectName: "settings-version"
                        font.family: "monospace"
                        font.pixelSize: 13
                        color: ZuvoPalette.textMuted
                        text: settings.versionText
                    }
                }
                SettingsDivider { visible: settings.hasUpdateChecker }
                ZuvoListRow {
                    objectName: "update-check"
                    visible: settings.hasUpdateChecker
                    width: parent.width
                    iconName: "update"
                    title: "Check for updates"
                    subtitle: settings.updateSubtitle
                    // The theme's text styles are a map from C++, whose members 6.4 cannot describe.
                    subtitleColor: settings.updateColor.length > 0 ? ZuvoPalette[settings.updateColor]
                                                                   : ZuvoScale.theme.style("bodySmall").color // qmllint disable type
                    trailing: ZuvoSpinner {
                        objectName: "update-spinner"
                        visible: settings.updateBusy
                        width: 20
                        height: 20
                        strokeWidth: 2.5
                    }
                    onClicked: settings.checkForUpdates()
                }
                SettingsDivider {}
                ZuvoListRow {
                    objectName: "get-latest"
                    width: parent.width
                    iconName: "download"
                    title: "Get the latest version"
                    subtitle: settings.downloadSubtitle
                    trailing: ZuvoIcon { name: "open_in_new"; size: 20 }
                    onClicked: settings.openDownloadPage()
                }
            }

            SettingsHeader {
                objectName: "pairingHeader"
                visible: settings.paired
                title: "Pairing"
            }
            SettingsCard {
                objectName: "pairingCard"
                visible: settings.paired
                width: parent.width
                ZuvoListRow {
                    objectName: "reset-mac"
                    width: parent.width
                    iconName: "link_off"
                    iconColor: ZuvoPalette.error
                    titleColor: ZuvoPalette.error
                    title: "Reset this Mac"
                    onClicked: settings.confirmReset(page)
                }
                SettingsDivider {}
                ZuvoListRow {
                    objectName: "delete-group"
                    width: parent.width
                    iconName: "delete_outline"
                    iconColor: ZuvoPalette.error
                    titleColor: ZuvoPalette.error
                    title: "Delete group on all devices"
                    onClicked: settings.confirmDelete(page)
                }
            }

            Item { width: 1; height: 12 }
            ZuvoButton {
                objectName: "quit-zuvo"
                width: parent.width
                variant: "outlined"
                iconName: "power_settings_new"
                text: "Quit zuvo"
                onClicked: settings.quit()
            }
        }
    }
}
