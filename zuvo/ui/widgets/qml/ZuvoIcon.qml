import QtQuick
import Zuvo.Widgets

// An icon of the icon font, by name ("laptop", "tv", "north_east"); the theme's icon size and colour
// unless told otherwise.
Text {
    property string name
    property real size: ZuvoScale.theme.iconSize

    text: name
    font.family: ZuvoScale.theme.iconFontFamily
    font.pixelSize: size
    color: ZuvoPalette.textMuted
    width: size
    height: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    renderType: Text.QtRendering
}
