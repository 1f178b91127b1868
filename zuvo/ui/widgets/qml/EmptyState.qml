import QtQuick
import Zuvo.Widgets

// A message under the brand mark, centred; with an action label, a primary button below it.
Item {
    id: root
    property string message
    property string actionLabel
    property var action: null
    property string actionIcon
    property bool autofocus: false

    readonly property real scaleFactor: ZuvoScale.scale

    implicitWidth: Math.min(420 * scaleFactor, parent ? parent.width : 420 * scaleFactor)
    implicitHeight: column.implicitHeight + 48 * scaleFactor
    width: implicitWidth
    height: implicitHeight
    anchors.centerIn: parent

    Column {
        id: column
        anchors.fill: parent
        anchors.margins: 24 * root.scaleFactor
        spacing: 0

        ZuvoLogo {
            objectName: "emptyStateMark"
            anchors.horizontalCenter: parent.horizontalCenter
            asset: "assets/brand/mark.png"
            square: true
            logoHeight: 96 * root.scaleFactor
        }
        Item { width: 1; height: 24 * root.scaleFactor }
        ZuvoText {
            objectName: "emptyStateMessage"
            width: parent.width
            role: "bodyLarge"
            color: ZuvoPalette.textMuted
            text: root.message
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            horizontalAlignment: Text.AlignHCenter
        }
        Item {
            visible: root.actionLabel.length > 0
            width: 1
            height: visible ? 32 * root.scaleFactor : 0
        }
        GradientButton {
            objectName: "emptyStateAction"
            visible: root.actionLabel.length > 0
            label: root.actionLabel
            pressAction: root.action
            icon: root.actionIcon
            busy: false
            expand: true
            autofocus: false
        }
    }
}
