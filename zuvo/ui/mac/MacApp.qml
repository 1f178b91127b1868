import QtQuick
import QtQuick.Controls.Basic
import Zuvo.Widgets
import Zuvo.Mac

// The Mac shell's root: the shell state for every page, the page stack with Root first, the
// window's notices as a snack bar, and Escape.
ZuvoApplication {
    id: app
    objectName: "macApp"
    property ZuvoController controller
    readonly property alias state: appState
    theme: ZuvoTheme.phone()

    MacAppState {
        id: appState
        objectName: "macAppState"
        controller: app.controller
        stack: stack
        onPopToFirst: stack.pop(null, StackView.Immediate)
        onPopTop: stack.pop(StackView.Immediate)
        onPushPage: (page, properties) => stack.push(Qt.resolvedUrl(page + ".qml"), properties, StackView.Immediate)
    }

    MacScope {
        id: scope
        anchors.fill: parent
        ui: appState.ui
        app: appState

        // Escape without modifiers goes to the root state; the focus starts here.
        Item {
            id: keys
            anchors.fill: parent
            focus: true
            Component.onCompleted: forceActiveFocus()
            Keys.onPressed: (event) => {
                if (event.key === Qt.Key_Escape && event.modifiers === Qt.NoModifier) {
                    event.accepted = true
                    appState.escape()
                }
            }

            StackView {
                id: stack
                objectName: "macStack"
                anchors.fill: parent
                initialItem: Root { paired: appState.paired }
            }
        }
    }

    Rectangle {
        id: snack
        objectName: "macNotice"
        visible: appState.noticeShown
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 12
        height: noticeText.implicitHeight + 28
        radius: ZuvoScale.theme.buttonRadius
        color: ZuvoPalette.surfaceHigh
        border.width: 1
        border.color: ZuvoPalette.border

        ZuvoText {
            id: noticeText
            objectName: "macNoticeText"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.margins: 16
            anchors.verticalCenter: parent.verticalCenter
            role: "bodyLarge"
            wrapMode: Text.Wrap
            maximumLineCount: 3
            color: appState.noticeError ? ZuvoPalette.error : ZuvoPalette.text
            text: appState.noticeText
        }
    }
}
