#pragma once

#include <QLoggingCategory>

namespace zuvo {

// Messages of the application layer: state store, delivery, history. Switched with
// QT_LOGGING_RULES="zuvo.app.warning=false" and the like.
Q_DECLARE_LOGGING_CATEGORY(lcApp)

} // namespace zuvo
