import QtQuick
import QtQuick.Controls.Basic
import Zuvo.Widgets
import Zuvo.Phone

// The phone shell's application: the phone theme over its page stack, whose first page is the root,
// and the snack-bar messenger. Both are found through process-wide keys (PhoneNavigator.current,
// PhoneMessenger.current) by code that has no screen at hand.
ZuvoApplication {
    id: app
    objectName: "phoneApp"
    theme: ZuvoTheme.phone()

    PhoneNavigator {
        id: navigator
        stack: pages
    }
    PhoneMessenger {
        id: messenger
    }

    StackView {
        id: pages
        objectName: "phonePages"
        anchors.fill: parent
        initialItem: Component {
            PhoneRoot {}
        }

        function pushPage(page, properties) { return push(page, properties) }
        function popPage() { return pop() }
        function popToFirstPage() { return pop(get(0)) }
        function pageAt(index) { return get(index) }
    }

    PhoneSnackBar {
        messenger: messenger
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 12
    }
}
