import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// Settings: this phone (its name, pairing another phone, a TV install code), the app and its release
// check, transfers, receiving, and while paired the links' settings and leaving the group.
PhonePage {
    id: page
    objectName: "settingsScreen"
    title: "Settings"

    PhoneSettingsModel {
        id: settings
        controller: ZuvoScope.of
    }

    component Chevron: ZuvoIcon {
        name: "chevron_right"
        color: ZuvoPalette.textDim
    }
    component Gap: Item {
        width: 1
        height: 16
    }

    Flickable {
        id: flick
        objectName: "settingsFlick"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 8 + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: column
            x: 16
            y: 8
            width: flick.width - 32

            Header { text: "This phone" }
            SettingsCard {
                width: parent.width
                ZuvoListRow {
                    objectName: "settings-name"
                    width: parent.width
                    iconName: "smartphone"
                    title: settings.ownName
                    subtitle: "Name other devices see"
                    trailing: ZuvoIcon { name: "edit"; size: 20 }
                    onClicked: settings.rename(page)
                }
                SettingsDivider {}
                ZuvoListRow {
                    objectName: "pair-this-way"
                    width: parent.width
                    iconName: "qr_code_2"
                    title: "Also pair this way"
                    subtitle: "Show a code another phone can scan"
                    trailing: Chevron {}
                    onClicked: PhoneScreens.open("ShowCodeScreen")
                }
                SettingsDivider { visible: settings.paired }
                ZuvoListRow {
                    objectName: "install-on-tv"
                    visible: settings.paired
                    width: parent.width
                    iconName: "tv"
                    title: "Install zuvo on a TV"
                    subtitle: "Get a short address to type on the TV."
                    trailing: Chevron {}
                    onClicked: PhoneScreens.open("InstallOnTvScreen")
                }
            }

            Gap {}
            Header { text: "App" }
            SettingsCard {
                width: parent.width
                UpdateSection {
                    width: parent.width
                    model: settings
                }
            }

            Gap {}
            Header { text: "Transfers" }
            SettingsCard {
                width: parent.width
                DirectTransferTile {
                    width: parent.width
                    model: settings
                }
            }

            Gap {}
            Header { text: "Receiving" }
            SettingsCard {
                width: parent.width
                GalleryTile {
                    width: parent.width
                    model: settings
                }
            }

            Column {
                objectName: "settingsLinks"
                visible: settings.paired
                width: parent.width
                Item { width: 1; height: 24 }
                Header { text: "Links" }
                SettingsCard {
                    width: parent.width
                    PhoneLinkSettings {
                        width: parent.width
                    }
                }
            }

            Column {
                objectName: "settingsPairing"
                visible: settings.paired
                width: parent.width
                Item { width: 1; height: 24 }
                Header { text: "Pairing" }
                SettingsCard {
                    width: parent.width
                    ZuvoListRow {
                        objectName: "reset-phone"
                        width: parent.width
                        iconName: "link_off"
                        iconColor: ZuvoPalette.error
                        titleColor: ZuvoPalette.error
                        title: "Reset this phone"
                        onClicked: settings.reset(page)
                    }
                    SettingsDivider {}
                    ZuvoListRow {
                        objectName: "delete-group"
                        width: parent.width
                        iconName: "delete_forever"
                        iconColor: ZuvoPalette.error
                        titleColor: ZuvoPalette.error
                        title: "Delete group on all devices"
                        onClicked: settings.deleteGroup(page)
                    }
                }
            }
        }
    }
}
