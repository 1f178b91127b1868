/*
 * Derives an https base address from the relay URL, restoring the brackets that QUrl::host()
 * strips from an IPv6 host.
 */
#include "zuvo_core/src/config.h"

namespace zuvo {

QString ZuvoConfig::defaultJoinBase(const QUrl& relay) {
    QString hostPort = relay.host();
    if (hostPort.contains(QLatin1Char(':'))) hostPort = QLatin1Char('[') + hostPort + QLatin1Char(']');
    // port() is -1 when the URL names none.
    if (relay.port() != -1) hostPort += QLatin1Char(':') + QString::number(relay.port());
    return QStringLiteral("https://") + hostPort + QStringLiteral("/j");
}

} // namespace zuvo
