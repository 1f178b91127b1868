import QtQuick
import Zuvo.Widgets
import Zuvo.Links

// The settings that go with e-mailed links: the sender name and the reply-to address, each a row
// that shows its value and opens a one-line edit.
Column {
    id: rows
    property ZuvoController controller

    LinksModel {
        id: links
        controller: rows.controller
    }

    component Value: ZuvoText {
        property bool set: false
        width: Math.min(implicitWidth, 150)
        role: "bodyMedium"
        color: set ? ZuvoPalette.textMuted : ZuvoPalette.textDim
        maximumLineCount: 1
    }

    ZuvoListRow {
        objectName: "settings-link-name"
        width: rows.width
        iconName: "person_outline"
        title: "Your name"
        subtitle: "People you send links to see this name."
        trailing: Value {
            objectName: "settings-link-name-value"
            set: links.senderName.length > 0
            text: set ? links.senderName : "Not set"
        }
        onClicked: nameDialog.open()
    }
    ZuvoDivider {
        x: 16
        width: rows.width - 32
    }
    ZuvoListRow {
        objectName: "settings-link-reply"
        width: rows.width
        iconName: "reply"
        title: "Reply-to email"
        subtitle: "Optional. Used only when zuvo emails a link for you."
        trailing: Value {
            objectName: "settings-link-reply-value"
            set: links.replyTo.length > 0
            text: set ? links.replyTo : "None"
        }
        onClicked: replyDialog.open()
    }

    TextSettingDialog {
        id: nameDialog
        objectName: "linkNameDialog"
        title: "Your name"
        initial: links.senderName
        hint: "Your name"
        help: links.nameHelp
        maxLength: 60
        capitalization: "words"
        onSaved: (text) => links.setSenderName(text)
    }
    TextSettingDialog {
        id: replyDialog
        objectName: "linkReplyDialog"
        title: "Reply-to email"
        initial: links.replyTo
        hint: "name@example.com"
        help: "When someone replies to a link zuvo emailed, the reply goes here. Leave it empty for none."
        emailKeyboard: true
        capitalization: "none"
        validator: function(text) { return links.replyToProblem(text) }
        onSaved: (text) => links.setReplyTo(text)
    }
}
