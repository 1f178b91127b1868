import QtQuick
import QtQuick.Templates as T
import Zuvo.Widgets

// A list row: optional leading icon, a title in body large and an optional subtitle in body small,
// optional trailing content.
T.ItemDelegate {
    id: row
    property string iconName
    property string title
    property string subtitle
    property alias trailing: trailingSlot.data
    // Colours of the parts; a row that warns or destroys colours them.
    property color titleColor: ZuvoPalette.text
    // The theme's text styles are a map from C++, whose members 6.4 cannot describe.
    property color subtitleColor: ZuvoScale.theme.style("bodySmall").color // qmllint disable type
    property color iconColor: ZuvoPalette.textMuted
    // A long title may take more than one line.
    property int titleLines: 1
    readonly property real s: ZuvoScale.scale

    implicitWidth: 320 * s
    implicitHeight: Math.max(ZuvoScale.target, content.implicitHeight + 24 * s)
    leftPadding: 16 * s
    rightPadding: 16 * s
    focusPolicy: Qt.StrongFocus
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    contentItem: Item {
        implicitHeight: content.implicitHeight
        ZuvoIcon {
            id: lead
            visible: row.iconName.length > 0
            name: row.iconName
            color: row.iconColor
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
        }
        Column {
            id: content
            anchors.left: lead.visible ? lead.right : parent.left
            anchors.leftMargin: lead.visible ? 16 * row.s : 0
            anchors.right: trailingSlot.left
            anchors.rightMargin: trailingSlot.width > 0 ? 12 * row.s : 0
            anchors.verticalCenter: parent.verticalCenter
            ZuvoText {
                width: parent.width
                role: "bodyLarge"
                color: row.titleColor
                text: row.title
                wrapMode: row.titleLines > 1 ? Text.Wrap : Text.NoWrap
                maximumLineCount: row.titleLines
            }
            ZuvoText {
                width: parent.width
                role: "bodySmall"
                color: row.subtitleColor
                text: row.subtitle
                visible: text.length > 0
                // A subtitle wraps rather than losing its end beside a wide trailing value.
                wrapMode: Text.Wrap
                maximumLineCount: 3
            }
        }
        Item {
            id: trailingSlot
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: childrenRect.width
            height: childrenRect.height
        }
    }
    background: Rectangle {
        color: ZuvoPalette.feedback(row.pressed, row.visualFocus, row.hovered)
    }
}
