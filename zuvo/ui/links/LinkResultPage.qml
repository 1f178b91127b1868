import Zuvo.Links

// The finished link in LinkCreateFlow.
LinkResultView {
    required property LinkCreateFlow creation
    result: creation.flow ? creation.flow.result : null
}
