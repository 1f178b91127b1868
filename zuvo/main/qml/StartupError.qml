import Zuvo.Widgets

// Shown instead of the application when it could not start: the brand mark and what went wrong.
ZuvoApplication {
    id: root
    objectName: "startupError"
    property string failure
    theme: ZuvoTheme.phone()

    EmptyState {
        objectName: "startupErrorState"
        message: "zuvo could not start. Close it and open it again.\n\n" + root.failure
        autofocus: false
    }
}
