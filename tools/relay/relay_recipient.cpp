#include "tools/relay/relay_recipient.h"

#include <QFile>

#include "tools/relay/relay_share.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/share_crypto.h"

namespace zuvo::relay {

namespace {

// The page's files, compiled in as resources, by the name they are served under.
struct PageAsset {
    const char* name;
    const char* resource;
    const char* type;
};

constexpr PageAsset kAssets[] = {
    {"page.js", ":/share-page/page.js", "text/javascript; charset=utf-8"},
    {"zip.js", ":/share-page/zip.js", "text/javascript; charset=utf-8"},
    {"page.css", ":/share-page/page.css", "text/css; charset=utf-8"},
    {"download/sw.js", ":/share-page/sw.js", "text/javascript; charset=utf-8"},
    {"outfit-400.woff2", ":/share-page/fonts/outfit-latin-400-normal.woff2", "font/woff2"},
    {"outfit-500.woff2", ":/share-page/fonts/outfit-latin-500-normal.woff2", "font/woff2"},
    {"outfit-600.woff2", ":/share-page/fonts/outfit-latin-600-normal.woff2", "font/woff2"},
    {"outfit-700.woff2", ":/share-page/fonts/outfit-latin-700-normal.woff2", "font/woff2"},
};

QByteArray resource(const char* path) {
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

WebResponse notFound() {
    WebResponse r = WebResponse::code(404, "not_found");
    r.headers = RelayRecipients::commonHeaders();
    return r;
}

} // namespace

RelayRecipients::RelayRecipients(RelayWeb& web, RelayShares& shares) : m_store(shares.store()) {
    // Assets first: their names hold a dot, which no share identifier does.
    web.route("GET", QStringLiteral("/s/((?:download/)?[A-Za-z0-9-]+\\.(?:js|css|woff2))"), false,
              [this](const WebRequest& r) { return asset(r.args.value(0)); });
    web.route("GET", QStringLiteral("/s/[A-Za-z0-9_-]+"), false,
              [this](const WebRequest&) { return page(); });
    web.route("GET", QStringLiteral("/s/([A-Za-z0-9_-]+)/meta"), false,
              [this](const WebRequest& r) { return meta(r.args.value(0)); });
    web.route(
        "GET", QStringLiteral("/s/([A-Za-z0-9_-]+)/([0-9]+)/([0-9]+)"), false,
        [this](const WebRequest& r) { return chunk(r.args.value(0), r.args.value(1), r.args.value(2)); });
}

Headers RelayRecipients::commonHeaders() {
    return {{"Cache-Control", "no-store"},
            {"Referrer-Policy", "no-referrer"},
            {"X-Content-Type-Options", "nosniff"}};
}

QByteArray RelayRecipients::contentSecurityPolicy() {
    // Only the relay's own files; the service worker that streams downloads to disk and the hidden
    // frame that starts such a download are the relay's own too.
    return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
           "connect-src 'self'; worker-src 'self'; frame-src 'self'; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'";
}

std::optional<StoredShare> RelayRecipients::live(const QString& id) const {
    if (!b64urlDecodeExact(id)) return std::nullopt;
    // Without the manifest and owner blob: the chunk reads need neither.
    std::optional<StoredShare> share = m_store.find(id, false);
    if (!share || !share->ready()) return std::nullopt;
    return share;
}

WebResponse RelayRecipients::page() const {
    WebResponse r;
    r.body = resource(":/share-page/page.html");
    r.headers = commonHeaders();
    r.headers.emplaceBack("Content-Type", "text/html; charset=utf-8");
    r.headers.emplaceBack("Content-Security-Policy", contentSecurityPolicy());
    return r;
}

WebResponse RelayRecipients::asset(const QString& name) const {
    for (const PageAsset& a : kAssets) {
        if (name != QLatin1String(a.name)) continue;
        WebResponse r;
        r.body = resource(a.resource);
        r.headers = commonHeaders();
        r.headers.emplaceBack("Content-Type", a.type);
        // The service worker runs under the page's rules as well.
        if (name == u"download/sw.js")
            r.headers.emplaceBack("Content-Security-Policy", contentSecurityPolicy());
        return r;
    }
    return notFound();
}

WebResponse RelayRecipients::meta(const QString& id) {
    const std::optional<StoredShare> share = live(id);
    if (!share) return notFound();
    // Built from the record: the manifest goes out as stored (base64 was checked when the share was made,
    // so it needs no escaping), read straight into the answer.
    WebResponse r;
    r.body = "{\"meta\":\"";
    if (!m_store.appendMeta(*share, &r.body) || !m_store.recordOpen(id)) return notFound();
    r.body += "\",\"chunks\":[";
    for (std::size_t f = 0; f < share->chunks.size(); ++f)
        r.body.append(f ? "," : "").append(QByteArray::number(share->chunks[f]));
    r.body.append("],\"created\":").append(QByteArray::number(share->created));
    r.body.append(",\"expires\":").append(QByteArray::number(share->expires)).append('}');
    r.headers = commonHeaders();
    return r;
}

WebResponse RelayRecipients::chunk(const QString& id, const QString& file, const QString& chunk) const {
    const std::optional<StoredShare> share = live(id);
    if (!share) return notFound();
    const auto place = chunkPlace(*share, file, chunk);
    if (!place) return notFound();
    // Sent from the file as the client reads it, never held whole.
    std::shared_ptr<QFile> sealed = m_store.openChunk(id, place->first, place->second);
    if (!sealed) return notFound();
    WebResponse r;
    r.file = std::move(sealed);
    r.headers = commonHeaders();
    r.headers.emplaceBack("Content-Type", "application/octet-stream");
    return r;
}

} // namespace zuvo::relay
