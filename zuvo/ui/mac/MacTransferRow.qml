import Zuvo.Widgets
import Zuvo.Mac

// A running or retried transfer on the home page, with its "Cancel".
TransferCard {
    required property MacActivityRow row
    transfer: row.modelData.value
    retrying: row.modelData.kind === "retry"
    cancelAction: row.modelData.kind === "retry"
        ? function() { row.homeModel.cancelRetry(row.modelData.key.substring(6)) }
        : function() { row.homeModel.cancelTransfer(row.modelData.key) }
}
