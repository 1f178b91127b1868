// A settings row with a switch at its right: the switch shows `on` and reports a change through
// `changeAction`; a click anywhere on the row switches too.
ZuvoListRow {
    id: row
    property bool on: false
    property string switchKey
    property var changeAction: null
    readonly property alias control: toggle

    function change(value) {
        if (typeof changeAction === "function") changeAction(value) // qmllint disable type
        // A click breaks the binding: the switch follows the setting again, whatever it became.
        toggle.checked = Qt.binding(function() { return row.on })
    }

    trailing: ZuvoSwitch {
        id: toggle
        objectName: row.switchKey
        enabled: row.enabled
        checked: row.on
        onToggled: row.change(checked)
    }
    onClicked: row.change(!row.on)
}
