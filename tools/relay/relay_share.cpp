#include "tools/relay/relay_share.h"

#include "zuvo_core/src/control.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/share_crypto.h"

namespace zuvo::relay {

namespace {

constexpr std::int64_t kChunk = 4'194'304;
constexpr std::int64_t kTag = 16;
constexpr int kMaxFiles = 500;

std::optional<std::int64_t> integerAt(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? std::nullopt : jsonInteger(*it);
}

std::optional<QString> stringAt(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return qs(it->get<std::string>());
}

} // namespace

RelayShares::RelayShares(RelayWeb& web, Clock clock) : m_clock(std::move(clock)) {
    const QString shares = QStringLiteral("/g/([^/]*)/shares");
    const QString one = shares + QStringLiteral("/([^/]+)");
    web.route("GET", shares, true, [this](const WebRequest& r) { return list(r.args.value(0)); });
    web.route("POST", shares, true, [this](const WebRequest& r) { return create(r.args.value(0), r.body); });
    web.route("PUT", one + QStringLiteral("/([0-9]+)/([0-9]+)"), true,
              [this](const WebRequest& r) { return putChunk(r); });
    web.route("POST", one + QStringLiteral("/complete"), true,
              [this](const WebRequest& r) { return complete(r.args.value(0), r.args.value(1)); });
    web.route("POST", one + QStringLiteral("/email"), true,
              [this](const WebRequest& r) { return email(r.args.value(0), r.args.value(1), r.body); });
    web.route("DELETE", one, true,
              [this](const WebRequest& r) { return remove(r.args.value(0), r.args.value(1)); });
}

std::vector<StoredShare> RelayShares::shares(const QString& group) const {
    const auto it = m_shares.find(group);
    return it == m_shares.end() ? std::vector<StoredShare>{} : it->second;
}

StoredShare* RelayShares::share(const QString& group, const QString& id) {
    const auto it = m_shares.find(group);
    if (it == m_shares.end()) return nullptr;
    for (StoredShare& s : it->second)
        if (s.id == id) return &s;
    return nullptr;
}

std::vector<int> RelayShares::emails(const QString& group) const {
    const auto it = m_emails.find(group);
    return it == m_emails.end() ? std::vector<int>{} : it->second;
}

WebResponse RelayShares::list(const QString& group) const {
    Json items = Json::array();
    for (const StoredShare& s : shares(group)) {
        Json item = Json::object();
        item["id"] = ss(s.id);
        item["own"] = ss(s.own);
        item["meta"] = ss(s.meta);
        item["expires"] = s.expires;
        item["created"] = s.created;
        item["state"] = ss(s.state);
        item["opens"] = s.opens;
        item["size"] = s.size;
        items.push_back(std::move(item));
    }
    return WebResponse::json(200, items);
}

WebResponse RelayShares::create(const QString& group, const QByteArray& body) {
    const std::optional<Json> json = parseJsonText(QByteArrayView(body));
    if (!json || !json->is_object()) return WebResponse::code(400, "bad_request");
    const auto id = stringAt(*json, "id");
    const auto expires = integerAt(*json, "expires");
    const auto size = integerAt(*json, "size");
    const auto meta = stringAt(*json, "meta");
    const auto own = stringAt(*json, "own");
    const auto chunks = json->find("chunks");
    const std::int64_t now = m_clock();
    if (!id || !b64urlDecodeExact(*id) || !expires || *expires <= now || !size || !meta || !own ||
        chunks == json->end() || !chunks->is_array() || chunks->empty() || chunks->size() > kMaxFiles)
        return WebResponse::code(400, "bad_request");
    const auto ownBytes = base64Decode(*own);
    const auto metaBytes = base64Decode(*meta);
    if (!ownBytes || ownBytes->size() != 60 || !metaBytes || metaBytes->size() < 28)
        return WebResponse::code(400, "bad_request");
    StoredShare share;
    std::int64_t totalChunks = 0;
    for (const Json& entry : *chunks) {
        const auto count = jsonInteger(entry);
        if (!count || *count < 1 || *count > 1024) return WebResponse::code(400, "bad_request");
        share.chunks.push_back(*count);
        totalChunks += *count;
    }
    // Every chunk holds at least its tag and at most a full chunk and its tag.
    if (*size < totalChunks * kTag || *size > totalChunks * (kChunk + kTag))
        return WebResponse::code(400, "bad_request");
    if (*size > m_settings.maxShareSize) return WebResponse::code(413, "too_large");
    if (this->share(group, *id)) return WebResponse::code(409, "conflict");
    std::int64_t used = 0;
    for (const StoredShare& s : shares(group))
        used += s.size;
    if (used + *size > m_settings.groupQuota) return WebResponse::code(507, "quota");

    share.id = *id;
    share.created = now;
    share.expires = std::min<std::int64_t>(*expires, now + m_settings.maxLifetime.count());
    share.size = *size;
    share.meta = *meta;
    share.own = *own;
    m_shares[group].push_back(share);
    return WebResponse::json(201, Json{{"expires", share.expires}});
}

WebResponse RelayShares::putChunk(const WebRequest& request) {
    StoredShare* s = share(request.args.value(0), request.args.value(1));
    if (!s) return WebResponse::code(404, "not_found");
    bool fileOk = false, chunkOk = false;
    const int file = request.args.value(2).toInt(&fileOk);
    const int chunk = request.args.value(3).toInt(&chunkOk);
    if (!fileOk || !chunkOk || file >= int(s->chunks.size()) || chunk >= s->chunks[std::size_t(file)])
        return WebResponse::code(400, "bad_request");
    if (request.body.size() < kTag || request.body.size() > kChunk + kTag)
        return WebResponse::code(400, "bad_request");
    s->data[{file, chunk}] = request.body;
    return WebResponse::json(200, Json::object());
}

WebResponse RelayShares::complete(const QString& group, const QString& id) {
    StoredShare* s = share(group, id);
    if (!s) return WebResponse::code(404, "not_found");
    Json missing = Json::array();
    for (std::size_t f = 0; f < s->chunks.size(); ++f)
        for (std::int64_t c = 0; c < s->chunks[f]; ++c)
            if (!s->data.contains({int(f), int(c)})) missing.push_back(Json::array({std::int64_t(f), c}));
    if (!missing.empty()) return WebResponse::json(409, Json{{"missing", missing}});
    s->state = QStringLiteral("ready");
    return WebResponse::json(200, Json{{"state", "ready"}});
}

WebResponse RelayShares::remove(const QString& group, const QString& id) {
    auto it = m_shares.find(group);
    if (it == m_shares.end() || !share(group, id)) return WebResponse::code(404, "not_found");
    std::erase_if(it->second, [&](const StoredShare& s) { return s.id == id; });
    return WebResponse::json(200, Json{{"deleted", true}});
}

WebResponse RelayShares::email(const QString& group, const QString& id, const QByteArray& body) {
    if (!share(group, id)) return WebResponse::code(404, "not_found");
    const std::optional<Json> json = parseJsonText(QByteArrayView(body));
    if (!json || !json->is_object() || !stringAt(*json, "link")) return WebResponse::code(400, "bad_request");
    const auto to = json->find("to");
    if (to == json->end() || !to->is_array() || to->empty() || to->size() > 10)
        return WebResponse::code(400, "bad_request");
    for (const Json& address : *to)
        if (!address.is_string()) return WebResponse::code(400, "bad_request");
    if (!m_settings.emailAvailable) return WebResponse::code(503, "email_unavailable");
    // Only the count is kept: the body and the link (which holds the key) are dropped here.
    const int sent = int(to->size());
    m_emails[group].push_back(sent);
    return WebResponse::json(200, Json{{"sent", sent}});
}

} // namespace zuvo::relay
