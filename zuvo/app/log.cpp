#include "zuvo/app/log.h"

namespace zuvo {

Q_LOGGING_CATEGORY(lcApp, "zuvo.app")

} // namespace zuvo
