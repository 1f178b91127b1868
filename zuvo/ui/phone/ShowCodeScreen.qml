import QtQml
import QtQuick
import QtQuick.Controls.Basic
import Zuvo.Widgets
import Zuvo.Phone

// A join code of this phone for another phone to scan, with its countdown, then how the pairing
// ended. The first code is made once the page has been drawn; leaving the page cancels the run.
PhonePage {
    id: page
    objectName: "showCodeScreen"
    title: "Pair another phone"

    ShowCodeModel {
        id: model
    }
    Component.onCompleted: model.controller = ZuvoScope.read()
    Component.onDestruction: model.end()
    StackView.onRemoved: model.end()

    // The first start waits for the first frame drawn with the page in it.
    property bool started: false
    Connections {
        target: page.Window.window
        enabled: !page.started
        function onFrameSwapped() {
            if (page.started) return
            page.started = true
            model.start()
        }
    }

    Centered {
        Loader {
            id: codeView
            width: parent.width
            active: model.mode === "code"
            // Out of the column with its card, so the outcome alone is centred.
            visible: model.mode === "code"
            // A new code gets a new card, with its own countdown.
            property string shownCode: model.code
            onShownCodeChanged: if (active) { active = false; active = Qt.binding(() => model.mode === "code") }
            Component.onCompleted: setSource("ShowCodeCard.qml", { model: model })
        }
        Column {
            objectName: "showCodeResult"
            visible: model.mode === "result"
            width: parent.width
            PairingOutcome {
                width: parent.width
                kind: model.resultKind === "success" ? "success" : "warning"
                icon: model.resultKind === "success" ? "check_circle" : "error_outline"
                title: model.resultTitle
                body: model.resultBody
            }
            Item { width: 1; height: 32 }
            GradientButton {
                objectName: "showCodeDone"
                visible: model.resultKind === "success"
                label: "Done"
                expand: true
                pressAction: function() { if (page.StackView.view) page.StackView.view.pop() }
            }
            GradientButton {
                objectName: "showCodeAgain"
                visible: model.resultKind !== "success"
                label: "Show a new code"
                expand: true
                pressAction: function() { model.start() }
            }
        }
    }
}
