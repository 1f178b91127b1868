import QtQuick
import Zuvo.Widgets
import Zuvo.Links

// "Your link is ready": the link's size and address, copying it, sharing or e-mailing it, when it
// expires and the way to the list of shared links.
Page {
    id: view
    objectName: "link-result"
    // The finished link (LinkResult).
    property LinkResult result
    topMargin: 16
    bottomMargin: 24

    Row {
        spacing: 10
        ZuvoIcon {
            name: "check_circle_outline"
            color: ZuvoPalette.cyan
            anchors.verticalCenter: parent.verticalCenter
        }
        ZuvoText {
            objectName: "link-result-title"
            role: "titleMedium"
            text: "Your link is ready"
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    Item { height: 6 }
    ZuvoText {
        objectName: "link-result-size"
        role: "bodySmall"
        text: view.result ? view.result.sizeLine : ""
    }
    Item { height: 16 }
    LinkField {
        url: view.result ? view.result.url : ""
    }
    Item { height: 16 }
    GradientButton {
        objectName: "link-copy"
        label: "Copy link"
        icon: "content_copy"
        expand: true
        pressAction: function() { if (view.result) view.result.copy() }
    }
    Item { height: 10 }
    Row {
        id: actions
        spacing: 10
        readonly property bool withShare: view.result ? view.result.canShare : false
        readonly property real buttonWidth: withShare ? (width - spacing) / 2 : width
        ZuvoButton {
            objectName: "link-share"
            visible: actions.withShare
            width: actions.buttonWidth
            variant: "outlined"
            text: "Share..."
            iconName: "share"
            iconSize: 20
            onClicked: if (view.result) view.result.shareSheet()
        }
        ZuvoButton {
            objectName: "link-email"
            width: actions.buttonWidth
            variant: "outlined"
            text: "Email it"
            iconName: "mail_outline"
            iconSize: 20
            onClicked: if (view.result) view.result.email(view)
        }
    }
    Item { height: 16 }
    ZuvoText {
        objectName: "link-expiry"
        role: "bodySmall"
        wrapMode: Text.Wrap
        text: view.result ? view.result.expiryLine : ""
    }
    Item { height: 16 }
    Item {
        height: openLinks.implicitHeight
        LinkTextButton {
            id: openLinks
            objectName: "link-open-links"
            iconName: "list"
            text: "Shared links"
            onClicked: if (view.result) view.result.openLinks()
        }
    }
}
