import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// A TV button: a spinner while `busy`, else the icon when set, then the label on one line, shrunk
// to fit when too long. While busy it keeps its focus and look and does nothing.
FocusScope {
    id: button
    property string label
    property var pressAction: null
    property string icon
    property bool primary: false
    property bool autofocus: false
    // The label and icon colour of a button that is not primary.
    property color color: ZuvoPalette.text
    property bool expand: false
    property bool busy: false
    property bool glow: false
    readonly property color contentColor: primary ? ZuvoPalette.text : color

    implicitWidth: frame.implicitWidth
    implicitHeight: frame.implicitHeight
    width: expand && parent ? parent.width : implicitWidth
    activeFocusOnTab: true
    Component.onCompleted: if (autofocus) forceActiveFocus()

    TvButtonFrame {
        id: frame
        objectName: button.objectName.length > 0 ? button.objectName + "Frame" : ""
        anchors.fill: parent
        focus: true
        primary: button.primary
        label: button.label
        expand: button.expand
        glow: button.glow
        pressAction: button.busy ? null : button.pressAction

        // The spinner or icon and a 16-wide gap, then the label; centred, or at the left of an
        // expanding button that is not primary.
        Item {
            id: content
            anchors.fill: parent
            readonly property bool atLeft: button.expand && !button.primary
            readonly property real lead: button.busy ? 28 + 16 : button.icon.length > 0 ? 32 + 16 : 0
            readonly property real used: Math.min(implicitWidth, width)
            readonly property real start: atLeft ? 0 : (width - used) / 2
            implicitWidth: lead + label.implicitWidth
            implicitHeight: Math.max(32, label.implicitHeight)

            ZuvoSpinner {
                objectName: button.objectName.length > 0 ? button.objectName + "Spinner" : ""
                visible: button.busy
                x: content.start
                anchors.verticalCenter: parent.verticalCenter
                width: 28
                height: 28
                color: ZuvoPalette.text
                strokeWidth: 3
            }
            ZuvoIcon {
                visible: !button.busy && button.icon.length > 0
                x: content.start
                anchors.verticalCenter: parent.verticalCenter
                name: button.icon
                size: 32
                color: button.contentColor
            }
            TvText {
                id: label
                objectName: button.objectName.length > 0 ? button.objectName + "Label" : ""
                x: content.start + content.lead
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(0, Math.min(implicitWidth, content.width - content.lead))
                textStyle: Tv.label
                weight: 600
                text: button.label
                color: button.contentColor
                maximumLineCount: 1
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 12
            }
        }
    }
}
