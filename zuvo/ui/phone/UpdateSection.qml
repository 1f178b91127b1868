import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// The version, and with a release checker the row that checks, offers and follows an update, with
// the download's bar under it while it runs.
Column {
    id: section
    property PhoneSettingsModel model

    ZuvoListRow {
        objectName: "settings-version-row"
        width: section.width
        iconName: "info_outline"
        title: "Version"
        hoverEnabled: false
        trailing: Text {
            objectName: "settings-version"
            font.family: "monospace"
            font.pixelSize: 14
            color: ZuvoPalette.textMuted
            text: section.model ? section.model.versionText : ""
        }
    }
    SettingsDivider { visible: section.model && section.model.hasUpdateChecker }
    ZuvoListRow {
        objectName: "update-check"
        visible: section.model && section.model.hasUpdateChecker
        width: section.width
        iconName: "system_update"
        title: "Check for updates"
        subtitle: section.model ? section.model.updateSubtitle : ""
        hoverEnabled: section.model && section.model.updateTappable
        trailing: Row {
            ZuvoSpinner {
                objectName: "update-spinner"
                visible: section.model && section.model.updateTrailing === "spinner"
                width: 20
                height: 20
                strokeWidth: 2
            }
            ZuvoButton {
                objectName: "update-install"
                visible: section.model && section.model.updateTrailing === "update"
                variant: "text"
                text: "Update"
                onClicked: section.model.installUpdate()
            }
        }
        onClicked: if (section.model) section.model.tapUpdate()
    }
    Item {
        visible: section.model && section.model.downloading
        width: section.width
        height: progress.height + 16
        BrandProgressBar {
            id: progress
            objectName: "update-progress"
            x: 16
            width: parent.width - 32
            value: section.model ? section.model.downloadProgress : 0
        }
    }
}
