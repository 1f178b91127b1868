pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Templates as T
import Zuvo.Widgets
import Zuvo.Links

// The creation flow's form: what goes in the link, why it cannot be made, the sender's name (asked
// once per device), the description, the lifetime and "Create link".
Page {
    id: form
    objectName: "link-form"
    // The flow's state (LinkCreateFlow in C++).
    property LinkCreateFlowState flow
    readonly property bool hasProblem: flow ? flow.problem.length > 0 : false

    function dropFocus() {
        if (Window.activeFocusItem) Window.activeFocusItem.focus = false
    }

    function create() {
        dropFocus()
        if (flow) flow.create()
    }

    ZuvoCard {
        objectName: "link-summary"
        implicitHeight: summaryRow.implicitHeight + 32
        Row {
            id: summaryRow
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 14
            ZuvoIcon {
                name: "link"
                color: ZuvoPalette.cyan
                anchors.verticalCenter: parent.verticalCenter
            }
            Column {
                width: summaryRow.width - x
                anchors.verticalCenter: parent.verticalCenter
                ZuvoText {
                    objectName: "link-summary-title"
                    width: parent.width
                    role: "bodyLarge"
                    weightOverride: 500
                    text: form.flow ? form.flow.summary : ""
                }
                Item { width: 1; height: 2 }
                ZuvoText {
                    objectName: "link-summary-files"
                    width: parent.width
                    role: "bodySmall"
                    maximumLineCount: 1
                    text: form.flow ? form.flow.filesLabel : ""
                }
            }
        }
    }
    Item { visible: form.hasProblem; height: 12 }
    Banner {
        objectName: "link-problem"
        visible: form.hasProblem
        isError: true
        message: form.flow ? form.flow.problem : ""
    }
    Item { height: 20 }

    // The sender's name, only on a device that was never asked.
    Column {
        visible: form.flow ? form.flow.askName : false
        ZuvoText {
            role: "titleSmall"
            text: "Your name"
        }
        Item { width: 1; height: 8 }
        ZuvoTextField {
            id: nameField
            objectName: "link-name"
            width: parent.width
            placeholderText: "Optional"
            // A name, not a sentence: no predictions. (Qt has no hint that capitalises every word; a
            // soft keyboard capitalises the first.)
            inputMethodHints: Qt.ImhNoPredictiveText
            // Taken from the flow once; from then on the field tells the flow.
            Component.onCompleted: if (form.flow) text = form.flow.name
            onTextChanged: if (form.flow) form.flow.name = text
        }
        Utf16Limit {
            target: nameField
            limit: 60
        }
        Item { width: 1; height: 6 }
        ZuvoText {
            objectName: "link-name-help"
            width: parent.width
            role: "bodySmall"
            wrapMode: Text.Wrap
            maximumLineCount: 2
            text: "People who get the link see this name. Leave it empty to skip."
        }
        Item { width: 1; height: 16 }
    }

    ZuvoText {
        role: "titleSmall"
        text: "Description"
    }
    Item { height: 8 }
    Rectangle {
        id: noteBox
        readonly property real lineHeight: noteArea.font.pixelSize * 1.4
        radius: ZuvoScale.theme.fieldRadius
        color: ZuvoPalette.background
        border.width: noteArea.activeFocus ? 2 : 1
        border.color: noteArea.activeFocus ? ZuvoPalette.indigo : ZuvoPalette.border
        // Three lines at first, growing to six, then scrolling.
        implicitHeight: Math.min(Math.max(noteArea.implicitHeight, 3 * lineHeight + 24), 6 * lineHeight + 24)
        Flickable {
            id: noteScroll
            anchors.fill: parent
            contentWidth: width
            contentHeight: noteArea.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            T.TextArea.flickable: T.TextArea {
                id: noteArea
                objectName: "link-note"
                readonly property var bodyStyle: ZuvoScale.theme.style("bodyLarge")
                leftPadding: 16
                rightPadding: 16
                topPadding: 12
                bottomPadding: 12
                wrapMode: TextEdit.Wrap
                font.family: bodyStyle.family
                font.pixelSize: bodyStyle.size
                color: ZuvoPalette.text
                selectionColor: ZuvoPalette.withAlpha(ZuvoPalette.indigo, 0.35)
                selectedTextColor: ZuvoPalette.text
                placeholderText: "Optional. Say what the files are."
                placeholderTextColor: ZuvoPalette.textDim
                // Sentences capitalised by a soft keyboard; several lines.
                inputMethodHints: Qt.ImhMultiLine
                cursorDelegate: Rectangle {
                    width: 2
                    color: ZuvoPalette.cyan
                    visible: noteArea.activeFocus && noteArea.cursorVisible
                }
                Component.onCompleted: if (form.flow) text = form.flow.note
                onTextChanged: if (form.flow) form.flow.note = text

                // The templates keep the hint without drawing it.
                Text {
                    objectName: "link-note-hint"
                    x: noteArea.leftPadding
                    y: noteArea.topPadding
                    width: noteArea.width - noteArea.leftPadding - noteArea.rightPadding
                    visible: noteArea.length === 0 && noteArea.preeditText.length === 0
                    text: noteArea.placeholderText
                    font: noteArea.font
                    color: noteArea.placeholderTextColor
                    wrapMode: Text.Wrap
                }
            }
        }
        Utf16Limit {
            target: noteArea
            limit: 2000
        }
    }
    Item { height: 4 }
    ZuvoText {
        objectName: "link-note-counter"
        role: "bodySmall"
        tabular: true
        horizontalAlignment: Text.AlignRight
        text: noteArea.length + "/2000"
    }
    Item { height: 12 }

    ZuvoText {
        role: "titleSmall"
        text: "Expires"
    }
    Item { height: 10 }
    ExpiryChips {
        days: form.flow ? form.flow.expiryDays : 7
        dateLabel: form.flow ? form.flow.expiryDateLabel : ""
        pickerDates: function() { return form.flow.pickerDates() }
        onDaysChosen: (days) => form.flow.chooseDays(days)
        onDateChosen: (year, month, day) => form.flow.chooseDate(year, month, day)
    }
    Item { height: 28 }

    GradientButton {
        objectName: "link-create"
        label: "Create link"
        icon: "link"
        expand: true
        // From the first press until the flow holds its upload, and while the form gives way to the
        // progress, the button is busy: one press makes one link.
        busy: form.flow ? form.flow.busy || form.flow.page !== 0 : false
        pressAction: form.hasProblem ? null : form.create
    }
    Item { height: 12 }
    ZuvoText {
        objectName: "link-encrypted"
        role: "bodySmall"
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: form.flow ? form.flow.encryptionLine : ""
    }
}
