pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Templates as T
import Zuvo.Widgets

// A calendar dialog for the day a link ends: a month at a time, only the days from `first` to `last`
// can be chosen, "OK" gives the chosen day and "Cancel" (or closing it any other way) gives nothing.
// Days are {year, month (1 to 12), day}.
ZuvoDialog {
    id: dialog
    objectName: "link-date-picker"
    property var first: ({year: 2000, month: 1, day: 1})
    property var last: ({year: 2000, month: 1, day: 1})
    property var initial: ({year: 2000, month: 1, day: 1})
    // The day chosen so far and the month shown (month 1 to 12).
    property var chosen: initial
    property int shownYear: initial.year
    property int shownMonth: initial.month
    readonly property var enUs: Qt.locale("en_US")
    signal picked(int year, int month, int day)

    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    anchors.centerIn: T.Overlay.overlay
    width: Math.min(T.Overlay.overlay ? T.Overlay.overlay.width - 32 : 340, 340)
    padding: 16
    topPadding: 16
    actionsInset: 16
    bottomPadding: 16

    function ordinal(d) { return d.year * 10000 + d.month * 100 + d.day }
    function allowed(d) { return ordinal(d) >= ordinal(first) && ordinal(d) <= ordinal(last) }
    function monthOrdinal(year, month) { return year * 12 + month }

    function showMonth(delta) {
        const m = monthOrdinal(shownYear, shownMonth) - 1 + delta
        shownYear = Math.floor(m / 12)
        shownMonth = m % 12 + 1
    }

    onAboutToShow: {
        chosen = initial
        shownYear = initial.year
        shownMonth = initial.month
    }

    Column {
        width: parent.width
        spacing: 8

        ZuvoText {
            objectName: "date-chosen"
            role: "titleMedium"
            text: new Date(dialog.chosen.year, dialog.chosen.month - 1, dialog.chosen.day)
                  .toLocaleDateString(dialog.enUs, "ddd, MMM d")
        }
        Item {
            width: parent.width
            height: Math.max(prev.height, monthTitle.implicitHeight)
            ZuvoText {
                id: monthTitle
                objectName: "date-month"
                anchors.verticalCenter: parent.verticalCenter
                role: "titleSmall"
                text: dialog.enUs.standaloneMonthName(dialog.shownMonth - 1) + " " + dialog.shownYear
            }
            ZuvoIconButton {
                id: prev
                objectName: "date-previous"
                anchors.right: next.left
                iconName: "chevron_left"
                tooltip: "Previous month"
                enabled: dialog.monthOrdinal(dialog.shownYear, dialog.shownMonth)
                         > dialog.monthOrdinal(dialog.first.year, dialog.first.month)
                opacity: enabled ? 1 : 0.4
                onClicked: dialog.showMonth(-1)
            }
            ZuvoIconButton {
                id: next
                objectName: "date-next"
                anchors.right: parent.right
                iconName: "chevron_right"
                tooltip: "Next month"
                enabled: dialog.monthOrdinal(dialog.shownYear, dialog.shownMonth)
                         < dialog.monthOrdinal(dialog.last.year, dialog.last.month)
                opacity: enabled ? 1 : 0.4
                onClicked: dialog.showMonth(1)
            }
        }
        T.AbstractDayOfWeekRow {
            id: weekDays
            width: parent.width
            // 6.4 has no type for the calendar controls' locale.
            locale: dialog.enUs // qmllint disable type
            spacing: 0
            implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
            bottomPadding: 4
            delegate: ZuvoText {
                required property string shortName
                width: weekDays.availableWidth / 7
                role: "labelMedium"
                horizontalAlignment: Text.AlignHCenter
                text: shortName.substring(0, 1)
            }
            contentItem: Row {
                Repeater {
                    model: weekDays.source
                    delegate: weekDays.delegate
                }
            }
        }
        T.AbstractMonthGrid {
            id: grid
            objectName: "date-grid"
            width: parent.width
            height: width * 6 / 7
            month: dialog.shownMonth - 1
            year: dialog.shownYear
            // 6.4 has no type for the calendar controls' locale.
            locale: dialog.enUs // qmllint disable type
            spacing: 0
            delegate: Item {
                id: cell
                required property var model
                required property int index
                // The grid always holds six weeks and begins a month that starts on the week's first
                // day with a whole week of the month before; a week without a day of this month is
                // left out, so the month starts in the first row and the spare row goes to the end.
                readonly property bool weekInMonth: {
                    const column = index % 7
                    const first = new Date(model.year, model.month, model.day - column)
                    const last = new Date(model.year, model.month, model.day - column + 6)
                    return first.getMonth() === grid.month || last.getMonth() === grid.month
                }
                readonly property var date: ({year: model.year, month: model.month + 1, day: model.day})
                readonly property bool inMonth: model.month === grid.month
                readonly property bool selectable: inMonth && dialog.allowed(date)
                readonly property bool isChosen: inMonth && dialog.ordinal(date) === dialog.ordinal(dialog.chosen)
                objectName: inMonth ? "date-day-" + model.day : ""
                width: grid.availableWidth / 7
                height: grid.availableHeight / 6
                enabled: selectable
                visible: weekInMonth
                // Days of the months around stay in place, undrawn.
                opacity: inMonth ? 1 : 0

                Rectangle {
                    anchors.centerIn: parent
                    width: Math.min(parent.width, parent.height, 36)
                    height: width
                    radius: width / 2
                    color: cell.isChosen ? ZuvoPalette.indigo
                         : area.pointed && cell.selectable ? ZuvoPalette.withAlpha("white", 0.08)
                         : "transparent"
                    border.width: cell.model.today && !cell.isChosen ? 1 : 0
                    border.color: ZuvoPalette.cyan
                }
                ZuvoText {
                    anchors.centerIn: parent
                    role: "bodyMedium"
                    tabular: true
                    color: cell.isChosen || cell.selectable ? ZuvoPalette.text : ZuvoPalette.textDim
                    text: cell.model.day
                }
                MouseArea {
                    id: area
                    // Lit once the pointer moves over the day, not when the dialog opens under it.
                    property bool pointed: false
                    anchors.fill: parent
                    hoverEnabled: true
                    onPositionChanged: pointed = true
                    onExited: pointed = false
                    onClicked: if (cell.selectable) dialog.chosen = cell.date
                }
            }
            contentItem: Grid {
                rows: 6
                columns: 7
                Repeater {
                    model: grid.source
                    delegate: grid.delegate
                }
            }
        }
    }

    buttons: [
        LinkTextButton {
            objectName: "date-cancel"
            text: "Cancel"
            labelColor: ZuvoPalette.textMuted
            onClicked: dialog.close()
        },
        LinkTextButton {
            objectName: "date-ok"
            text: "OK"
            onClicked: {
                const day = dialog.chosen
                dialog.close()
                dialog.picked(day.year, day.month, day.day)
            }
        }
    ]
}
