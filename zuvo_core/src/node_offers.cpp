// Offers from other devices. Until offer intake exists the node answers none of them: an offer is
// dropped, and the sender's own time limit ends its attempt.

#include "node.h"

namespace zuvo {

void ZuvoNode::offerReceived(const QString&, const Json&) {}
bool ZuvoNode::offerCancelled(const QString&, const QString&) { return false; }
void ZuvoNode::offersSocketGone(bool) {}

} // namespace zuvo
