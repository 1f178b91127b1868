// Incoming transfers. The node accepts none yet, so frames for transfers are dropped.

#include "node.h"

namespace zuvo {

void ZuvoNode::inSocketGone(bool) {}
void ZuvoNode::inPeerOffline(const QString&) {}
bool ZuvoNode::inDispatch(const QString&, const Json&) { return false; }
void ZuvoNode::inDataFrame(const QString&, const DataHeader&, const QByteArray&) {}
std::vector<TransferPtr> ZuvoNode::inTransfers() const { return {}; }
QCoro::Task<void> ZuvoNode::inInit() { co_return; }

} // namespace zuvo
