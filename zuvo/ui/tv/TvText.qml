import QtQuick
import Zuvo.Tv

// Text in one of the TV's styles (`Tv.title`, `Tv.body`, ...); `weight` overrides the style's.
Text {
    property var textStyle: Tv.body
    property int weight: 0

    font.family: textStyle.family
    font.pixelSize: textStyle.size
    font.weight: weight > 0 ? weight : textStyle.weight
    color: textStyle.color
    lineHeight: textStyle.lineHeight
    lineHeightMode: Text.ProportionalHeight
    // Qt puts a line's extra height below it; half of it goes above, so the line sits in the middle
    // of its box.
    topPadding: Math.round((lineHeight - 1) * font.pixelSize / 2)
    bottomPadding: -topPadding
}
