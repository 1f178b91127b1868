import QtQuick
import QtQuick.Templates as T
import Zuvo.Widgets

// A modal dialog on the surface colour with the card shape, a title in title medium and body text in
// body medium; buttons go in `buttons`, right-aligned.
T.Dialog {
    id: dialog
    property string bodyText
    default property alias extra: extraColumn.data
    property alias buttons: buttonRow.data
    // The buttons' distance from the dialog's right edge; below zero they line up with the content.
    property real actionsInset: -1
    readonly property real s: ZuvoScale.scale

    // Once closed, keys go where they went before the dialog.
    readonly property DialogFocusReturn focusReturn: DialogFocusReturn { dialog: dialog }
    modal: true
    focus: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 * s : 320 * s, 400 * s)
    // The templates give a dialog no size of its own: it is as tall as its title, content and padding.
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding, implicitHeaderWidth, implicitFooterWidth)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding
                             + (implicitHeaderHeight > 0 ? implicitHeaderHeight + spacing : 0)
                             + (implicitFooterHeight > 0 ? implicitFooterHeight + spacing : 0))
    padding: 24 * s
    topPadding: 20 * s

    background: Rectangle {
        color: ZuvoPalette.surface
        radius: ZuvoScale.theme.cardRadius
        border.width: 1
        border.color: ZuvoPalette.border
    }
    T.Overlay.modal: Rectangle { color: ZuvoPalette.withAlpha("black", 0.5) }

    header: ZuvoText {
        objectName: "dialogTitle"
        text: dialog.title
        visible: text.length > 0
        role: "titleMedium"
        color: ZuvoPalette.text
        leftPadding: 24 * dialog.s
        rightPadding: 24 * dialog.s
        topPadding: 20 * dialog.s
        wrapMode: Text.Wrap
    }
    contentItem: Column {
        spacing: 16 * dialog.s
        ZuvoText {
            objectName: "dialogBody"
            width: parent.width
            visible: text.length > 0
            role: "bodyMedium"
            text: dialog.bodyText
            wrapMode: Text.Wrap
            elide: Text.ElideNone
        }
        Column {
            id: extraColumn
            width: parent.width
        }
        Row {
            id: buttonRow
            anchors.right: parent.right
            anchors.rightMargin: dialog.actionsInset >= 0 ? dialog.actionsInset - dialog.rightPadding : 0
            spacing: 8 * dialog.s
        }
    }
}
