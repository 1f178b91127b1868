#pragma once

// The relay's share-link endpoints, added to its web service. What a device uploads is kept in memory
// only (never in the relay's --data folder) so that tests can open it; e-mail requests are counted but
// neither their bodies nor the links in them are kept or logged.
//
//   RelayWeb web(relay);
//   RelayShares shares(web);
//
// Endpoints (group routes: the bearer token is checked as for every group request)
//   GET    /g/<group>/shares                              200 [item, ...]: id, own, meta, expires,
//                                                         created, state, opens, size
//   POST   /g/<group>/shares                              201 {"expires": ms}; 400 bad body, 409 id taken,
//                                                         413 over maxShareSize, 507 over the quota
//   PUT    /g/<group>/shares/<id>/<file>/<chunk>          200; 404 unknown share, 400 bad index or body
//   POST   /g/<group>/shares/<id>/complete                200, or 409 {"missing": [[file, chunk], ...]}
//   DELETE /g/<group>/shares/<id>                         200 {"deleted": true}, or 404
//   POST   /g/<group>/shares/<id>/email                   200 {"sent": n}; 400 bad body, 404 unknown share,
//                                                         503 {"code":"email_unavailable"} when switched off

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

#include "tools/relay/relay_web.h"

namespace zuvo::relay {

struct StoredShare {
    QString id;
    std::int64_t created = 0; // when the create request arrived
    std::int64_t expires = 0;
    std::vector<std::int64_t> chunks; // chunk count per file
    std::int64_t size = 0;            // the stored size the device announced
    QString meta;                     // standard base64, as sent
    QString own;
    QString state = QStringLiteral("uploading"); // "ready" once complete
    std::int64_t opens = 0;
    std::map<std::pair<int, int>, QByteArray> data; // (file, chunk) -> sealed chunk
};

class RelayShares {
public:
    struct Settings {
        qint64 maxShareSize = 2'147'483'648LL + 512 * 16;              // 2 GB of files and their tags
        qint64 groupQuota = 10'737'418'240LL;                          // stored sizes of a group's shares
        std::chrono::milliseconds maxLifetime = std::chrono::days(30); // later expiries are shortened
        bool emailAvailable = true;
    };

    explicit RelayShares(RelayWeb& web, Clock clock = systemClock());

    Settings& settings() { return m_settings; }

    // A group's shares in the order they were created, and one of them (none when unknown).
    std::vector<StoredShare> shares(const QString& group) const;
    StoredShare* share(const QString& group, const QString& id);
    // E-mail requests answered, by group: how many recipients each had.
    std::vector<int> emails(const QString& group) const;

private:
    WebResponse list(const QString& group) const;
    WebResponse create(const QString& group, const QByteArray& body);
    WebResponse putChunk(const WebRequest& request);
    WebResponse complete(const QString& group, const QString& id);
    WebResponse remove(const QString& group, const QString& id);
    WebResponse email(const QString& group, const QString& id, const QByteArray& body);

    Settings m_settings;
    Clock m_clock;
    std::map<QString, std::vector<StoredShare>> m_shares;
    std::map<QString, std::vector<int>> m_emails;
};

} // namespace zuvo::relay
