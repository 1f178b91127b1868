// Outgoing sends. The node holds no sends yet, so there is nothing to fail, abort or route.

#include "node.h"

namespace zuvo {

void ZuvoNode::outSocketGone(bool) {}
void ZuvoNode::outPeerOffline(const QString&) {}
bool ZuvoNode::outDispatch(const QString&, const Json&) { return false; }
std::vector<TransferPtr> ZuvoNode::outTransfers() const { return {}; }

} // namespace zuvo
