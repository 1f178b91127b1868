#pragma once

// The host's diagnostics.

#include <QString>

namespace zuvo::host {

// Writes one diagnostic line of the host, beginning "zuvo: ", to the system log (standard error).
void hostLog(const QString& text);

} // namespace zuvo::host
