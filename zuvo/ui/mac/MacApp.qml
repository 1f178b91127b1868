import QtQuick
import Zuvo
import Zuvo.Widgets

// The Mac shell's root. Its pages come with the Mac screens; until then it is an empty page on the
// theme's background.
ZuvoApplication {
    objectName: "macApp"
    property ZuvoController controller
    theme: ZuvoTheme.phone()
}
