#pragma once

// What a share link opens for the person it was sent to: the page, its script, style sheet, service
// worker and typeface, and the two reads the page makes. The link's secret stays in its fragment, which
// browsers never send: the relay hands out sealed bytes only, and the page opens them in the browser.
//
//   RelayWeb web(relay);
//   RelayShares shares(web);
//   RelayRecipients recipients(web, shares);
//
// Endpoints (no credential: the link is the credential)
//   GET /s/<id>                   the page (HTML), with the headers of kPageHeaders
//   GET /s/<asset>                page.js, zip.js, page.css, the typeface and download/sw.js (the worker that
//                                 streams downloads, in a scope of its own), from the relay's resources
//   GET /s/<id>/meta              200 {"meta": sealed manifest (standard base64), "chunks": [count per
//                                 file], "created": ms, "expires": ms}; counts one open of the share
//                                 (the record is neither parsed nor rewritten: the manifest is sent
//                                 as stored, and opens are stored in batches)
//   GET /s/<id>/<file>/<chunk>    200 the sealed chunk exactly as uploaded (application/octet-stream);
//                                 its indexes are read as an upload's are (chunkPlace: "00" is no chunk)
// A share that is unknown, deleted, not complete or expired answers 404 {"code":"not_found"}, the same
// for each so that nobody learns which.

#include <optional>

#include <QByteArray>
#include <QString>

#include "tools/relay/relay_web.h"

namespace zuvo::relay {

class RelayShares;
class ShareStore;
struct StoredShare;

class RelayRecipients {
public:
    // Reads the shares that `shares` keeps (its store decides what has expired).
    RelayRecipients(RelayWeb& web, RelayShares& shares);

    // The headers every answer of the page's endpoints carries; the page's own also carries its
    // Content-Security-Policy.
    static Headers commonHeaders();
    static QByteArray contentSecurityPolicy();

private:
    // The share behind a link while it may be downloaded: complete, not expired, not deleted.
    std::optional<StoredShare> live(const QString& id) const;
    WebResponse page() const;
    WebResponse asset(const QString& name) const;
    WebResponse meta(const QString& id);
    WebResponse chunk(const QString& id, const QString& file, const QString& chunk) const;

    ShareStore& m_store;
};

} // namespace zuvo::relay
