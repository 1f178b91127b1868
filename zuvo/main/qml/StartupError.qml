import Zuvo.Widgets

// Shown instead of the application when it could not start: the brand mark and what went wrong.
ZuvoApplication {
    id: root
    objectName: "startupError"
    property string message
    theme: ZuvoTheme.phone()

    EmptyState {
        objectName: "startupErrorState"
        message: root.message
        autofocus: false
    }
}
