#pragma once

// Public web addresses that the screens name, all on the web service that the relay address gives.

#include <QString>
#include <QUrl>

namespace zuvo {

// The host (and port) of the web service that the relay address gives: where the download page is
// and where a phone gets the application.
QString downloadHost(const QUrl& relay);
// Where a phone gets the application, without a scheme: the download host, then "/get".
QString getAppAddress(const QUrl& relay);

} // namespace zuvo
