pragma Singleton
import QtQml
import Zuvo.Widgets

// The TV's text styles: a weight, a colour and a size, in Outfit at 1.25 line height. `tabular` is
// the caption with digits of one width, from the tabular cut of the family.
QtObject {
    function s(weight, color, size) {
        return { "weight": weight, "color": color, "size": size, "lineHeight": 1.25, "family": "Outfit" }
    }

    readonly property var title: s(600, ZuvoPalette.text, 56)
    readonly property var section: s(600, ZuvoPalette.text, 36)
    readonly property var body: s(400, ZuvoPalette.text, 28)
    readonly property var bodyMuted: s(400, ZuvoPalette.textMuted, 28)
    readonly property var label: s(500, ZuvoPalette.text, 28)
    readonly property var caption: s(400, ZuvoPalette.textMuted, 22)
    readonly property var tabular: Object.assign(s(400, ZuvoPalette.textMuted, 22), { "family": "Outfit Tabular" })
}
