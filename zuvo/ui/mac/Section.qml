import Zuvo.Widgets

// A section title of the home page.
ZuvoText {
    property string title
    role: "labelLarge"
    color: ZuvoPalette.textMuted
    text: title
    topPadding: 8
}
