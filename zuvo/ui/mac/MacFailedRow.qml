import Zuvo.Widgets
import Zuvo.Mac

// A failed send on the home page, with "Send again" and its dismissal.
FailedSendCard {
    required property MacActivityRow row
    failedSend: row.modelData.value
    selfKind: "mac"
    sendAgainAction: function() { row.homeModel.sendAgain(row.modelData.key.substring(7)) }
    dismissAction: function() { row.homeModel.dismissFailed(row.modelData.key.substring(7)) }
}
