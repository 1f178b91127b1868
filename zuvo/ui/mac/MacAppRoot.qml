import QtQuick
import Zuvo.Widgets
import Zuvo.Mac

// The Mac application as the start-up shows it.
ShellFrame {
    id: frame

    MacApp {
        anchors.fill: parent
        controller: frame.controller
    }
}
