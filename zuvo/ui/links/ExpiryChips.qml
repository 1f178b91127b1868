pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Templates as T
import Zuvo.Widgets

// The link's lifetime as four choice chips: 1, 7 or 30 days, or a day picked in a calendar.
Flow {
    id: chips
    // The chosen days; 0 while a date is chosen.
    property int days: 7
    // The chosen date's label ("Until Fri, Mar 7"); empty without a date.
    property string dateLabel
    // Gives the picker's days, each as {year, month, day}: "initial", "first" and "last".
    property var pickerDates: null
    signal daysChosen(int days)
    signal dateChosen(int year, int month, int day)

    spacing: 8

    function dropFocus() {
        if (Window.activeFocusItem) Window.activeFocusItem.focus = false
    }

    function pickDate() {
        dropFocus()
        if (typeof pickerDates !== "function") return
        const dates = pickerDates() // qmllint disable type
        picker.first = dates.first
        picker.last = dates.last
        picker.initial = dates.initial
        picker.open()
    }

    component Chip: T.AbstractButton {
        id: chip
        property bool selected: false
        property string iconName
        readonly property color labelColor: selected ? ZuvoPalette.text : ZuvoPalette.textMuted

        padding: 6
        implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding
        implicitHeight: Math.max(32, contentItem.implicitHeight + topPadding + bottomPadding)
        focusPolicy: Qt.StrongFocus
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()

        contentItem: Row {
            spacing: 6
            ZuvoIcon {
                visible: chip.iconName.length > 0
                name: chip.iconName
                size: 18
                color: chip.labelColor
                anchors.verticalCenter: parent.verticalCenter
            }
            ZuvoText {
                objectName: "chipLabel"
                role: "labelLarge"
                weightOverride: chip.selected ? 600 : 500
                color: chip.labelColor
                text: chip.text
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        background: Rectangle {
            radius: height / 2
            color: chip.selected ? ZuvoPalette.indigo : ZuvoPalette.surface
            border.width: 1
            border.color: chip.selected ? ZuvoPalette.indigo : ZuvoPalette.border
            Rectangle {
                anchors.fill: parent
                radius: parent.radius
                color: ZuvoPalette.feedback(chip.pressed, chip.visualFocus, chip.hovered)
            }
        }
    }

    Repeater {
        model: [1, 7, 30]
        delegate: Chip {
            required property int modelData
            objectName: "expiry-" + modelData
            text: modelData === 1 ? "1 day" : modelData + " days"
            selected: chips.dateLabel.length === 0 && chips.days === modelData
            onClicked: {
                chips.dropFocus()
                chips.daysChosen(modelData)
            }
        }
    }
    Chip {
        objectName: "expiry-date"
        iconName: "calendar_today"
        text: chips.dateLabel.length > 0 ? chips.dateLabel : "Pick a date"
        selected: chips.dateLabel.length > 0
        onClicked: chips.pickDate()
    }

    LinkDatePicker {
        id: picker
        parent: T.Overlay.overlay
        onPicked: (year, month, day) => chips.dateChosen(year, month, day)
    }
}
