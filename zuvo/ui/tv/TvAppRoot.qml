import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// The TV application as the start-up shows it.
ShellFrame {
    id: frame

    TvApp {
        anchors.fill: parent
        controller: frame.controller
    }
}
