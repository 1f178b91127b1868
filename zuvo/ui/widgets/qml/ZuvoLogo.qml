import QtQuick

// The brand image at a given height: square for the mark, three times as wide for the lockup.
Image {
    property real logoHeight: 40
    property string asset: "assets/brand/lockup_dark.png"
    property bool square: false

    height: logoHeight
    width: square ? logoHeight : logoHeight * 3
    source: "qrc:/" + asset
    fillMode: Image.PreserveAspectFit
    smooth: true
    mipmap: true
}
