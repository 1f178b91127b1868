// The line between two rows of a settings card, inset from both edges.
ZuvoDivider {
    x: 16
    width: parent ? parent.width - 32 : 0
}
