/*
 * Fetches the list of releases and orders install codes from the relay over HTTP, and converts
 * both between JSON and typed values. A request builds its address from the base and the optional
 * group, goes out through the retry helper, and has its reply checked field by field before a
 * value is returned. Unusable entries are left out of a release list, while an install code is
 * accepted whole or refused. Requests call shared_from_this, so a client must be owned by a
 * shared_ptr. Without a group it can read the release list but not order codes.
 */
#include "zuvo_core/src/update.h"

#include <QRegularExpression>

#include "zuvo_core/src/control.h"
#include "zuvo_core/src/node_core.h"

namespace zuvo {

using Json = nlohmann::ordered_json;

namespace {

// Upper limits for reply bodies, handed to the request as maxBody: 256 KiB for the list and 64 KiB
// for an install code.
constexpr qint64 kReleaseListCap = 262'144;
constexpr qint64 kInstallCodeCap = 65'536;

// A missing key and a value of another type both read as none, while an empty string counts as
// present.
std::optional<QString> jsonString(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// An http or https address with a host; none otherwise.
std::optional<QUrl> webUrl(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    // Strict mode refuses malformed text instead of repairing it, so what passes is the address as
    // it was written.
    const QUrl url(*text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")) return std::nullopt;
    return url;
}

bool matchesFully(const QString& pattern, const QString& text) {
    // Anchoring makes the pattern cover the whole text. Without it a seven-digit text would pass a
    // six-digit pattern, because a match inside it would be enough.
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
}

} // namespace

// --- release list --------------------------------------------------------------------------------------

QString ReleaseEntry::fileName() const {
    return url.fileName();
}

QString ReleaseEntry::toString() const {
    return QStringLiteral("ReleaseEntry(") + version + QStringLiteral(", build ") + QString::number(build) +
           QStringLiteral(", ") + fileName() + QLatin1Char(')');
}

// The output can be read back by ReleaseEntry::parse; an unknown size is written as 0 and comes
// back as 0.
Json ReleaseEntry::toJson() const {
    Json j = Json::object();
    j["version"] = version.toStdString();
    j["build"] = build;
    j["url"] = url.toString(QUrl::FullyEncoded).toStdString();
    j["sha256"] = sha256.toStdString();
    j["size"] = size;
    return j;
}

std::optional<ReleaseEntry> ReleaseEntry::parse(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto version = jsonString(value, "version");
    const auto build = value.contains("build") ? jsonInteger(value["build"]) : std::nullopt;
    const auto url = webUrl(jsonString(value, "url"));
    const auto digest = jsonString(value, "sha256");
    if (!version || !build || !url || !digest) return std::nullopt;
    // Lowered before the check, so an uppercase digest is accepted and the stored one has a single
    // form to compare with.
    const QString sha256 = digest->toLower();
    if (!matchesFully(QStringLiteral("[0-9a-f]{64}"), sha256)) return std::nullopt;
    // A size that is missing, not an integer or below 1 reads as unknown (0).
    std::int64_t size = 0;
    if (const auto it = value.find("size"); it != value.end())
        size = std::max<std::int64_t>(0, jsonInteger(*it).value_or(0));
    return ReleaseEntry{*version, *build, *url, sha256, size};
}

std::optional<ReleaseInfo> ReleaseInfo::parse(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    ReleaseInfo info;
    // A bad entry costs its own platform alone: with three entries and one lacking its digest, the
    // other two remain. If nothing remains the result is none, which latest reports as a bad
    // response.
    for (const auto& [key, entry] : value.items())
        if (auto parsed = ReleaseEntry::parse(entry))
            info.m_entries.emplace_back(QString::fromStdString(key), std::move(*parsed));
    if (info.m_entries.empty()) return std::nullopt;
    return info;
}

std::optional<ReleaseEntry> ReleaseInfo::entry(const QString& platform) const {
    // Platform keys are compared exactly, including case.
    for (const auto& [key, entry] : m_entries)
        if (key == platform) return entry;
    return std::nullopt;
}

QString ReleaseInfo::toString() const {
    QStringList parts;
    for (const auto& [key, entry] : m_entries)
        parts << entry.toString();
    return QStringLiteral("ReleaseInfo(") + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

Json ReleaseInfo::toJson() const {
    Json j = Json::object();
    for (const auto& [key, entry] : m_entries)
        j[key.toStdString()] = entry.toJson();
    return j;
}

// --- install codes ---------------------------------------------------------------------------------------

Millis InstallCode::remaining(std::int64_t nowMs) const {
    // Clamped so that an expired code gives zero: expiring at 10000, it has 6000 ms left at 4000
    // and 0 at 12500.
    return Millis(std::max<std::int64_t>(0, expires.toMSecsSinceEpoch() - nowMs));
}

QString InstallCode::address() const {
    QString text = url.host(QUrl::FullyEncoded);
    // QUrl gives -1 when the address names no port, so a port appears only if it was written, such
    // as ":8443". The scheme, query and fragment are left out.
    if (url.port() >= 0) text += QLatin1Char(':') + QString::number(url.port());
    return text + url.path(QUrl::FullyEncoded);
}

QString InstallCode::toString() const {
    return QStringLiteral("InstallCode(") + address() + QLatin1Char(')');
}

Json InstallCode::toJson() const {
    Json j = Json::object();
    j["code"] = code.toStdString();
    j["url"] = url.toString(QUrl::FullyEncoded).toStdString();
    j["address"] = address().toStdString();
    j["expires"] = expires.toMSecsSinceEpoch();
    return j;
}

// --- the client ------------------------------------------------------------------------------------------

UpdateClient::UpdateClient(std::optional<QString> groupHex, QString base, RelayHttp http)
    : m_groupHex(std::move(groupHex)), m_base(std::move(base)), m_http(std::move(http)) {}

std::shared_ptr<UpdateClient> UpdateClient::forKeys(const GroupKeys& keys, const QUrl& relay,
                                                    const WebTiming& timing) {
    return std::make_shared<UpdateClient>(keys.groupId(), shareHttpBase(relay),
                                          RelayHttp::update(keys.relayTokenText(), timing));
}

std::shared_ptr<UpdateClient> UpdateClient::forGroup(const std::shared_ptr<const GroupKeys>& keys,
                                                     const ZuvoConfig& config) {
    // The lambda captures its arguments by reference, so it is valid during this call only.
    return clientForGroup<UpdateClient>(keys, shareHttpBase(config.relay),
                                        [&] { return forKeys(*keys, config.relay, config.web); });
}

std::shared_ptr<UpdateClient> UpdateClient::publicClient(const QUrl& relay, const WebTiming& timing) {
    return std::make_shared<UpdateClient>(std::nullopt, shareHttpBase(relay),
                                          RelayHttp::update(std::nullopt, timing));
}

QUrl UpdateClient::versionUri() const {
    // The paths appended here begin with a slash, so m_base is expected to end without one.
    if (!m_groupHex) return QUrl(m_base + QStringLiteral("/version.json"));
    return QUrl(m_base + QStringLiteral("/g/") + *m_groupHex + QStringLiteral("/update/version.json"));
}

QCoro::Task<std::optional<ReleaseInfo>> UpdateClient::latest() {
    const auto self = shared_from_this(); // the client stays while its request runs
    const auto client = m_http.client();
    RelaySendOptions options;
    options.maxBody = kReleaseListCap;
    const QUrl uri = versionUri();
    // The lambda refers to client in this coroutine's frame, which outlasts the awaited task, and
    // has its own copies of uri and options.
    auto task =
        m_http.retry([this, &client, uri, options] { return m_http.send(*client, "GET", uri, options); });
    const RelayResponse reply = co_await std::move(task);
    // An HTML page sent with status 200 is not taken for a list; it falls through to
    // updateErrorFor below.
    if (reply.status == 200 && !reply.isHtml()) {
        const std::optional<Json> json = reply.json();
        std::optional<ReleaseInfo> info = json ? ReleaseInfo::parse(*json) : std::nullopt;
        // Covers both a body that is not JSON and a list without one usable entry.
        if (!info)
            throw UpdateError(QStringLiteral("bad_response"), 200, QStringLiteral("not a version.json"));
        co_return info;
    }
    // A 404 means there is no release list, which callers get as none rather than as an error.
    if (reply.status == 404) co_return std::nullopt;
    throw updateErrorFor(reply, hasGroup(), m_gateway);
}

QCoro::Task<InstallCode> UpdateClient::installCode() {
    // This is a coroutine, so the error reaches the caller when the task is awaited, not at the
    // call.
    if (!m_groupHex) throw StateError("install codes need a group");
    const auto self = shared_from_this();
    const auto client = m_http.client();
    RelaySendOptions options;
    options.maxBody = kInstallCodeCap;
    const QUrl uri(m_base + QStringLiteral("/g/") + *m_groupHex + QStringLiteral("/install-code"));
    auto task =
        m_http.retry([this, &client, uri, options] { return m_http.send(*client, "POST", uri, options); });
    const RelayResponse reply = co_await std::move(task);
    if (reply.status != 200 && reply.status != 201) throw updateErrorFor(reply, hasGroup(), m_gateway);

    const std::optional<Json> json = reply.json();
    if (json && json->is_object()) {
        const auto code = jsonString(*json, "code");
        const auto url = webUrl(jsonString(*json, "url"));
        const auto expires = json->contains("expires") ? jsonInteger((*json)["expires"]) : std::nullopt;
        // The code stays text because leading zeros count: "004217" is six digits, but as a number
        // it would lose two. One missing or malformed field refuses the whole reply.
        if (code && matchesFully(QStringLiteral("[0-9]{6}"), *code) && url && expires) {
            // Local time affects how the moment is shown; toMSecsSinceEpoch still returns the
            // relay's number, which remaining and toJson rely on.
            InstallCode result{*code, *url, QDateTime::fromMSecsSinceEpoch(*expires, Qt::LocalTime)};
            co_return result;
        }
    }
    // Reached when a successful reply is not a JSON object or fails a field check, so the error
    // carries the actual 200 or 201.
    throw UpdateError(QStringLiteral("bad_response"), reply.status, QStringLiteral("not an install code"));
}

// --- the node's client -----------------------------------------------------------------------------------

std::shared_ptr<UpdateClient> NodeCore::updates() const {
    // A node without keys has no group to ask for, so callers must expect null.
    if (!m_keys) return nullptr;
    return UpdateClient::forGroup(m_keys, *m_config);
}

} // namespace zuvo
