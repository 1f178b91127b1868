pragma ComponentBehavior: Bound

import QtQuick
import Zuvo.Tv

// Where to send a received item: its title, then the group's devices, the first one that can be
// chosen focused; an offline device's row does nothing. Without devices, a sentence and a focused
// "Close".
TvPanel {
    id: picker
    // The inherited model as the type this picker is made with, so the lint checks what it reads.
    readonly property TvDevicePickerModel picking: picker.model as TvDevicePickerModel
    readonly property var ids: picking ? picking.deviceIds : []

    header: TvText {
        objectName: "pickerTitle"
        width: parent ? parent.width : 0
        textStyle: Tv.label
        text: picker.picking ? picker.picking.title : ""
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
    }

    Repeater {
        model: picker.ids
        DeviceRow {
            required property string modelData
            readonly property string deviceId: modelData
            objectName: "pick-" + deviceId
            entry: picker.picking ? picker.picking.devices[deviceId] || ({}) : ({})
            autofocus: entry.first === true
            tapAction: entry.offline ? null : function() { picker.picking.choose(deviceId) }
        }
    }
    TvText {
        objectName: "pickerEmpty"
        visible: picker.ids.length === 0
        width: parent ? parent.width : 0
        textStyle: Tv.bodyMuted
        text: "No other devices yet."
        wrapMode: Text.Wrap
    }
    Item { width: 1; height: 8; visible: picker.ids.length === 0 }
    TvButton {
        objectName: "close"
        visible: picker.ids.length === 0
        label: "Close"
        expand: true
        autofocus: picker.ids.length === 0
        pressAction: function() { picker.picking.close() }
    }
}
