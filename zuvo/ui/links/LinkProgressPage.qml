import QtQuick
import Zuvo.Widgets
import Zuvo.Links

// The upload's progress in LinkCreateFlow, with "Cancel".
Page {
    id: page
    required property LinkCreateFlow creation
    objectName: "link-progress"
    topMargin: 24
    ZuvoText {
        objectName: "link-progress-title"
        role: "titleMedium"
        text: page.creation.flow ? page.creation.flow.progressTitle : ""
    }
    Item { height: 6 }
    ZuvoText {
        objectName: "link-progress-files"
        role: "bodyMedium"
        maximumLineCount: 1
        text: page.creation.flow ? page.creation.flow.uploadLabel : ""
    }
    Item { height: 20 }
    BrandProgressBar {
        objectName: "link-progress-bar"
        value: page.creation.flow ? page.creation.flow.progressValue : 0
    }
    Item { height: 10 }
    ZuvoText {
        objectName: "link-progress-bytes"
        role: "bodySmall"
        tabular: true
        text: page.creation.flow ? page.creation.flow.progressText : ""
    }
    Item { height: 24 }
    Banner {
        icon: "info_outline"
        message: "Keep zuvo open until the upload finishes."
    }
    Item { height: 24 }
    Item {
        height: cancel.implicitHeight
        ZuvoButton {
            id: cancel
            objectName: "link-cancel"
            variant: "outlined"
            text: "Cancel"
            onClicked: page.creation.flow.cancel()
        }
    }
}
