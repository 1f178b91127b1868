import QtQuick
import Zuvo.Widgets

// A link's address in a box as wide as the page, in a monospace face, selectable to copy by hand.
Rectangle {
    id: box
    property string url

    color: ZuvoPalette.background
    radius: 12
    border.width: 1
    border.color: ZuvoPalette.border
    implicitWidth: 320
    implicitHeight: field.implicitHeight + 24

    Item {
        objectName: "link-url"
        // The address as shown; the text item below holds it dressed for the line height.
        readonly property string text: box.url
        x: 14
        y: 12
        width: box.width - 28
        height: field.implicitHeight

        TextEdit {
            id: field
            objectName: "link-url-text"
            width: parent.width
            readOnly: true
            selectByMouse: true
            // Addresses have no spaces: they break anywhere.
            wrapMode: TextEdit.WrapAnywhere
            // Rich text only for the line height, which plain text cannot set.
            textFormat: TextEdit.RichText
            font.family: "monospace"
            font.pixelSize: 13
            color: ZuvoPalette.cyan
            selectionColor: ZuvoPalette.withAlpha(ZuvoPalette.indigo, 0.35)
            selectedTextColor: ZuvoPalette.text
            text: "<div style=\"line-height:140%; font-family:monospace, Menlo, 'Roboto Mono', Courier\">"
                  + box.url.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;") + "</div>"
        }
    }
}
