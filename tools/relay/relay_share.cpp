#include "tools/relay/relay_share.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>

#include "zuvo_core/src/control.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/share_crypto.h"

namespace zuvo::relay {

namespace {

constexpr std::int64_t kChunk = 4'194'304;
constexpr std::int64_t kTag = 16;
constexpr int kMaxFiles = 500;
constexpr qint64 kMaxRecord = 64 << 20; // a share.json larger than this is not ours
const QString kRecord = QStringLiteral("share.json");

std::optional<std::int64_t> integerAt(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? std::nullopt : jsonInteger(*it);
}

std::optional<QString> stringAt(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return qs(it->get<std::string>());
}

// Share identifiers name folders: only the canonical 22-character base64url form is accepted.
bool isShareId(const QString& id) {
    return id.size() == 22 && b64urlDecodeExact(id).has_value();
}

QString chunkName(int file, int chunk) {
    return QString::number(file) + QLatin1Char('.') + QString::number(chunk);
}

bool writeWhole(const QString& path, QByteArrayView bytes) {
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) return false;
    if (out.write(bytes.data(), bytes.size()) != bytes.size()) {
        out.cancelWriting();
        return false;
    }
    return out.commit();
}

Json recordJson(const StoredShare& s) {
    Json chunks = Json::array();
    for (const std::int64_t c : s.chunks)
        chunks.push_back(c);
    return Json{{"group", ss(s.group)}, {"id", ss(s.id)},   {"created", s.created}, {"expires", s.expires},
                {"chunks", chunks},     {"size", s.size},   {"meta", ss(s.meta)},   {"own", ss(s.own)},
                {"state", ss(s.state)}, {"opens", s.opens}, {"seq", s.seq}};
}

std::optional<StoredShare> recordFrom(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    StoredShare s;
    const auto group = stringAt(json, "group");
    const auto id = stringAt(json, "id");
    const auto created = integerAt(json, "created");
    const auto expires = integerAt(json, "expires");
    const auto size = integerAt(json, "size");
    const auto meta = stringAt(json, "meta");
    const auto own = stringAt(json, "own");
    const auto state = stringAt(json, "state");
    const auto opens = integerAt(json, "opens");
    const auto chunks = json.find("chunks");
    if (!group || !id || !created || !expires || !size || !meta || !own || !state || !opens ||
        chunks == json.end() || !chunks->is_array())
        return std::nullopt;
    for (const Json& c : *chunks) {
        const auto count = jsonInteger(c);
        if (!count) return std::nullopt;
        s.chunks.push_back(*count);
    }
    s.group = *group;
    s.id = *id;
    s.created = *created;
    s.expires = *expires;
    s.size = *size;
    s.meta = *meta;
    s.own = *own;
    s.state = *state;
    s.opens = *opens;
    s.seq = integerAt(json, "seq").value_or(0);
    return s;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a / b - (a % b < 0 ? 1 : 0);
}

// A plain address: no spaces, controls, brackets or quotes, one "@" with text on both sides, and not
// starting with "-" (it ends up on the mail command's line, after "--" all the same).
bool isMailAddress(const QString& address) {
    static const QRegularExpression kAddress(
        QStringLiteral(R"(^[^\s<>()\[\],;:\\"@-][^\s<>()\[\],;:\\"@]*@[^\s<>()\[\],;:\\"@]+$)"));
    if (address.size() > 254) return false;
    for (const QChar c : address)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    return kAddress.match(address).hasMatch();
}

// Text from a request put into a header: line breaks and other controls become spaces, so it can never
// start a header of its own; non-ASCII text is encoded (RFC 2047).
QByteArray headerText(const QString& text) {
    QString clean;
    for (const QChar c : text)
        clean += (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar(0x2028) || c == QChar(0x2029))
                     ? QLatin1Char(' ')
                     : c;
    clean = clean.simplified().left(200);
    bool ascii = true;
    for (const QChar c : clean)
        ascii = ascii && c.unicode() < 0x80;
    return ascii ? clean.toUtf8() : "=?UTF-8?B?" + clean.toUtf8().toBase64() + "?=";
}

QByteArray mailMessage(const QStringList& to, const QString& replyTo, const QString& from,
                       const QString& note, const QString& link, std::int64_t files) {
    const QString who = from.trimmed().isEmpty() ? QStringLiteral("Someone") : from.trimmed();
    const QString what =
        files == 1 ? QStringLiteral("a file") : QString::number(files) + QStringLiteral(" files");
    QByteArray m = "To: " + to.join(QStringLiteral(", ")).toUtf8() + "\r\n";
    if (!replyTo.isEmpty()) m += "Reply-To: " + replyTo.toUtf8() + "\r\n";
    m += "Subject: " + headerText(who + QStringLiteral(" shared ") + what + QStringLiteral(" with you")) +
         "\r\n";
    m += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
         "8bit\r\n\r\n";
    QString text = who + QStringLiteral(" shared ") + what + QStringLiteral(" with you using zuvo.\n\n");
    if (!note.trimmed().isEmpty()) text += note.trimmed() + QStringLiteral("\n\n");
    text += QStringLiteral("Open the link to download:\n") + link + QLatin1Char('\n');
    // Lines end in CRLF; a line of a single "." would end the message for some mail programs (-i aside).
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return m + text.toUtf8().replace("\n", "\r\n");
}

} // namespace

// --- the store ---------------------------------------------------------------------------------------

ShareStore::ShareStore(const QString& dataDir, Clock clock) : m_clock(std::move(clock)) {
    if (dataDir.isEmpty()) {
        m_temp = std::make_unique<QTemporaryDir>(
            QDir::temp().filePath(QStringLiteral("zuvo-relay-shares-XXXXXX")));
        if (m_temp->isValid()) m_root = m_temp->path();
    } else {
        const QString root = QDir(dataDir).filePath(QStringLiteral("shares"));
        if (QDir().mkpath(root)) m_root = root;
    }
    QObject::connect(&m_purge, &QTimer::timeout, [this] { purgeExpired(); });
    purgeExpired();
}

ShareStore::~ShareStore() = default;

QString ShareStore::folder(const QString& group, const QString& id) const {
    return m_root + QLatin1Char('/') + group + QLatin1Char('/') + id;
}

QString ShareStore::folderOf(const QString& id) const {
    if (!isValid() || !isShareId(id)) return {};
    for (const QString& group : QDir(m_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString f = folder(group, id);
        if (QFileInfo::exists(f + QLatin1Char('/') + kRecord)) return f;
    }
    return {};
}

std::optional<StoredShare> ShareStore::load(const QString& folder) const {
    QFile in(folder + QLatin1Char('/') + kRecord);
    if (!in.open(QIODevice::ReadOnly) || in.size() > kMaxRecord) return std::nullopt;
    const std::optional<Json> json = parseJsonText(QByteArrayView(in.readAll()));
    return json ? recordFrom(*json) : std::nullopt;
}

bool ShareStore::save(const QString& folder, const StoredShare& share) const {
    return writeWhole(folder + QLatin1Char('/') + kRecord,
                      QByteArray::fromStdString(recordJson(share).dump()));
}

std::optional<StoredShare> ShareStore::find(const QString& id) const {
    const QString f = folderOf(id);
    if (f.isEmpty()) return std::nullopt;
    auto share = load(f);
    if (!share || !live(*share)) return std::nullopt;
    return share;
}

std::optional<StoredShare> ShareStore::find(const QString& group, const QString& id) const {
    if (!isValid() || !isHex32(group) || !isShareId(id)) return std::nullopt;
    auto share = load(folder(group, id));
    if (!share || !live(*share)) return std::nullopt;
    return share;
}

void ShareStore::forEachLive(const QString& group, const std::function<void(StoredShare&&)>& take) const {
    if (!isValid() || !isHex32(group)) return;
    const QString groupDir = m_root + QLatin1Char('/') + group;
    for (const QString& id : QDir(groupDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (auto share = load(groupDir + QLatin1Char('/') + id); share && live(*share))
            take(std::move(*share));
}

std::vector<StoredShare> ShareStore::list(const QString& group) const {
    std::vector<StoredShare> shares;
    forEachLive(group, [&](StoredShare&& share) { shares.push_back(std::move(share)); });
    std::sort(shares.begin(), shares.end(), [](const StoredShare& a, const StoredShare& b) {
        return std::tie(a.created, a.seq) < std::tie(b.created, b.seq);
    });
    return shares;
}

qint64 ShareStore::recordBytes(const QString& group) const {
    qint64 bytes = 0;
    if (!isValid() || !isHex32(group)) return bytes;
    const QString groupDir = m_root + QLatin1Char('/') + group;
    for (const QString& id : QDir(groupDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        bytes += QFileInfo(groupDir + QLatin1Char('/') + id + QLatin1Char('/') + kRecord).size();
    return bytes;
}

std::optional<QByteArray> ShareStore::readChunk(const QString& id, int file, int chunk) const {
    const std::shared_ptr<QFile> in = openChunk(id, file, chunk);
    if (!in) return std::nullopt;
    return in->readAll();
}

std::shared_ptr<QFile> ShareStore::openChunk(const QString& id, int file, int chunk) const {
    const QString f = folderOf(id);
    if (f.isEmpty() || !find(id)) return nullptr;
    auto in = std::make_shared<QFile>(f + QLatin1Char('/') + chunkName(file, chunk));
    if (!in->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return nullptr;
    return in;
}

std::optional<qint64> ShareStore::chunkSize(const QString& id, int file, int chunk) const {
    const QString f = folderOf(id);
    if (f.isEmpty()) return std::nullopt;
    const QFileInfo info(f + QLatin1Char('/') + chunkName(file, chunk));
    return info.exists() ? std::optional<qint64>(info.size()) : std::nullopt;
}

bool ShareStore::recordOpen(const QString& id) {
    const QString f = folderOf(id);
    if (f.isEmpty()) return false;
    auto share = load(f);
    if (!share || !live(*share)) return false;
    ++share->opens;
    return save(f, *share);
}

qint64 ShareStore::groupBytes(const QString& group) const {
    qint64 used = 0;
    // One record at a time: a group's records together can be far larger than the relay's memory.
    forEachLive(group, [&](StoredShare&& share) { used += share.charge(); });
    return used;
}

ShareStore::Added ShareStore::add(StoredShare share) {
    if (!isValid() || !isHex32(share.group) || !isShareId(share.id)) return Added::failed;
    if (!folderOf(share.id).isEmpty()) return Added::taken;
    const qint64 charge = share.charge();
    const auto fits = [&] {
        if (m_stored + charge > m_limits.storeLimit) return Added::storeFull;
        if (groupBytes(share.group) + charge > m_limits.groupQuota) return Added::groupFull;
        return Added::ok;
    };
    // Expired shares no longer count: the purge takes them off the total before refusing.
    if (fits() != Added::ok) purgeExpired();
    if (const Added verdict = fits(); verdict != Added::ok) return verdict;
    share.seq = m_nextSeq++;
    const QString f = folder(share.group, share.id);
    if (!QDir().mkpath(f) || !save(f, share)) {
        QDir(f).removeRecursively();
        return Added::failed;
    }
    m_stored += charge;
    return Added::ok;
}

bool ShareStore::writeChunk(const QString& id, int file, int chunk, QByteArrayView sealed) {
    const QString f = folderOf(id);
    return !f.isEmpty() && file >= 0 && chunk >= 0 &&
           writeWhole(f + QLatin1Char('/') + chunkName(file, chunk), sealed);
}

bool ShareStore::markReady(const QString& id) {
    const QString f = folderOf(id);
    if (f.isEmpty()) return false;
    auto share = load(f);
    if (!share) return false;
    share->state = QStringLiteral("ready");
    return save(f, *share);
}

bool ShareStore::remove(const QString& group, const QString& id) {
    if (!isValid() || !isHex32(group) || !isShareId(id)) return false;
    const QString f = folder(group, id);
    const auto share = load(f);
    if (!share) return false;
    const bool wasLive = live(*share);
    QDir(f).removeRecursively();
    m_stored -= share->charge();
    QDir(m_root).rmdir(group); // only when it was the group's last share
    return wasLive;
}

int ShareStore::purgeExpired() {
    if (!isValid()) return 0;
    int removed = 0;
    qint64 stored = 0;
    const QDir root(m_root);
    for (const QString& group : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString groupDir = root.filePath(group);
        for (const QString& id : QDir(groupDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString f = groupDir + QLatin1Char('/') + id;
            const auto share = load(f);
            // A folder without a readable record is what a stop in the middle of a create left.
            if (share && share->group == group && share->id == id && live(*share)) {
                stored += share->charge();
                m_nextSeq = std::max(m_nextSeq, share->seq + 1);
                continue;
            }
            QDir(f).removeRecursively();
            ++removed;
        }
        root.rmdir(group);
    }
    m_stored = stored;
    return removed;
}

void ShareStore::purgeEvery(std::chrono::milliseconds interval) {
    m_purge.stop();
    if (interval.count() > 0) m_purge.start(interval);
}

// --- the endpoints -----------------------------------------------------------------------------------

RelayShares::RelayShares(RelayWeb& web, Clock clock) : RelayShares(web, QString(), std::move(clock)) {}

RelayShares::RelayShares(RelayWeb& web, const QString& dataDir, Clock clock)
    : m_web(web), m_clock(clock), m_store(dataDir, clock) {
    addRoutes(web);
}

void RelayShares::addRoutes(RelayWeb& web) {
    const QString shares = QStringLiteral("/g/([^/]*)/shares");
    const QString one = shares + QStringLiteral("/([^/]+)");
    web.route("GET", shares, true, [this](const WebRequest& r) { return list(r.args.value(0)); });
    web.route("POST", shares, true, [this](const WebRequest& r) { return create(r.args.value(0), r.body); });
    web.route("PUT", one + QStringLiteral("/([0-9]+)/([0-9]+)"), true,
              [this](const WebRequest& r) { return putChunk(r); });
    web.route("POST", one + QStringLiteral("/complete"), true,
              [this](const WebRequest& r) { return complete(r.args.value(0), r.args.value(1)); });
    web.routeAsync("POST", one + QStringLiteral("/email"), true,
                   [this](const WebRequest& r, const RelayWeb::Reply& reply) {
                       email(r.args.value(0), r.args.value(1), r.body, reply);
                   });
    web.route("DELETE", one, true,
              [this](const WebRequest& r) { return remove(r.args.value(0), r.args.value(1)); });
}

std::vector<int> RelayShares::emails(const QString& group) const {
    const auto it = m_emails.find(group);
    return it == m_emails.end() ? std::vector<int>{} : it->second;
}

WebResponse RelayShares::list(const QString& group) const {
    // The listing holds every record of the group in memory at once (the sealed manifests are most of
    // it): only when the memory budget can take them.
    if (!m_web.canAnswer(m_store.recordBytes(group))) return WebResponse::code(503, "busy");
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
    if (!id || !isShareId(*id) || !expires || *expires <= now || !size || !meta || !own ||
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

    share.group = group;
    share.id = *id;
    share.created = now;
    share.expires = std::min<std::int64_t>(*expires, now + m_settings.maxLifetime.count());
    share.size = *size;
    share.meta = *meta;
    share.own = *own;
    switch (m_store.add(share)) {
    case ShareStore::Added::ok:
        return WebResponse::json(201, Json{{"expires", share.expires}});
    case ShareStore::Added::taken:
        return WebResponse::code(409, "conflict");
    case ShareStore::Added::groupFull:
    case ShareStore::Added::storeFull:
        return WebResponse::code(507, "quota");
    case ShareStore::Added::failed:
        break;
    }
    return WebResponse::code(500, "server");
}

std::optional<std::pair<int, int>> chunkPlace(const StoredShare& share, const QString& file,
                                              const QString& chunk) {
    bool fileOk = false, chunkOk = false;
    const int f = file.toInt(&fileOk);
    const int c = chunk.toInt(&chunkOk);
    if (!fileOk || !chunkOk || file != QString::number(f) || chunk != QString::number(c) || f < 0 || c < 0 ||
        f >= int(share.chunks.size()) || c >= share.chunks[std::size_t(f)])
        return std::nullopt;
    return std::pair{f, c};
}

WebResponse RelayShares::putChunk(const WebRequest& request) {
    const std::optional<StoredShare> s = share(request.args.value(0), request.args.value(1));
    if (!s) return WebResponse::code(404, "not_found");
    const auto place = chunkPlace(*s, request.args.value(2), request.args.value(3));
    if (!place) return WebResponse::code(400, "bad_request");
    const auto [file, chunk] = *place;
    const bool last = chunk == s->chunks[std::size_t(file)] - 1;
    // Only a file's last chunk may be short: every other one is a whole chunk and its tag.
    if (request.body.size() < kTag || request.body.size() > kChunk + kTag ||
        (!last && request.body.size() != kChunk + kTag))
        return WebResponse::code(400, "bad_request");
    if (s->ready()) return WebResponse::code(409, "conflict");
    if (!m_store.writeChunk(s->id, file, chunk, request.body)) return WebResponse::code(500, "server");
    return WebResponse::json(200, Json::object());
}

WebResponse RelayShares::complete(const QString& group, const QString& id) {
    const std::optional<StoredShare> s = share(group, id);
    if (!s) return WebResponse::code(404, "not_found");
    Json missing = Json::array();
    std::int64_t stored = 0;
    for (std::size_t f = 0; f < s->chunks.size(); ++f)
        for (std::int64_t c = 0; c < s->chunks[f]; ++c) {
            const std::optional<qint64> size = m_store.chunkSize(id, int(f), int(c));
            if (!size) missing.push_back(Json::array({std::int64_t(f), c}));
            stored += size.value_or(0);
        }
    if (!missing.empty()) return WebResponse::json(409, Json{{"missing", missing}});
    // The chunks must be the share that was announced (and counted toward the limits).
    if (stored != s->size) return WebResponse::code(400, "bad_request");
    if (!m_store.markReady(id)) return WebResponse::code(500, "server");
    return WebResponse::json(200, Json{{"state", "ready"}});
}

WebResponse RelayShares::remove(const QString& group, const QString& id) {
    if (!m_store.remove(group, id)) return WebResponse::code(404, "not_found");
    return WebResponse::json(200, Json{{"deleted", true}});
}

void RelayShares::email(const QString& group, const QString& id, const QByteArray& body,
                        const RelayWeb::Reply& reply) {
    const std::optional<StoredShare> s = share(group, id);
    if (!s) return reply(WebResponse::code(404, "not_found"));
    const std::optional<Json> json = parseJsonText(QByteArrayView(body));
    if (!json || !json->is_object()) return reply(WebResponse::code(400, "bad_request"));
    const auto link = stringAt(*json, "link");
    const auto to = json->find("to");
    if (!link || to == json->end() || !to->is_array() || to->empty() || to->size() > 10)
        return reply(WebResponse::code(400, "bad_request"));
    QStringList recipients;
    for (const Json& address : *to) {
        if (!address.is_string() || !isMailAddress(qs(address.get<std::string>())))
            return reply(WebResponse::code(400, "bad_request"));
        recipients << qs(address.get<std::string>());
    }
    const QString replyTo = stringAt(*json, "replyTo").value_or(QString());
    if (!replyTo.isEmpty() && !isMailAddress(replyTo)) return reply(WebResponse::code(400, "bad_request"));
    // The link must be this relay's link to this share, so the message cannot carry anything else.
    if (!link->contains(QStringLiteral("/s/") + id + QLatin1Char('#')))
        return reply(WebResponse::code(400, "bad_request"));
    if (m_settings.mailCommand.isEmpty() && !m_settings.mailer)
        return reply(WebResponse::code(503, "email_unavailable"));

    const std::int64_t day = floorDiv(m_clock(), 86'400'000);
    if (day != m_mailDay) {
        m_mailedToday.clear();
        m_mailDay = day;
    }
    const auto sentToday = m_mailedToday.find(group);
    const int already = sentToday == m_mailedToday.end() ? 0 : sentToday->second;
    if (already + recipients.size() > m_settings.dailyMailLimit)
        return reply(WebResponse::code(429, "rate_limited"));

    // Mail commands run side by side, up to a bound: past it the message cannot be handed over now.
    if (!m_settings.mailer && m_mailsRunning >= m_settings.mailCommandsAtOnce)
        return reply(WebResponse::code(503, "email_unavailable"));

    const QByteArray message = mailMessage(recipients, replyTo, stringAt(*json, "from").value_or(QString()),
                                           stringAt(*json, "note").value_or(QString()), *link,
                                           integerAt(*json, "files").value_or(0));
    // The recipients count toward the day's limit while the message is handed over (so that requests
    // meanwhile see them), and stop counting if it was not.
    const int count = int(recipients.size());
    m_mailedToday[group] = already + count;
    const auto done = [this, group, day, count, reply](bool handedOver) {
        if (!handedOver) {
            if (m_mailDay == day) m_mailedToday[group] -= count;
            return reply(WebResponse::code(502, "email_failed"));
        }
        // Only the count is kept: the message and the link (which holds the key) are dropped here.
        if (m_settings.recordEmails) m_emails[group].push_back(count);
        reply(WebResponse::json(200, Json{{"sent", count}}));
    };
    if (m_settings.mailer) return done(m_settings.mailer(recipients, message));
    runMailCommand(recipients, message, done);
}

void RelayShares::runMailCommand(const QStringList& to, const QByteArray& message,
                                 std::function<void(bool handedOver)> done) {
    ++m_mailsRunning;
    auto* process = new QProcess(m_mailProcesses.get());
    process->setProgram(m_settings.mailCommand.front());
    process->setArguments(m_settings.mailCommand.mid(1) +
                          QStringList{QStringLiteral("-i"), QStringLiteral("--")} + to);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    auto* deadline = new QTimer(process);
    deadline->setSingleShot(true);
    // Called once: when the command ends, cannot start, or is killed for taking too long.
    const auto finish = [this, process, deadline, done = std::move(done)](bool handedOver) {
        deadline->stop();
        QObject::disconnect(process, nullptr, m_mailProcesses.get(), nullptr);
        QObject::disconnect(deadline, nullptr, m_mailProcesses.get(), nullptr);
        process->deleteLater();
        --m_mailsRunning;
        done(handedOver);
    };
    QObject::connect(process, &QProcess::finished, m_mailProcesses.get(),
                     [finish](int code, QProcess::ExitStatus status) {
                         finish(status == QProcess::NormalExit && code == 0);
                     });
    QObject::connect(process, &QProcess::errorOccurred, m_mailProcesses.get(),
                     [finish](QProcess::ProcessError error) {
                         if (error == QProcess::FailedToStart) finish(false);
                     });
    QObject::connect(deadline, &QTimer::timeout, m_mailProcesses.get(), [process, finish] {
        process->kill();
        finish(false);
    });
    deadline->start(m_settings.mailTimeout);
    process->start();
    process->write(message);
    process->closeWriteChannel();
}

} // namespace zuvo::relay
