#include "zuvo_core/src/log.h"

namespace zuvo {

Q_LOGGING_CATEGORY(lcCore, "zuvo.core")

} // namespace zuvo
