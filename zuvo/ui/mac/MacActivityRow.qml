import QtQuick
import Zuvo.Mac

// A row of "Sending and receiving" on the home page: a running or retried transfer's card, or a failed
// send's card, as the entry's kind says.
Loader {
    id: row
    required property var modelData
    required property MacHomeModel homeModel
    objectName: modelData.key
    readonly property string file: modelData.kind === "failed" ? "MacFailedRow.qml" : "MacTransferRow.qml"
    onFileChanged: setSource(file, { row: row })
}
