import QtQuick
import Zuvo.Tv

// The page of a route whose screen does not exist yet: the route's name on the TV background, under
// the route's name as its key. It takes every argument a route may give.
FocusScope {
    id: page
    property string routeName
    // Route arguments.
    property var offer
    property var photos
    property int index: 0
    property var item
    property var items
    // The root's faces: the pairing screen's mode and done callback, the home's three callbacks.
    property bool another: false
    property var done
    property var openItem
    property var openSettings
    property var holdItem

    objectName: routeName

    TvBackground {
        anchors.fill: parent
        TvText {
            objectName: page.routeName + "Title"
            // Where a page's title stands, clear of the transfer cards at the bottom.
            x: 64
            y: 12
            textStyle: Tv.section
            text: page.routeName
        }
    }
}
