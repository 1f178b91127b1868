/*
 * Lists, deletes, e-mails and uploads a group's encrypted file shares through the relay's web
 * service. ShareClient does the short operations itself, while create() checks its input and
 * spawns a ShareUpload that runs on its own: register the share, put the sealed chunks in
 * parallel, ask the service to complete it, and repair once what it reports missing. Within an
 * upload, run() drives the steps and the spawned put() coroutines report back through
 * m_outstanding, m_putFailure and m_putEnded; m_cancel and the shared m_http stop both. The
 * outcome is set once, after any clean-up, and the progress stream closes after it.
 */
#include "zuvo_core/src/share.h"

#include <algorithm>

#include "zuvo_core/src/control.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/node_core.h"

namespace zuvo {

using Json = nlohmann::ordered_json;

namespace {

// Reply cap for list(), 64 MiB against the default of 1 MiB, because one reply carries the sealed
// manifest of every listed share.
constexpr qint64 kListCap = 67'108'864;

// A missing key and a value of another type both give none, so callers handle damaged input with
// one check.
std::optional<QString> stringAt(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return qs(it->get<std::string>());
}

std::optional<std::int64_t> integerAt(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return jsonInteger(*it);
}

QDateTime localTime(std::int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
}

// Milliseconds since the epoch, rounded toward negative infinity (QDateTime keeps milliseconds).
std::int64_t epochMs(const QDateTime& time) {
    return time.toMSecsSinceEpoch();
}

// Rounds up: with a chunk size of K, K bytes make 1 chunk and K + 1 bytes make 2. An empty file
// would come out as 0, so it is given 1 chunk and still has a last chunk to seal and send.
std::int64_t chunksOf(std::int64_t size) {
    return size == 0 ? 1 : (size + kShareChunkSize - 1) / kShareChunkSize;
}

// A folder of at most 16 parts, none empty, "." or ".." or holding "\".
bool isRelativeFolder(const QString& folder) {
    // A leading, trailing or doubled "/" gives an empty part, so "/a", "a/" and "a//b" are
    // refused. An empty string splits into one empty part and is refused too, which is why
    // create() turns it into no folder first.
    const QStringList parts = folder.split(QLatin1Char('/'));
    if (parts.size() > 16) return false;
    for (const QString& part : parts)
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") ||
            part.contains(QLatin1Char('\\')))
            return false;
    return true;
}

// Counts a surrogate pair as one character and a lone surrogate as one as well: a letter followed
// by an emoji outside the basic plane is 3 UTF-16 units but counts 2. The note limit is checked
// against this number, not against size().
qsizetype codePoints(const QString& text) {
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ++i;
        ++n;
    }
    return n;
}

} // namespace

// --- records -------------------------------------------------------------------------------------------

QString nameOf(ShareState state) {
    return state == ShareState::ready ? QStringLiteral("ready") : QStringLiteral("uploading");
}

QString nameOf(ShareUploadState state) {
    switch (state) {
    case ShareUploadState::creating:
        return QStringLiteral("creating");
    case ShareUploadState::uploading:
        return QStringLiteral("uploading");
    case ShareUploadState::completing:
        return QStringLiteral("completing");
    case ShareUploadState::done:
        return QStringLiteral("done");
    case ShareUploadState::failed:
        return QStringLiteral("failed");
    case ShareUploadState::cancelled:
        return QStringLiteral("cancelled");
    }
    // Reached only for a value outside the enumeration; the switch has no default.
    return {};
}

// Goes into both the sealed manifest and Share::toJson(), so a key changed here also changes what
// Manifest::parse() must read. Optional fields are left out rather than written as null.
Json ShareFile::toJson() const {
    Json j = Json::object();
    j["name"] = ss(name);
    j["size"] = size;
    if (mime) j["mime"] = ss(*mime);
    if (path) j["path"] = ss(*path);
    return j;
}

QString ShareFile::toString() const {
    return QStringLiteral("ShareFile(") + (path ? *path + QLatin1Char('/') : QString()) + name +
           QStringLiteral(", ") + QString::number(size) + QLatin1Char(')');
}

// Plain file bytes only; the size runSteps() reports to the service is larger by one tag per
// chunk.
std::int64_t Share::totalBytes() const {
    std::int64_t total = 0;
    for (const ShareFile& f : files)
        total += f.size;
    return total;
}

QString Share::toString() const {
    return QStringLiteral("Share(") + id + QStringLiteral(", ") + QString::number(files.size()) +
           QStringLiteral(" file(s), ") + nameOf(state) + QLatin1Char(')');
}

Json Share::toJson() const {
    Json j = Json::object();
    j["id"] = ss(id);
    j["url"] = ss(url);
    j["created"] = epochMs(created);
    j["expires"] = epochMs(expires);
    j["state"] = ss(nameOf(state));
    j["opens"] = opens;
    j["from"] = ss(from);
    j["note"] = ss(note);
    Json list = Json::array();
    for (const ShareFile& f : files)
        list.push_back(f.toJson());
    j["files"] = std::move(list);
    j["size"] = totalBytes();
    return j;
}

// Reads a decrypted manifest and gives none as soon as a required part is wrong, so a caller never
// sees a half-filled one. One bad file entry refuses the whole manifest.
std::optional<Manifest> Manifest::parse(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    // A missing or non-integer "v" gives none, which also compares unequal to 1 and is refused.
    if (integerAt(value, "v") != 1) return std::nullopt;
    const auto chunk = integerAt(value, "chunk");
    // The chunk size is checked for range only and is not kept in the result.
    if (!chunk || *chunk < 1 || *chunk > kShareChunkSize) return std::nullopt;
    const auto files = value.find("files");
    if (files == value.end() || !files->is_array() || files->empty() || files->size() > kShareMaxFiles)
        return std::nullopt;
    Manifest m;
    for (const Json& entry : *files) {
        if (!entry.is_object()) return std::nullopt;
        const auto name = stringAt(entry, "name");
        const auto size = integerAt(entry, "size");
        if (!name || !size || *size < 0) return std::nullopt;
        ShareFile f{*name, *size, stringAt(entry, "mime"), stringAt(entry, "path")};
        // An empty path means the same as no path, as it does in create().
        if (f.path && f.path->isEmpty()) f.path.reset();
        m.files.push_back(std::move(f));
    }
    // These three are optional: absent or of the wrong type, they become an empty text or 0, and
    // the manifest is still accepted.
    m.from = stringAt(value, "from").value_or(QString());
    m.note = stringAt(value, "note").value_or(QString());
    m.created = integerAt(value, "created").value_or(0);
    return m;
}

QString ShareProgress::toString() const {
    return QStringLiteral("ShareProgress(") + nameOf(state) + QLatin1Char(' ') + QString::number(sent) +
           QLatin1Char('/') + QString::number(total) + QLatin1Char(')');
}

// --- the client ----------------------------------------------------------------------------------------

ShareClient::ShareClient(const GroupKeys& keys, QString base, RelayHttp http, WebTiming timing, Clock clock)
    : m_groupSecret(keys.secret()), m_groupHex(keys.groupId()), m_base(std::move(base)),
      m_http(std::move(http)), m_timing(std::move(timing)), m_clock(std::move(clock)) {}

std::shared_ptr<ShareClient> ShareClient::forKeys(const GroupKeys& keys, const QUrl& relay,
                                                  const WebTiming& timing, Clock clock) {
    return std::make_shared<ShareClient>(keys, shareHttpBase(relay),
                                         RelayHttp::share(keys.relayTokenText(), timing), timing,
                                         std::move(clock));
}

// The client is shared by all callers holding the same keys object. forKeys() runs only when there
// is no entry yet or the relay's base has changed, so otherwise the timing and clock of the call
// that built the client stay in use.
std::shared_ptr<ShareClient> ShareClient::forGroup(const std::shared_ptr<const GroupKeys>& keys,
                                                   const ZuvoConfig& config) {
    return clientForGroup<ShareClient>(keys, shareHttpBase(config.relay), [&] {
        return forKeys(*keys, config.relay, config.web, config.clock);
    });
}

// Derived on first use and kept; the returned reference is valid as long as this client lives.
const QByteArray& ShareClient::ownerKey() {
    if (!m_ownerKey) m_ownerKey = deriveShareOwnerKey(m_groupSecret);
    return *m_ownerKey;
}

QUrl ShareClient::uri(const QString& path) const {
    return QUrl(m_base + path);
}

// The id is inserted as it stands. The paths for e-mail, completion and single chunks are made by
// appending to this one.
QString ShareClient::sharePath(const QString& id) const {
    return QStringLiteral("/g/") + m_groupHex + QStringLiteral("/shares/") + id;
}

QCoro::Task<std::vector<Share>> ShareClient::list() {
    const auto self = shared_from_this(); // the client stays while its request runs
    const auto client = m_http.client();
    RelaySendOptions options;
    options.maxBody = kListCap;
    const QUrl target = uri(QStringLiteral("/g/") + m_groupHex + QStringLiteral("/shares"));
    // The request lambda refers to the local `client`, which is sound because the task is awaited
    // to its end before this frame goes away.
    auto task = m_http.retry(
        [this, &client, target, options] { return m_http.send(*client, "GET", target, options); });
    const RelayResponse reply = co_await std::move(task);
    // When the await throws instead, the client's destructor does the closing.
    client->close();
    if (reply.status != 200) throw shareErrorFor(reply);
    const std::optional<Json> json = reply.json();
    if (!json || !json->is_array())
        throw ShareError(QStringLiteral("bad_response"), reply.status, QStringLiteral("not a list"));

    const QByteArray& owner = ownerKey();
    std::vector<Share> shares;
    for (const Json& item : *json) {
        // Items of other groups, damaged ones and ones that do not read are left out.
        try {
            if (!item.is_object()) continue;
            const auto id = stringAt(item, "id");
            const auto own = stringAt(item, "own");
            const auto meta = stringAt(item, "meta");
            const auto expires = integerAt(item, "expires");
            if (!id || !own || !meta || !expires) continue;
            const auto shareId = b64urlDecodeExact(*id);
            if (!shareId) continue;
            const auto ownBytes = base64Decode(*own);
            if (!ownBytes) continue;
            // Two layers are opened per item: the group's owner key opens "own" and gives the
            // share's secret, then the keys derived from that secret and the id open the manifest.
            // An item sealed under another group's key fails at the first layer and is skipped.
            const auto secret = openOwnerBlob(owner, *shareId, *ownBytes);
            if (!secret) continue;
            const ShareKeys keys = ShareKeys::derive(*secret, *shareId);
            const auto metaBytes = base64Decode(*meta);
            if (!metaBytes) continue;
            const auto opened = keys.openManifest(*metaBytes);
            if (!opened) continue;
            const auto manifest = Manifest::parse(*opened);
            if (!manifest) continue;
            Share share;
            share.id = *id;
            share.url = shareLink(m_base, keys);
            // The service's creation time wins; the one sealed in the manifest is used only when
            // the item has none.
            share.created = localTime(integerAt(item, "created").value_or(manifest->created));
            share.expires = localTime(*expires);
            // An absent or unknown state counts as uploading, so only an explicit "ready" shows a
            // share as ready.
            share.state = stringAt(item, "state") == QStringLiteral("ready") ? ShareState::ready
                                                                             : ShareState::uploading;
            share.opens = integerAt(item, "opens").value_or(0);
            share.from = manifest->from;
            share.note = manifest->note;
            share.files = manifest->files;
            shares.push_back(std::move(share));
        } catch (const std::exception&) {
            continue;
        }
    }
    // Newest first; shares with the same time keep the order the service sent them in.
    std::stable_sort(shares.begin(), shares.end(),
                     [](const Share& a, const Share& b) { return a.created > b.created; });
    co_return shares;
}

QCoro::Task<bool> ShareClient::deleteShare(QString id) {
    // Thrown inside the coroutine, so the caller meets it when awaiting the task, not at the call.
    if (!b64urlDecodeExact(id))
        throw ArgumentError(QStringLiteral("id"), id, QStringLiteral("not a share id"));
    const auto self = shared_from_this();
    const auto client = m_http.client();
    const QUrl target = uri(sharePath(id));
    auto task = m_http.retry([this, &client, target] { return m_http.send(*client, "DELETE", target); });
    const RelayResponse reply = co_await std::move(task);
    client->close();
    // True when this call deleted the share, false when the service does not know it. A repeated
    // try can also end in false, if an earlier one did the deleting and only its reply was lost.
    if (reply.status == 200) co_return true;
    if (reply.status == 404) co_return false;
    throw shareErrorFor(reply);
}

// Sent once and not through retry(): a try whose reply was lost may already have sent the mails,
// and another would send them again.
QCoro::Task<int> ShareClient::email(Share share, QStringList to, std::optional<QString> from,
                                    std::optional<QString> note, std::optional<QString> replyTo) {
    QStringList recipients;
    for (const QString& address : to) {
        const QString trimmed = address.trimmed();
        if (!trimmed.isEmpty()) recipients.append(trimmed);
    }
    // The limit applies after trimming and dropping blanks, so 12 entries of which 3 are blank
    // pass as 9. Duplicates are not merged and count separately.
    if (recipients.isEmpty() || recipients.size() > 10) throw ArgumentError("1 to 10 recipients");

    Json body = Json::object();
    Json list = Json::array();
    for (const QString& r : recipients)
        list.push_back(ss(r));
    body["to"] = std::move(list);
    body["link"] = ss(share.url);
    // The share's own sender stands in only when the argument is none; an empty text given by the
    // caller is sent as it is.
    body["from"] = ss(from.value_or(share.from));
    if (replyTo && !replyTo->trimmed().isEmpty()) body["replyTo"] = ss(replyTo->trimmed());
    // An empty note passed by the caller suppresses the share's note: noteText is then empty and
    // no "note" key is sent. None falls back to the share's note.
    const QString noteText = note.value_or(share.note);
    if (!noteText.isEmpty()) body["note"] = ss(noteText);
    body["files"] = std::int64_t(share.files.size());
    body["size"] = share.totalBytes();
    // Whole minutes east of UTC at the moment the link expires (the e-mail names that time).
    body["tzOffset"] = share.expires.toLocalTime().offsetFromUtc() / 60;

    const auto self = shared_from_this();
    const auto client = m_http.client();
    RelaySendOptions options;
    options.json = std::move(body);
    auto task = m_http.send(*client, "POST", uri(sharePath(share.id) + QStringLiteral("/email")), options);
    const RelayResponse reply = co_await std::move(task);
    client->close();
    if (reply.status != 200) throw shareErrorFor(reply, ShareEndpoint::email);
    const std::optional<Json> json = reply.json();
    // The service's own count is returned when it gives one; otherwise a 200 is taken to cover
    // every recipient.
    if (json && json->is_object())
        if (const auto sent = integerAt(*json, "sent")) co_return int(*sent);
    co_return int(recipients.size());
}

// Clean-up after a failed upload: one try with its own short time-out, on a fresh client because
// run() has already closed the upload's. Exceptions are only logged, so that the clean-up cannot
// replace the error that caused it, and the reply's status is not looked at.
QCoro::Task<void> ShareClient::deleteQuietly(QString id) {
    const auto self = shared_from_this();
    const auto client = m_http.client();
    RelaySendOptions options;
    options.timeout = m_timing.shareQuietDeleteTimeout;
    try {
        auto task = m_http.send(*client, "DELETE", uri(sharePath(id)), options);
        co_await std::move(task);
    } catch (const std::exception& e) {
        qInfo().noquote() << "zuvo: deleting share" << id << "after a failed upload failed:" << e.what();
    }
    client->close();
}

// Not a coroutine, so bad arguments throw at the call, before an upload exists. The client must be
// owned by a shared_ptr, since the upload keeps it alive through shared_from_this().
std::shared_ptr<ShareUpload> ShareClient::create(std::vector<OutgoingFile> files, Millis expires,
                                                 QString from, QString note) {
    if (files.empty() || files.size() > std::size_t(kShareMaxFiles)) throw ArgumentError("1 to 500 files");
    if (codePoints(note) > kShareMaxNote) throw ArgumentError("note is longer than 2000 characters");
    if (expires <= Millis(0))
        throw ArgumentError(QStringLiteral("expires"),
                            QString::number(expires.count()) + QStringLiteral(" ms"),
                            QStringLiteral("must be longer than zero"));
    std::vector<ShareFile> shareFiles;
    for (const OutgoingFile& file : files) {
        std::optional<QString> folder = file.folder();
        if (folder && folder->isEmpty()) folder.reset();
        if (folder && !isRelativeFolder(*folder))
            throw ArgumentError(QStringLiteral("path"), *folder,
                                QStringLiteral("not a relative folder (section 5.2)"));
        std::optional<QString> mime;
        if (!file.mime().isEmpty()) mime = file.mime();
        shareFiles.push_back(ShareFile{file.name(), file.size(), mime, folder});
    }
    ShareUpload::Start start{shared_from_this(), std::move(files), std::move(shareFiles),    expires,
                             std::move(from),    std::move(note),  randomBytes(kShareIdSize)};
    // run() takes shared_from_this(), so the object must be held by a shared_ptr before it starts.
    // That reference also keeps the upload going when the caller drops the returned pointer.
    auto upload = std::make_shared<ShareUpload>(std::move(start));
    spawn(upload->run(), "share upload");
    return upload;
}

// --- the upload ----------------------------------------------------------------------------------------

ShareUpload::ShareUpload(Start start)
    : m_client(std::move(start.client)), m_files(std::move(start.files)),
      m_shareFiles(std::move(start.shareFiles)), m_expires(start.expires), m_from(std::move(start.from)),
      m_note(std::move(start.note)), m_shareId(std::move(start.shareId)), m_id(b64urlEncode(m_shareId)),
      m_http(m_client->m_http.client()) {
    for (const ShareFile& f : m_shareFiles)
        m_progress.total += f.size;
    // One list per file; putFiles() sizes each to the file's chunk count on the first pass.
    m_digests.resize(m_files.size());
}

// Waits on its own copy of the completion and touches no member afterwards, so the upload may go
// away while a caller is still waiting.
QCoro::Task<Share> ShareUpload::result() const {
    const Completion<ShareOutcome> outcome = m_outcome;
    const ShareOutcome o = co_await outcome;
    if (o.error) throw *o.error;
    Share share = *o.share;
    co_return share;
}

// Does nothing once the outcome is set or a cancel is already under way. m_cancel is completed
// before the client is closed, because the aborted requests then fail and run() tells a cancel
// from a real failure by m_cancel alone.
void ShareUpload::cancel() {
    if (m_outcome.isCompleted() || m_cancel.isCompleted()) return;
    m_cancel.complete(true);
    m_http->close(); // aborts every request in flight
}

int ShareUpload::chunkCount(int file) const {
    return int(chunksOf(m_shareFiles[std::size_t(file)].size));
}

void ShareUpload::setProgress(ShareProgress progress) {
    m_progress = progress;
    m_progressStream.add(m_progress);
}

// Called around every wait, since a cancel or a failed put() can arrive during one. A cancel is
// checked first and so hides a put failure.
void ShareUpload::checkRunning() const {
    if (m_cancel.isCompleted()) throw ShareError(QStringLiteral("cancelled"));
    if (m_putFailure) std::rethrow_exception(m_putFailure);
}

// Turns whatever runSteps() does into exactly one outcome. Both endings publish in the same order:
// close the client, last progress, outcome, then the stream, so a listener gets the final state
// before the stream ends.
QCoro::Task<void> ShareUpload::run() {
    const auto self = shared_from_this();
    // Begin after the current event, so that a cancel right after `create` sends nothing.
    co_await timerCompletion(Millis(0));
    std::optional<Share> share;
    std::exception_ptr failure;
    try {
        auto task = runSteps();
        share = co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (share) {
        m_http->close();
        setProgress({m_progress.total, m_progress.total, ShareUploadState::done});
        m_outcome.complete(ShareOutcome{share, std::nullopt});
        m_progressStream.close();
        co_return;
    }

    std::optional<ShareError> error;
    if (m_cancel.isCompleted()) {
        error = ShareError(QStringLiteral("cancelled"));
    } else {
        try {
            std::rethrow_exception(failure);
        } catch (const ShareError& e) {
            // The copy keeps code, status and message but not a derived type: a ShareNetworkError
            // reaches result() as a plain ShareError with the code "network".
            error = e;
        } catch (const std::exception& e) {
            error = ShareError(QStringLiteral("io"), std::nullopt, QString::fromUtf8(e.what()));
        } catch (...) {
            error = ShareError(QStringLiteral("io"), std::nullopt, QStringLiteral("unknown failure"));
        }
    }
    m_http->close();
    // The outcome waits for this delete, so result() reports a failure only after the clean-up has
    // been tried.
    if (m_deleteOnFailure) {
        auto task = m_client->deleteQuietly(m_id);
        co_await std::move(task);
    }
    // Judged by the error and not by m_cancel: cancel() may still be called while the delete is
    // awaited, and the final state must match the error already chosen.
    const bool cancelled = error->code() == QLatin1String("cancelled");
    setProgress({m_progress.sent, m_progress.total,
                 cancelled ? ShareUploadState::cancelled : ShareUploadState::failed});
    m_outcome.complete(ShareOutcome{std::nullopt, error});
    m_progressStream.close();
}

// Registers the share, puts all chunks, completes it, and on a list of missing chunks does one
// more pass and one more completion. Any failure leaves by exception for run() to sort out.
QCoro::Task<Share> ShareUpload::runSteps() {
    ShareClient& client = *m_client;
    m_keys = ShareKeys::derive(randomBytes(kShareSecretSize), m_shareId);
    m_createdMs = client.m_clock();
    m_expiresMs = m_createdMs + std::int64_t(m_expires.count());

    Json chunks = Json::array();
    std::int64_t stored = 0;
    Json files = Json::array();
    for (std::size_t f = 0; f < m_shareFiles.size(); ++f) {
        const std::int64_t count = chunkCount(int(f));
        chunks.push_back(count);
        // Each chunk grows by one tag when sealed: a file of K + 1 bytes, K being the chunk size,
        // has 2 chunks and adds K + 1 + 2 tags. An empty file adds one tag.
        stored += m_shareFiles[f].size + count * kShareTagSize;
        files.push_back(m_shareFiles[f].toJson());
    }
    // These keys and types are what Manifest::parse() demands when the share is listed again, so
    // the two must change together.
    Json manifest = Json::object();
    manifest["v"] = 1;
    manifest["from"] = ss(m_from);
    manifest["note"] = ss(m_note);
    manifest["created"] = m_createdMs;
    manifest["chunk"] = kShareChunkSize;
    manifest["files"] = std::move(files);
    const QByteArray meta = m_keys->sealManifest(manifest);
    const QByteArray own = sealOwnerBlob(client.ownerKey(), m_shareId, m_keys->secret());
    // Last stop before the service hears of the share; a failure up to here needs no delete.
    checkRunning();

    Json body = Json::object();
    body["expires"] = m_expiresMs;
    body["chunks"] = std::move(chunks);
    body["size"] = stored;
    body["meta"] = ss(base64Encode(meta));
    body["own"] = ss(base64Encode(own));
    body["id"] = ss(m_id);
    RelaySendOptions options;
    options.json = std::move(body);
    // From here on a failure leaves something on the service to delete.
    m_deleteOnFailure = true;
    // Sent once, without retry(): even a busy service ends the upload here, and the delete in
    // run() covers a share that was stored all the same.
    auto createTask = client.m_http.send(
        *m_http, "POST", client.uri(QStringLiteral("/g/") + client.m_groupHex + QStringLiteral("/shares")),
        options);
    const RelayResponse reply = co_await std::move(createTask);
    // Only reached when a reply came. If the send throws, the flag stays set, because the request
    // may have arrived. Of the refusals, 400 and 507 clear it and 503 keeps it.
    if (reply.status != 200 && reply.status != 201) {
        // A refusal (or a full quota) stored nothing; a server error may have.
        m_deleteOnFailure = reply.status >= 500 && reply.status != 507;
        throw shareErrorFor(reply);
    }
    // The service may grant another expiry than the one asked for; its value is what the finished
    // Share shows.
    if (const auto json = reply.json(); json && json->is_object())
        if (const auto expires = integerAt(*json, "expires")) m_expiresMs = *expires;
    checkRunning();

    setProgress({0, m_progress.total, ShareUploadState::uploading});
    auto pass = putFiles(nullptr);
    co_await std::move(pass);

    setProgress({m_progress.sent, m_progress.total, ShareUploadState::completing});
    auto first = complete();
    const ChunkSet missing = co_await std::move(first);
    // `missing` lives in this frame while putFiles() reads it through a pointer, so the pass must
    // be awaited before leaving the block.
    if (!missing.empty()) {
        auto again = putFiles(&missing);
        co_await std::move(again);
        auto second = complete();
        const ChunkSet still = co_await std::move(second);
        if (!still.empty())
            throw ShareError(QStringLiteral("incomplete"), 409,
                             QString::number(still.size()) + QStringLiteral(" chunk(s) still missing"));
    }

    Share share;
    share.id = m_id;
    share.url = shareLink(client.m_base, *m_keys);
    share.created = localTime(m_createdMs);
    share.expires = localTime(m_expiresMs);
    share.state = ShareState::ready;
    share.opens = 0;
    share.from = m_from;
    share.note = m_note;
    share.files = m_shareFiles;
    co_return share;
}

// With no set, sends every chunk and records its digest; with a set, sends only the listed chunks.
// Files are read in order while up to kSharePutsInFlight puts run beside the reading.
QCoro::Task<void> ShareUpload::putFiles(const ChunkSet* missing) {
    for (int f = 0; f < int(m_files.size()); ++f) {
        const OutgoingFile& file = m_files[std::size_t(f)];
        const int count = chunkCount(f);
        int last = count - 1;
        if (missing) {
            // Chunks are read from the start of the file, so a repair must read up to the highest
            // one missing: with 2 and 5 missing, chunks 0 to 5 are read and only those two are
            // sent.
            last = -1;
            for (const auto& [mf, mc] : *missing)
                if (mf == f) last = std::max(last, mc);
            if (last < 0) continue; // nothing of this file is missing: not even opened
        }
        // A repair pass must keep these lists, since it compares each chunk it sends again with
        // the digest of the first pass.
        if (!missing) m_digests[std::size_t(f)].assign(std::size_t(count), QByteArray());
        checkRunning();
        ProtocolChunker chunker(file.open(), file.size(), kShareChunkSize);
        try {
            for (int c = 0; c <= last; ++c) {
                checkRunning();
                auto read = chunker.next();
                QByteArray chunk = co_await std::move(read);
                if (missing && !missing->contains({f, c})) continue; // read only to reach later chunks
                QByteArray digest = sha256(chunk);
                QByteArray& first = m_digests[std::size_t(f)][std::size_t(c)];
                if (!missing) {
                    first = digest;
                } else if (digest != first) {
                    // Sealing other bytes under this chunk's nonce again would give the nonce away.
                    throw ShareError(QStringLiteral("io"), std::nullopt,
                                     QStringLiteral("file ") + file.name() + QStringLiteral(": chunk ") +
                                         QString::number(c) + QStringLiteral(" changed since it was sent"));
                }
                // The wait comes before sealing, so no more sealed bodies are held than puts may
                // be in flight.
                auto slot = waitForPuts(kSharePutsInFlight);
                co_await std::move(slot);
                const std::int64_t plain = chunk.size();
                // The last-chunk flag comes from the file's full count and not from `last`, so a
                // repair pass seals a chunk with the same inputs as the first time.
                QByteArray body =
                    m_keys->sealChunk(std::uint32_t(f), std::uint32_t(c), c == count - 1, chunk);
                chunk = QByteArray(); // the chunker reuses its buffer for the next read
                // Counted before the spawn, because put() lowers the count itself and may end
                // before spawn() returns.
                ++m_outstanding;
                spawn(put(f, c, std::move(body), plain, !missing), "share chunk upload");
            }
            // Only the full pass reads to the end of the file; a repair pass may stop earlier and
            // so has nothing to finish.
            if (!missing) {
                auto finish = chunker.finish();
                co_await std::move(finish);
            }
        } catch (const SizeMismatch& e) {
            // A size mismatch is restated as a ShareError naming the file, so that the caller can
            // tell which of several files it was.
            chunker.cancel();
            throw ShareError(QStringLiteral("io"), std::nullopt,
                             QStringLiteral("file ") + file.name() + QStringLiteral(": ") + e.message());
        } catch (...) {
            chunker.cancel();
            throw;
        }
        chunker.cancel();
    }
    // Below 1 means none left. Completing with puts still under way could have the service report
    // their chunks as missing.
    auto drained = waitForPuts(1);
    co_await std::move(drained);
    checkRunning();
}

// Returns once fewer than `below` puts are outstanding. It wakes on each put that ends and on a
// cancel, and throws through checkRunning() when either has ended the upload.
QCoro::Task<void> ShareUpload::waitForPuts(int below) {
    while (m_outstanding >= below) {
        checkRunning();
        std::vector<Completion<bool>> waits;
        // Taken anew each round, because put() swaps in a fresh waker every time one ends.
        waits.push_back(m_putEnded.completion());
        waits.push_back(m_cancel);
        auto wait = waitAny(std::move(waits));
        co_await std::move(wait);
    }
    checkRunning();
}

// Never lets an exception out: nobody awaits a spawned put, so the first failure is stored for
// checkRunning() to throw in the coroutine that runs the upload. `self` keeps the object alive
// when run() finishes before this does.
QCoro::Task<void> ShareUpload::put(int file, int chunk, QByteArray body, std::int64_t plainSize,
                                   bool fullPass) {
    const auto self = shared_from_this();
    const RelayHttp& policy = m_client->m_http;
    const std::shared_ptr<RelayHttpClient> http = m_http;
    const QUrl target = m_client->uri(m_client->sharePath(m_id) + QLatin1Char('/') + QString::number(file) +
                                      QLatin1Char('/') + QString::number(chunk));
    RelaySendOptions options;
    options.body = std::move(body); // sealed once; every try sends these same bytes
    try {
        auto task = policy.retry(
            [&policy, http, target, options] { return policy.send(*http, "PUT", target, options); },
            m_cancel);
        const RelayResponse reply = co_await std::move(task);
        if (reply.status != 200) throw shareErrorFor(reply);
        // A put that ends after the outcome is set must not report, as the progress stream is
        // closed by then. A repair pass adds 0, since those bytes were counted the first time;
        // otherwise `sent` would pass `total`.
        if (!m_outcome.isCompleted())
            setProgress({m_progress.sent + (fullPass ? plainSize : 0), m_progress.total, m_progress.state});
    } catch (...) {
        if (!m_putFailure) m_putFailure = std::current_exception();
    }
    // The failure is stored and the count lowered before the wake, so the woken waiter sees both.
    // The new waker is in place first as well, because that waiter may at once ask m_putEnded for
    // its next completion.
    --m_outstanding;
    Waker ended = std::exchange(m_putEnded, Waker());
    ended.wake();
}

// An empty set means the share is complete. A 409 with a non-empty "missing" list gives those
// chunks; any other reply, including a 409 without such a list, is thrown as an error.
QCoro::Task<ShareUpload::ChunkSet> ShareUpload::complete() {
    const RelayHttp& policy = m_client->m_http;
    const std::shared_ptr<RelayHttpClient> http = m_http;
    const QUrl target = m_client->uri(m_client->sharePath(m_id) + QStringLiteral("/complete"));
    auto task =
        policy.retry([&policy, http, target] { return policy.send(*http, "POST", target); }, m_cancel);
    const RelayResponse reply = co_await std::move(task);
    if (reply.status == 200) co_return ChunkSet{};
    if (reply.status == 409) {
        const std::optional<Json> json = reply.json();
        const Json* list = nullptr;
        if (json && json->is_object())
            if (const auto it = json->find("missing"); it != json->end() && it->is_array() && !it->empty())
                list = &*it;
        if (list) {
            ChunkSet missing;
            for (const Json& entry : *list) {
                std::optional<std::int64_t> file, chunk;
                if (entry.is_array() && entry.size() == 2) {
                    file = jsonInteger(entry[0]);
                    chunk = jsonInteger(entry[1]);
                }
                // The file index must be proven first, because chunkCount() uses it unchecked.
                // With 2 files, [1, 0] passes and [2, 0] is refused; one bad entry fails the whole
                // reply instead of being skipped.
                const bool fileOk = file && *file >= 0 && *file < std::int64_t(m_files.size());
                if (!fileOk || !chunk || *chunk < 0 || *chunk >= chunkCount(int(*file)))
                    throw ShareError(QStringLiteral("bad_response"), 409,
                                     QStringLiteral("bad missing entry ") + qs(entry.dump()));
                missing.insert({int(*file), int(*chunk)});
            }
            co_return missing;
        }
    }
    throw shareErrorFor(reply);
}

// --- the node's client -----------------------------------------------------------------------------------

std::shared_ptr<ShareClient> NodeCore::shares() const {
    // Without group keys there is no client, so callers must be ready for null.
    if (!m_keys) return nullptr;
    return ShareClient::forGroup(m_keys, *m_config);
}

} // namespace zuvo
