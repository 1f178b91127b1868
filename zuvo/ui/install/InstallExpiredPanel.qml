import QtQuick
import Zuvo.Widgets
import Zuvo.Install

// The install code's panel once the code expired: the address dimmed and "New code".
Column {
    id: panel
    required property InstallCodeView view
    objectName: "install-expired"
    ZuvoText {
        role: "bodyMedium"
        color: ZuvoPalette.textDim
        text: "Type this on the TV"
    }
    Item { width: 1; height: 10 }
    InstallAddress { view: panel.view; dimmed: true }
    Item { width: 1; height: 10 }
    ZuvoText {
        width: parent.width
        role: "bodyMedium"
        color: ZuvoPalette.warning
        wrapMode: Text.Wrap
        elide: Text.ElideNone
        text: "This code expired. Get a new one."
    }
    Item { width: 1; height: 20 }
    GradientButton {
        objectName: "install-new"
        expand: true
        icon: "refresh"
        label: "New code"
        pressAction: function() { panel.view.requestCode() }
    }
}
