import QtQuick
import Zuvo
import Zuvo.Widgets

// The phone shell's application: the phone theme over its pages, which take the controller from the
// scope. Until the pages come it is an empty page on the theme's background.
ZuvoApplication {
    objectName: "phoneApp"
    theme: ZuvoTheme.phone()
}
