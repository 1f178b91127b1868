pragma Singleton
import QtQuick

// The TV's text styles: a weight, a colour and a size, in Outfit at 1.25 line height. `tabular` is
// the caption with digits of one width, from the tabular cut of the family.
QtObject {
    function s(weight, color, size) {
        return { "weight": weight, "color": color, "size": size, "lineHeight": 1.25, "family": "Outfit" }
    }

    readonly property var title: s(600, "#F5F7FC", 56)
    readonly property var section: s(600, "#F5F7FC", 36)
    readonly property var body: s(400, "#F5F7FC", 28)
    readonly property var bodyMuted: s(400, "#B9C0E6", 28)
    readonly property var label: s(500, "#F5F7FC", 28)
    readonly property var caption: s(400, "#B9C0E6", 22)
    readonly property var tabular: Object.assign(s(400, "#B9C0E6", 22), { "family": "Outfit Tabular" })
}
