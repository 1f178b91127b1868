import Zuvo.Widgets

// A section heading of the settings page in the title style, 10 above its card.
ZuvoText {
    objectName: "settingsHeader"
    role: "titleMedium"
    color: ZuvoPalette.text
    leftPadding: 4
    rightPadding: 4
    bottomPadding: 10
}
