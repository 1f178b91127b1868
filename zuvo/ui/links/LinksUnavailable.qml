import Zuvo.Widgets

// The list of shared links while there is no device to make links with.
EmptyState {
    message: "Pair a device to make links."
}
