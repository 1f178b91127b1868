import QtQuick
import Zuvo.Widgets
import Zuvo.Install

// The install code's panel while it is got: a spinner and "Getting a code".
Column {
    id: panel
    required property InstallCodeView view
    objectName: "install-loading"
    Item {
        width: parent.width
        height: panel.view.codeFontSize * 1.2 + 34
        ZuvoSpinner {
            anchors.centerIn: parent
            width: 28
            height: 28
            strokeWidth: 3
        }
    }
    ZuvoText {
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        role: "bodyMedium"
        color: ZuvoPalette.textMuted
        text: "Getting a code"
    }
}
