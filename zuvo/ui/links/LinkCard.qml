import QtQuick
import QtQuick.Templates as T
import Zuvo.Widgets
import Zuvo.Links

// One listed link: its title, size and status, a delete icon while it is live, and its actions.
ZuvoCard {
    id: card
    // A share as LinksModel lists it.
    property var share
    property LinksModel links
    property LinkHost host
    readonly property bool expired: share ? share.expired : false
    readonly property bool unfinished: share ? share.unfinished : false
    // Opens the e-mail exchange for this link; set by the list.
    signal emailRequested(string shareId)

    implicitWidth: 340
    implicitHeight: column.implicitHeight + 12 + 6

    function deleteLink() {
        if (expired) {
            links.deleteLink(share.id)
            return
        }
        confirm.open()
    }

    ConfirmDeleteLink {
        id: confirm
        parent: T.Overlay.overlay
        onAnswered: (confirmed) => { if (confirmed) card.links.deleteLink(card.share.id) }
    }

    Column {
        id: column
        x: 16
        y: 12
        width: card.width - 16 - 4

        Item {
            width: parent.width
            height: Math.max(texts.implicitHeight + 2, deleteButton.visible ? deleteButton.height : 0)
            ZuvoIcon {
                id: linkIcon
                y: 4
                size: 22
                name: "link"
                color: card.expired || card.unfinished ? ZuvoPalette.textDim : ZuvoPalette.cyan
            }
            Column {
                id: texts
                y: 2
                anchors.left: linkIcon.right
                anchors.leftMargin: 12
                anchors.right: deleteButton.visible ? deleteButton.left : parent.right
                ZuvoText {
                    objectName: "linkTitle"
                    width: parent.width
                    role: "bodyLarge"
                    weightOverride: 500
                    color: card.expired ? ZuvoPalette.textMuted : ZuvoPalette.text
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    text: card.share ? card.share.title : ""
                }
                Item { width: 1; height: 2 }
                ZuvoText {
                    objectName: "linkSize"
                    width: parent.width
                    role: "bodySmall"
                    text: card.share ? card.share.sizeLine : ""
                }
                ZuvoText {
                    objectName: "linkStatus"
                    width: parent.width
                    role: "bodySmall"
                    color: card.expired ? ZuvoPalette.warning : ZuvoPalette.textMuted
                    text: card.share ? card.share.statusLine : ""
                }
            }
            ZuvoIconButton {
                id: deleteButton
                objectName: "linkDelete"
                visible: !card.expired
                anchors.right: parent.right
                iconName: "delete_outline"
                iconSize: 22
                tooltip: "Delete link"
                onClicked: card.deleteLink()
            }
        }
        Item { width: 1; height: 2 }
        Flow {
            x: 24 - 16
            width: parent.width - x
            spacing: 2
            LinkTextButton {
                objectName: "linkRemove"
                visible: card.expired
                text: "Remove"
                labelColor: ZuvoPalette.textMuted
                onClicked: card.deleteLink()
            }
            LinkTextButton {
                objectName: "linkCopy"
                visible: !card.expired && !card.unfinished
                text: "Copy link"
                onClicked: card.links.copyLink(card.share.id)
            }
            LinkTextButton {
                objectName: "linkShare"
                visible: !card.expired && !card.unfinished && card.host && card.host.canShare
                text: "Share..."
                onClicked: card.links.shareLink(card.share.id)
            }
            LinkTextButton {
                objectName: "linkEmail"
                visible: !card.expired && !card.unfinished
                text: "Email it"
                onClicked: card.emailRequested(card.share.id)
            }
        }
    }
}
