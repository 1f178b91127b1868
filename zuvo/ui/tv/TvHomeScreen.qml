pragma ComponentBehavior: Bound

import QtQuick
import Zuvo.Widgets
import Zuvo.Tv

// The home page of a paired TV: a header with the TV's name, the relay connection's status line,
// the group's other devices and the recently received items. Select on a recent item opens it,
// holding select asks for more about it, Settings opens the settings. The focus starts on the first
// recent item (else the first device, else Settings), follows a newly arrived item, and comes back
// to a sensible control whenever it is lost.
TvBackground {
    id: home
    objectName: "home"
    // The root's callbacks: open(item) and hold(item) with an item value of the history, settings().
    property var openItem: null
    property var holdItem: null
    property var openSettings: null
    readonly property alias view: view

    TvHomeView {
        id: view
        controller: ZuvoScope.of
        recentRow: recentList
    }

    // The control to focus when nothing holds the focus. A row makes only the cards near what it
    // shows: one scrolled away from the card is brought to it first, so the card is there to focus.
    function preferred() {
        const target = view.preferred()
        // The view's focus target is a map from C++, whose members 6.4 cannot describe.
        if (target.kind === "tile") // qmllint disable type
            return cardOf(recentList, view.recent.indexOf(target.id)) // qmllint disable type
        if (target.kind === "device") return cardOf(devicesList, 0)
        return settingsButton
    }
    function cardOf(row: ListView, index: int): Item {
        if (index < 0 || index >= row.count) return null
        if (!row.itemAtIndex(index)) row.positionViewAtIndex(index, ListView.Contain)
        return row.itemAtIndex(index)
    }
    // A card of a row that took the focus becomes the row's current one, and the row shows all of it
    // at once, however fast the arrows come. The other row, which the focus left or never had, is
    // back at its start.
    function scrollTo(row: ListView, index: int) {
        row.currentIndex = index
        row.positionViewAtIndex(index, ListView.Contain)
        rowsBackBut(row)
    }
    // The rows other than `row` (all of them for none) scroll back to their first card, shown whole;
    // a row keeps its current card, where the focus enters it again (and which the row then scrolls
    // to). Only controls of this page move them: a panel or page over the home leaves the rows as
    // they were.
    function rowsBackBut(row: ListView) {
        for (const other of [devicesList, recentList]) {
            if (other !== row && other.count > 0) other.positionViewAtBeginning()
        }
    }
    // The focus keeper gives the preferred control the first focus too, after the frame that made
    // the rows' items (on a page stack, the stack asks the root for it as well).
    TvFocusKeeper {
        preferred: home.preferred
    }

    // 1. The header: the brand, the TV's name, "Try again" when the status asks for it, Settings.
    Item {
        id: header
        x: 48
        y: 27
        width: parent.width - 96
        height: 72

        ZuvoLogo {
            id: logo
            anchors.verticalCenter: parent.verticalCenter
            logoHeight: 48
        }
        Rectangle {
            id: rule
            x: logo.width + 24
            anchors.verticalCenter: parent.verticalCenter
            width: 2
            height: 40
            color: ZuvoPalette.border
        }
        TvText {
            objectName: "homeName"
            anchors.left: rule.right
            anchors.leftMargin: 24
            anchors.right: buttons.left
            anchors.rightMargin: 24
            anchors.verticalCenter: parent.verticalCenter
            textStyle: Tv.bodyMuted
            text: view.name
            maximumLineCount: 1
            elide: Text.ElideRight
        }
        Row {
            id: buttons
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 24
            TvButton {
                id: retryButton
                objectName: "retry"
                visible: view.retry
                label: "Try again"
                icon: "refresh"
                glow: true
                pressAction: function() { view.reconnect() }
                onActiveFocusChanged: if (activeFocus) home.rowsBackBut(null)
                KeyNavigation.right: settingsButton
                KeyNavigation.down: home.firstRow
            }
            TvButton {
                id: settingsButton
                objectName: "settings"
                label: "Settings"
                icon: "settings"
                glow: true
                pressAction: function() { if (home.openSettings) home.openSettings() }
                onActiveFocusChanged: if (activeFocus) home.rowsBackBut(null)
                KeyNavigation.left: view.retry ? retryButton : null
                KeyNavigation.down: home.firstRow
            }
        }
    }
    // Where arrow down from the header goes.
    readonly property Item firstRow: view.devices.count > 0 ? devicesList : view.recent.count > 0 ? recentList : null

    // 2. The status line.
    Item {
        id: statusLine
        x: 48
        y: header.y + header.height + 8
        width: parent.width - 96
        height: 56
        Dot {
            id: dot
            objectName: "statusDot"
            anchors.verticalCenter: parent.verticalCenter
            color: view.statusColor
        }
        TvText {
            objectName: "statusText"
            anchors.left: dot.right
            anchors.leftMargin: 20
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            textStyle: Tv.section
            font.pixelSize: 40
            text: view.statusText
            maximumLineCount: 1
            elide: Text.ElideRight
        }
    }

    // 3. The devices row.
    Item {
        id: devicesRow
        x: 40
        y: statusLine.y + statusLine.height + 6
        width: parent.width - 80
        height: 104
        ListView {
            id: devicesList
            objectName: "devicesRow"
            anchors.fill: parent
            orientation: ListView.Horizontal
            leftMargin: 8
            rightMargin: 8
            spacing: 20
            // The view's own following of the current card is not used: at its pace (400 pixels a
            // second) the focus ring stays off-screen while arrows move faster. The cards scroll the
            // row to themselves as they take the focus (see the delegate).
            highlightMoveDuration: 0
            model: view.devices
            KeyNavigation.up: settingsButton
            KeyNavigation.down: view.recent.count > 0 ? recentList : null
            delegate: DeviceCard {
                required property var model
                required property int index
                objectName: "device-" + model.id
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                entry: model
                onActiveFocusChanged: if (activeFocus) home.scrollTo(ListView.view, index)
            }
        }
        TvText {
            objectName: "noDevices"
            visible: view.devices.count === 0
            x: 8
            anchors.verticalCenter: parent.verticalCenter
            textStyle: Tv.bodyMuted
            text: "No other devices yet."
        }
    }

    // 4. The recent row's title.
    Item {
        id: recentTitle
        x: 48
        y: devicesRow.y + devicesRow.height + 10
        width: parent.width - 96
        height: title.height
        TvText {
            id: title
            objectName: "recentTitle"
            textStyle: Tv.label
            weight: 600
            text: "Recently received"
        }
        TvText {
            objectName: "holdHint"
            visible: view.recent.count > 0
            anchors.left: title.right
            anchors.leftMargin: 24
            anchors.right: parent.right
            anchors.baseline: title.baseline
            textStyle: Tv.caption
            text: "Hold OK for more"
            maximumLineCount: 1
            elide: Text.ElideRight
        }
    }

    // 5. The recent row.
    Item {
        id: recentRow
        x: 40
        y: recentTitle.y + recentTitle.height + 4
        width: parent.width - 80
        height: 180
        ListView {
            id: recentList
            objectName: "recentRow"
            anchors.fill: parent
            orientation: ListView.Horizontal
            leftMargin: 8
            rightMargin: 8
            spacing: 20
            // The view's own following of the current card is not used: at its pace (400 pixels a
            // second) the focus ring stays off-screen while arrows move faster. The cards scroll the
            // row to themselves as they take the focus (see the delegate).
            highlightMoveDuration: 0
            model: view.recent
            KeyNavigation.up: view.devices.count > 0 ? devicesList : settingsButton
            delegate: RecentTile {
                required property var model
                required property int index
                objectName: "recent-" + model.id
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                tileId: model.id
                label: model.label
                kind: model.kind
                image: model.image
                tapAction: function() { if (home.openItem) home.openItem(view.item(tileId)) }
                holdAction: function() { if (home.holdItem) home.holdItem(view.item(tileId)) }
                onActiveFocusChanged: if (activeFocus) home.scrollTo(ListView.view, index)
                Component.onCompleted: view.tileMade(tileId)
            }
        }
        TvText {
            objectName: "noRecent"
            visible: view.recent.count === 0
            x: 8
            textStyle: Tv.bodyMuted
            text: "Files you send to this TV show up here."
        }
    }
}
