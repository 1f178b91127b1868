import QtQuick
import Zuvo.Widgets
import Zuvo.Links

// The upload's failure in LinkCreateFlow, with "Retry" and "Back".
Page {
    id: page
    required property LinkCreateFlow creation
    objectName: "link-failed"
    topMargin: 24
    Row {
        spacing: 10
        ZuvoIcon {
            name: "error_outline"
            color: ZuvoPalette.error
            anchors.verticalCenter: parent.verticalCenter
        }
        ZuvoText {
            objectName: "link-failed-title"
            role: "titleMedium"
            text: "The link was not created"
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    Item { height: 10 }
    ZuvoText {
        objectName: "link-failed-error"
        role: "bodyMedium"
        wrapMode: Text.Wrap
        elide: Text.ElideNone
        text: page.creation.flow ? page.creation.flow.errorSentence : ""
    }
    Item { height: 28 }
    GradientButton {
        objectName: "link-retry"
        label: "Retry"
        icon: "refresh"
        expand: true
        pressAction: function() { page.creation.flow.retry() }
    }
    Item { height: 12 }
    Item {
        height: back.implicitHeight
        ZuvoButton {
            id: back
            objectName: "link-back"
            variant: "outlined"
            text: "Back"
            onClicked: page.creation.flow.back()
        }
    }
}
