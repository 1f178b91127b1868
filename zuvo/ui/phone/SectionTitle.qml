import QtQuick
import Zuvo.Widgets

// A section heading in the title style, 12 above what follows.
Item {
    property alias text: label.text
    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight + 12

    ZuvoText {
        id: label
        objectName: "sectionTitle"
        role: "titleMedium"
        color: ZuvoPalette.text
    }
}
