import QtQuick
import Zuvo.Widgets

// Text in one of the theme's fifteen roles; `tabular` draws digits of one width (counters, times).
Text {
    property string role: "bodyMedium"
    property bool tabular: false
    // Overrides the role's weight when set (0 keeps the role's).
    property int weightOverride: 0
    readonly property var roleStyle: ZuvoScale.theme.style(role)

    font.family: tabular ? ZuvoScale.theme.tabularFontFamily : roleStyle.family
    font.pixelSize: roleStyle.size
    font.weight: weightOverride > 0 ? weightOverride : roleStyle.weight
    color: roleStyle.color
    lineHeight: roleStyle.lineHeight
    lineHeightMode: Text.ProportionalHeight
    // Qt puts a line's extra height below it; half of it goes above instead, so a line sits in the
    // middle of its box as the line height means.
    topPadding: Math.round((lineHeight - 1) * font.pixelSize / 2)
    bottomPadding: -topPadding
    elide: Text.ElideRight
}
