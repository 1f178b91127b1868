import QtQuick
import Zuvo.Widgets

// The card look: surface colour, the theme's card radius, a 1-pixel border inside the edge, no shadow.
Rectangle {
    color: ZuvoPalette.surface
    radius: ZuvoScale.theme.cardRadius
    border.width: 1
    border.color: ZuvoPalette.border
}
