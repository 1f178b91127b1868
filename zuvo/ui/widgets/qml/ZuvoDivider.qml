import QtQuick
import Zuvo.Widgets

Rectangle {
    implicitHeight: 1
    height: 1
    color: ZuvoPalette.border
}
