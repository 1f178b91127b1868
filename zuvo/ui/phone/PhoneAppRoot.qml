import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// The phone application as the start-up shows it; its screens take the controller from the scope.
ShellFrame {
    PhoneApp {
        anchors.fill: parent
    }
}
