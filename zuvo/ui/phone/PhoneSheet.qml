import QtQml
import QtQuick
import Zuvo.Widgets

// A phone sheet from the bottom edge, made by C++ with its view model as `model`: as tall as its
// content, at most the window's height (the content scrolls then); it closes when the model asks.
ZuvoBottomSheet {
    id: sheet
    property QtObject model
    default property alias content: column.data
    // The automation key of the sheet's content.
    property string key

    bottomPadding: 16
    implicitHeight: Math.min(column.implicitHeight + topPadding + bottomPadding,
                             parent && parent.Window.window ? parent.Window.window.height : 915)
    height: implicitHeight

    // Slides in from the bottom edge and back out.
    enter: Transition {
        NumberAnimation { property: "position"; to: 1.0; duration: 150; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "position"; to: 0.0; duration: 100 }
    }

    Connections {
        target: sheet.model
        function onCloseRequested() { sheet.close() }
    }

    contentItem: Flickable {
        objectName: sheet.key
        contentWidth: width
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Column {
            id: column
            width: parent.width
        }
    }
}
