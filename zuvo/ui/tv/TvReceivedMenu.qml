pragma ComponentBehavior: Bound

import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// The actions of a received item: its kind's icon, label, sender and size at the top, then one button
// per action, the first focused and Delete in red. A button closes the panel with its action; back
// closes it with none.
TvPanel {
    id: menu
    // The inherited model as the type this menu is made with, so the lint checks what it reads.
    readonly property TvReceivedMenuModel menuModel: menu.model as TvReceivedMenuModel

    header: Row {
        width: parent ? parent.width : 0
        spacing: 20
        Rectangle {
            width: 64
            height: 64
            radius: 16
            color: ZuvoPalette.background
            ZuvoIcon {
                objectName: "menuIcon"
                anchors.centerIn: parent
                name: menu.menuModel ? menu.menuModel.icon : ""
                size: 36
                color: ZuvoPalette.text
            }
        }
        Column {
            width: parent.width - 84
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            TvText {
                objectName: "menuLabel"
                width: parent.width
                textStyle: Tv.label
                text: menu.menuModel ? menu.menuModel.label : ""
                maximumLineCount: 1
                elide: Text.ElideRight
            }
            TvText {
                objectName: "menuLine"
                width: parent.width
                textStyle: Tv.caption
                text: menu.menuModel ? menu.menuModel.line : ""
                maximumLineCount: 1
                elide: Text.ElideRight
            }
        }
    }

    Repeater {
        model: menu.menuModel ? menu.menuModel.rows : []
        TvButton {
            id: menuRow
            required property var modelData
            required property int index
            objectName: modelData.key
            label: modelData.label
            icon: modelData.icon
            expand: true
            color: modelData.danger ? ZuvoPalette.error : ZuvoPalette.text
            autofocus: index === 0
            pressAction: function() { menu.menuModel.choose(menuRow.modelData.name) }
        }
    }
}
