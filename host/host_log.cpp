/*
 * Sends a diagnostic in one write as UTF-8 to standard error and flushes it.
 */
#include "host/host_log.h"

#include <cstdio>

namespace zuvo::host {

void hostLog(const QString& text) {
    const QByteArray line = QByteArrayLiteral("zuvo: ") + text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace zuvo::host
