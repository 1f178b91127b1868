#pragma once

// The web-service client for release information and install codes. A paired device asks through its
// group (with the group's bearer token); a device that is not paired asks the public endpoint.
//
//   auto client = node.updates();                        // the group's client, none without a group
//   auto client = UpdateClient::publicClient(relayUrl);  // the public one
//   std::optional<ReleaseInfo> list = co_await client->latest();
//   InstallCode code = co_await client->installCode();   // group clients only

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "zuvo_core/src/config.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/relay_http.h"

namespace zuvo {

// One release of one platform.
struct ReleaseEntry {
    QString version;
    std::int64_t build = 0;
    QUrl url;
    QString sha256; // 64 lower-case hex characters
    std::int64_t size = 0;

    // The last path segment of the URL, or "".
    QString fileName() const;
    // "ReleaseEntry(1.2.0, build 120, zuvo.dmg)"
    QString toString() const;
    nlohmann::ordered_json toJson() const;

    // None for anything that breaks a rule of the release list.
    static std::optional<ReleaseEntry> parse(const nlohmann::ordered_json& value);
};

// The parsed release list: platform key -> entry, at least one entry, in the list's order.
class ReleaseInfo {
public:
    // None when the value is not an object or none of its entries is valid (bad ones are skipped).
    static std::optional<ReleaseInfo> parse(const nlohmann::ordered_json& value);

    std::optional<ReleaseEntry> entry(const QString& platform) const;
    const std::vector<std::pair<QString, ReleaseEntry>>& entries() const { return m_entries; }
    QString toString() const;
    nlohmann::ordered_json toJson() const;

private:
    std::vector<std::pair<QString, ReleaseEntry>> m_entries;
};

// One install code: six digits, the installer's address and when the code stops working.
struct InstallCode {
    QString code;
    QUrl url;
    QDateTime expires; // local time

    // Time left at `nowMs` (ms since the epoch); zero once past.
    Millis remaining(std::int64_t nowMs) const;
    // What the user types on the TV: host, ":port" when the URL names one, and the path.
    QString address() const;
    QString toString() const; // "InstallCode(<address>)"
    nlohmann::ordered_json toJson() const;
};

class UpdateClient : public std::enable_shared_from_this<UpdateClient> {
public:
    // A new client for a group.
    static std::shared_ptr<UpdateClient> forKeys(const GroupKeys& keys, const QUrl& relay,
                                                 const WebTiming& timing = {});
    // The cached client of these keys while its base still matches the configuration's relay; else a
    // new one that replaces the cache entry. An entry lives only as long as its keys object.
    static std::shared_ptr<UpdateClient> forGroup(const std::shared_ptr<const GroupKeys>& keys,
                                                  const ZuvoConfig& config);
    // A client without a group, not cached.
    static std::shared_ptr<UpdateClient> publicClient(const QUrl& relay, const WebTiming& timing = {});

    const std::optional<QString>& groupHex() const { return m_groupHex; }
    bool hasGroup() const { return m_groupHex.has_value(); }
    const QString& base() const { return m_base; }
    const RelayHttp& http() const { return m_http; }
    // The access gateway the service may sit behind (settings of this client).
    AccessGateway& gateway() { return m_gateway; }
    // base + "/version.json", or base + "/g/<group>/update/version.json".
    QUrl versionUri() const;

    // The release list, or none when the service has none (404). Throws UpdateError.
    QCoro::Task<std::optional<ReleaseInfo>> latest();
    // A fresh install code for the group. Throws StateError "install codes need a group" for the public
    // client (before anything is sent), and UpdateError.
    QCoro::Task<InstallCode> installCode();

    UpdateClient(std::optional<QString> groupHex, QString base, RelayHttp http);

private:
    std::optional<QString> m_groupHex;
    QString m_base;
    RelayHttp m_http;
    AccessGateway m_gateway;
};

} // namespace zuvo
