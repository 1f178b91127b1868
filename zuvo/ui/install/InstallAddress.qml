import QtQuick
import Zuvo.Widgets
import Zuvo.Install

// An install code's address on one line: shrunk to the panel's width, never enlarged.
Text {
    id: line
    required property InstallCodeView view
    property bool dimmed: false
    objectName: "install-address"
    width: parent.width
    height: line.view.codeFontSize * 1.2
    text: line.view.address
    font.family: "monospace"
    font.pixelSize: line.view.codeFontSize
    font.weight: Font.Bold
    verticalAlignment: Text.AlignVCenter
    color: dimmed ? ZuvoPalette.textDim : ZuvoPalette.text
    wrapMode: Text.NoWrap
    fontSizeMode: Text.HorizontalFit
    minimumPixelSize: 6
}
