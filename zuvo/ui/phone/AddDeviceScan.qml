import QtQuick
import Zuvo.Widgets
import Zuvo.Phone

// Adding a device: the camera's picture in the scanning frame, and the line under it.
Item {
    id: view
    required property AddDeviceModel model
    objectName: "scan"
    Rectangle {
        id: camera
        objectName: "camera"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: line.top
        anchors.margins: 16
        anchors.bottomMargin: 24
        radius: 16
        color: ZuvoPalette.surface
        ScanPicture {
            objectName: "cameraPicture"
            anchors.fill: parent
            radius: 16
            visible: !view.model.cameraFailed
            scanner: view.model.scanner
        }
        ScanFrame { visible: !view.model.cameraFailed }
        ZuvoText {
            objectName: "cameraFailed"
            visible: view.model.cameraFailed
            anchors.centerIn: parent
            width: parent.width - 48
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "The camera could not start. Close other camera apps and try again."
        }
    }
    ZuvoText {
        id: line
        objectName: "scanLine"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 24
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: view.model.scanLine
    }
}
