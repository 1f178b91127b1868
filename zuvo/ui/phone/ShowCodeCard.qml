import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// The code of ShowCodeScreen's run in a card with its countdown, and "Show a new code" under it once
// the code expired.
Column {
    id: view
    required property ShowCodeModel model

    PairingQrCard {
        objectName: "showCodeCard"
        width: parent.width
        code: view.model.code
        expiresAt: view.model.expiresAt
        caption: "On the other phone, open zuvo and tap Add device."
        expiredAction: function() { view.model.refresh() }
    }
    Item { width: 1; height: 24; visible: view.model.expired }
    GradientButton {
        objectName: "showNewCode"
        visible: view.model.expired
        label: "Show a new code"
        expand: true
        pressAction: function() { view.model.start() }
    }
}
