/*
 * Builds the download addresses, without a scheme, from the relay's HTTP base.
 */
#include "zuvo/app/web_address.h"

#include "zuvo_core/src/relay_http.h"

namespace zuvo {

QString downloadHost(const QUrl& relay) {
    const QUrl base(shareHttpBase(relay));
    QString host = base.host(QUrl::FullyEncoded);
    // An IPv6 host needs brackets to keep the port apart: ::1 with 8080 gives [::1]:8080.
    if (host.contains(u':')) host = QLatin1Char('[') + host + QLatin1Char(']');
    if (base.port() != -1) host += QLatin1Char(':') + QString::number(base.port());
    return host;
}

QString getAppAddress(const QUrl& relay) {
    return downloadHost(relay) + QStringLiteral("/get");
}

} // namespace zuvo
