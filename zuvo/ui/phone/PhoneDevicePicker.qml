import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// Where to send a received item: its title and the group's devices; an offline device's tile takes
// no taps, any other closes the sheet with its device.
PhoneSheet {
    id: sheet
    // The inherited model as the type this sheet is made with, so the lint checks what it reads.
    readonly property PhoneDevicePickerModel picking: sheet.model as PhoneDevicePickerModel
    key: "device-picker"

    Column {
        x: 16
        width: parent.width - 32
        spacing: 0
        ZuvoText {
            objectName: "devicePickerTitle"
            width: parent.width
            role: "titleMedium"
            color: ZuvoPalette.text
            text: sheet.picking ? sheet.picking.title : ""
            wrapMode: Text.Wrap
            maximumLineCount: 2
        }
        Item { width: 1; height: 16 }
        ZuvoText {
            objectName: "devicePickerEmpty"
            visible: sheet.picking ? sheet.picking.devices.length === 0 : false
            width: parent.width
            role: "bodyMedium"
            color: ZuvoPalette.textMuted
            text: "No other devices yet."
        }
        Column {
            width: parent.width
            spacing: 10
            Repeater {
                model: sheet.picking ? sheet.picking.devices : []
                DeviceTile {
                    id: pickTile
                    required property var modelData
                    objectName: "pick-" + modelData.id
                    width: parent.width
                    entry: modelData
                    tapAction: modelData.state === "offline" ? null
                               : function() { sheet.picking.choose(pickTile.modelData.id) }
                }
            }
        }
    }
}
