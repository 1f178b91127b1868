import QtQuick
import Zuvo.Widgets

// Faults the lint must catch, one per line: a misspelt property of one of our QML types, a misspelt
// property of a type with a C++ base, and a member the palette does not have.
Item {
    ZuvoText { rolee: "bodyMedium" }
    GradientButton { labell: "Send" }
    Rectangle { color: ZuvoPalette.notAColour }
}
