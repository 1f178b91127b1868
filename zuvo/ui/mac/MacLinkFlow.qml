import Zuvo.Links
import Zuvo.Mac

// The shared creation flow over the files a page gathered.
LinkCreateFlow {
    required property MacLinkCreateState create
    flow: create.flow
}
