#pragma once

#include <QLoggingCategory>

namespace zuvo {

// Messages of the protocol core: node, pairing, transfers, direct links. Switched with
// QT_LOGGING_RULES="zuvo.core.debug=true" and the like.
Q_DECLARE_LOGGING_CATEGORY(lcCore)

} // namespace zuvo
