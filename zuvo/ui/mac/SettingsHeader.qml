import Zuvo.Widgets

// A section title of the settings page.
ZuvoText {
    property string title
    role: "labelLarge"
    color: ZuvoPalette.textMuted
    text: title
    leftPadding: 4
    topPadding: 12
    bottomPadding: 4
}
