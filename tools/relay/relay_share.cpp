#include "tools/relay/relay_share.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBoundaryFinder>

#include "zuvo_core/src/control.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/relay_http.h"
#include "zuvo_core/src/share_crypto.h"

namespace zuvo::relay {

Q_DECLARE_LOGGING_CATEGORY(lcRelay)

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

// Share identifiers name folders: only the canonical 22-character base64url form is accepted.
bool isShareId(const QString& id) {
    return id.size() == 22 && b64urlDecodeExact(id).has_value();
}

QString chunkName(int file, int chunk) {
    return QString::number(file) + QLatin1Char('.') + QString::number(chunk);
}

constexpr std::int64_t kDayMs = 86'400'000;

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

// The longest sender name and note an e-mail carries, in code points: what the app lets a person write.
constexpr qsizetype kMaxMailName = 60;
constexpr qsizetype kMaxMailNote = 2000;

qsizetype codePoints(const QString& text) {
    return text.toUcs4().size();
}

// The most a time zone is off UTC, in minutes either way.
constexpr std::int64_t kMostZoneOffset = 18 * 60;

// What is wrong with an e-mail request's fields, in words for the log (naming the field, never its
// value); empty when nothing is. Each field has its type: the recipients 1 to 10 plain addresses, the
// link a text, the sender's name and note texts no longer than the app lets anybody write, a reply-to
// address, and whole numbers of files, bytes and minutes off UTC.
QString wrongMailField(const Json& body) {
    const auto to = body.find("to");
    if (to == body.end() || !to->is_array() || to->empty() || to->size() > 10)
        return QStringLiteral("\"to\" is not a list of 1 to 10 addresses");
    for (const Json& address : *to)
        if (!address.is_string() || !isMailAddress(qs(address.get<std::string>())))
            return QStringLiteral("a recipient is not a plain address");
    if (!stringAt(body, "link")) return QStringLiteral("\"link\" is not a text");
    const auto textOrAbsent = [&](const char* key, qsizetype most) {
        if (!body.contains(key)) return true;
        const std::optional<QString> text = stringAt(body, key);
        return text && codePoints(*text) <= most;
    };
    if (!textOrAbsent("from", kMaxMailName))
        return QStringLiteral("\"from\" is not a text of at most %1 characters").arg(kMaxMailName);
    if (!textOrAbsent("note", kMaxMailNote))
        return QStringLiteral("\"note\" is not a text of at most %1 characters").arg(kMaxMailNote);
    const std::optional<QString> replyTo = stringAt(body, "replyTo");
    if (body.contains("replyTo") && (!replyTo || (!replyTo->isEmpty() && !isMailAddress(*replyTo))))
        return QStringLiteral("\"replyTo\" is not a plain address");
    const std::optional<std::int64_t> files = integerAt(body, "files");
    if (!files || *files < 0) return QStringLiteral("\"files\" is not a whole number");
    const std::optional<std::int64_t> size = integerAt(body, "size");
    if (body.contains("size") && (!size || *size < 0))
        return QStringLiteral("\"size\" is not a whole number");
    const std::optional<std::int64_t> offset = integerAt(body, "tzOffset");
    if (body.contains("tzOffset") && (!offset || *offset < -kMostZoneOffset || *offset > kMostZoneOffset))
        return QStringLiteral("\"tzOffset\" is not a whole number of minutes from -%1 to %1")
            .arg(kMostZoneOffset);
    return {};
}

// Characters that change the direction of the text after them: a name holding one could turn the
// words the relay puts after it around.
bool isDirectionControl(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x200E || u == 0x200F ||
           u == 0x061C;
}

// A sender's name as one line: line breaks and other controls become spaces, direction controls go.
QString oneLine(const QString& text) {
    QString clean;
    for (const QChar c : text) {
        if (isDirectionControl(c)) continue;
        clean += (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar(0x2028) || c == QChar(0x2029))
                     ? QLatin1Char(' ')
                     : c;
    }
    return clean.simplified();
}

// A line of a message holds at most 998 bytes besides its CRLF (RFC 5322): mail systems refuse longer
// ones or break them where they like.
constexpr qsizetype kMaxMailLine = 998;
constexpr char kQuote[] = "> "; // before each line of the note

// Cuts a line into pieces of at most `most` UTF-8 bytes, never inside a character (nor inside a
// character a reader sees as one, such as an emoji made of several, unless that alone is longer): after
// the last space that fits when it leaves at least half a piece, else after the last whole character.
QStringList foldLine(const QString& line, qsizetype most) {
    QStringList pieces;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, line);
    qsizetype start = 0, bytes = 0;   // the piece so far: where it starts, its UTF-8 bytes
    qsizetype whole = -1, space = -1; // the last cut after a whole character, after a space
    for (qsizetype i = 0; i < line.size();) {
        const bool pair = line[i].isHighSurrogate() && i + 1 < line.size() && line[i + 1].isLowSurrogate();
        const char32_t c = pair ? QChar::surrogateToUcs4(line[i], line[i + 1]) : line[i].unicode();
        const qsizetype width = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (bytes + width > most) {
            const qsizetype end = space > start ? space : whole > start ? whole : i;
            pieces << line.mid(start, end - start);
            bytes = line.mid(end, i - end).toUtf8().size();
            start = end;
            whole = space = -1;
            continue;
        }
        bytes += width;
        i += pair ? 2 : 1;
        graphemes.setPosition(i);
        if (graphemes.isAtBoundary()) {
            whole = i;
            if (c == U' ' && bytes >= most / 2) space = i;
        }
    }
    pieces << line.mid(start);
    return pieces;
}

// Text put into a header: one line (so it can never start a header of its own); non-ASCII text is
// encoded (RFC 2047) in words of at most 75 characters, each on a line of its own.
QByteArray headerText(const QString& text) {
    const QString clean = oneLine(text).left(200);
    bool ascii = true;
    for (const QChar c : clean)
        ascii = ascii && c.unicode() < 0x80;
    if (ascii) return clean.toUtf8();
    QByteArrayList words;
    for (const QString& piece : foldLine(clean, 45)) // 60 characters of base64
        words << "=?UTF-8?B?" + piece.toUtf8().toBase64() + "?=";
    return words.join("\r\n ");
}

// The message, plain text only. Everything in it is the relay's own words but the sender's name, always
// followed by "(via zuvo)", and the note, set apart as a quote and said to be the sender's, unchecked.
QByteArray mailMessage(const QStringList& to, const QString& replyTo, const QString& from,
                       const QString& note, const QString& link, std::int64_t files) {
    const QString name = oneLine(from);
    const QString what =
        files == 1 ? QStringLiteral("a file") : QString::number(files) + QStringLiteral(" files");
    const QString shared =
        name.isEmpty() ? QStringLiteral("Someone shared ") + what + QStringLiteral(" with you using zuvo")
                       : name + QStringLiteral(" (via zuvo) shared ") + what + QStringLiteral(" with you");
    // Ten of the longest addresses would not fit on one line: the header goes on on the next line (a
    // folded header, which starts with a space) before a recipient that would not fit.
    QByteArray m = "To:";
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i < to.size(); ++i) {
        const QByteArray address = to[i].toUtf8() + (i + 1 < to.size() ? "," : "");
        if (m.size() - lineStart + 1 + address.size() > kMaxMailLine) {
            m += "\r\n";
            lineStart = m.size();
        }
        m += ' ' + address;
    }
    m += "\r\n";
    if (!replyTo.isEmpty()) m += "Reply-To: " + replyTo.toUtf8() + "\r\n";
    m += "Subject: " + headerText(shared) + "\r\n";
    m += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
         "8bit\r\n\r\n";
    QString text = shared + QStringLiteral(".\n\nOpen the link to download:\n") + link + QLatin1Char('\n');
    QString quoted = note.trimmed();
    quoted.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (QChar& c : quoted)
        if (c == QLatin1Char('\r') || c == QChar(0x2028) || c == QChar(0x2029))
            c = QLatin1Char('\n');
        else if ((c.unicode() < 0x20 && c != QLatin1Char('\n') && c != QLatin1Char('\t')) ||
                 c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    if (!quoted.isEmpty()) {
        text += QStringLiteral("\nThe sender wrote this note. zuvo did not check what it says:\n");
        // A long line goes on as more quoted lines, so that every line of the message stays within what
        // mail allows.
        for (const QString& line : quoted.split(QLatin1Char('\n')))
            for (const QString& piece : foldLine(line, kMaxMailLine - qsizetype(sizeof kQuote - 1)))
                text += QLatin1String(kQuote) + piece + QLatin1Char('\n');
    }
    text +=
        QStringLiteral("\nzuvo sent this e-mail for a person who uses it. If you did not expect these files, "
                       "you can ignore it.\n");
    // Lines end in CRLF; a line of a single "." would end the message for some mail programs (-i aside).
    return m + text.toUtf8().replace("\n", "\r\n");
}

} // namespace

// --- the store ---------------------------------------------------------------------------------------

namespace {

// Expired shares removed per change (and per turn of the timer).
constexpr int kPurgeBatch = 200;

} // namespace

ShareStore::ShareStore(RelayStore& store, Clock clock) : m_store(&store), m_clock(std::move(clock)) {
    m_flush.setSingleShot(true);
    QObject::connect(&m_flush, &QTimer::timeout, [this] { flushOpens(); });
    m_purge.setSingleShot(true);
    QObject::connect(&m_purge, &QTimer::timeout, [this] {
        // A full batch: more may wait, taken up after other events had their turn.
        const bool more = purgeBatch();
        if (more)
            m_purge.start(0);
        else if (m_purgeInterval.count() > 0)
            m_purge.start(m_purgeInterval);
    });
    if (purgeBatch()) m_purge.start(0);
}

ShareStore::ShareStore(Clock clock) : ShareStore(*new RelayStore(), std::move(clock)) {
    m_own.reset(m_store);
}

ShareStore::~ShareStore() {
    flushOpens();
}

std::optional<StoredShare> ShareStore::find(const QString& id, bool withRecord) const {
    if (!isShareId(id)) return std::nullopt;
    std::optional<StoredShare> share = m_store->share(id, withRecord);
    if (!share || !live(*share)) return std::nullopt;
    if (const auto pending = m_opens.find(id); pending != m_opens.end()) share->opens += pending->second;
    return share;
}

std::optional<StoredShare> ShareStore::find(const QString& group, const QString& id) const {
    if (!isHex32(group)) return std::nullopt;
    std::optional<StoredShare> share = find(id);
    if (!share || share->group != group) return std::nullopt;
    return share;
}

bool ShareStore::appendMeta(const StoredShare& share, QByteArray* out) const {
    return m_store->appendShareMeta(share.seq, out);
}

std::vector<StoredShare> ShareStore::list(const QString& group) const {
    if (!isHex32(group)) return {};
    std::vector<StoredShare> shares = m_store->shares(group, m_clock());
    for (StoredShare& share : shares)
        if (const auto pending = m_opens.find(share.id); pending != m_opens.end())
            share.opens += pending->second;
    return shares;
}

qint64 ShareStore::recordBytes(const QString& group) const {
    return isHex32(group) ? m_store->recordBytes(group) : 0;
}

std::optional<QByteArray> ShareStore::readChunk(const QString& id, int file, int chunk) const {
    const std::shared_ptr<QFile> in = openChunk(id, file, chunk);
    if (!in) return std::nullopt;
    return in->readAll();
}

std::shared_ptr<QFile> ShareStore::openChunk(const QString& id, int file, int chunk) const {
    const std::optional<StoredShare> share = find(id, false);
    if (!share || file < 0 || chunk < 0) return nullptr;
    auto in = std::make_shared<QFile>(m_store->shareFolder(share->group, id) + QLatin1Char('/') +
                                      chunkName(file, chunk));
    if (!in->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return nullptr;
    return in;
}

std::optional<qint64> ShareStore::chunkSize(const QString& id, int file, int chunk) const {
    const std::optional<StoredShare> share = isShareId(id) ? m_store->share(id) : std::nullopt;
    if (!share) return std::nullopt;
    const QFileInfo info(m_store->shareFolder(share->group, id) + QLatin1Char('/') + chunkName(file, chunk));
    return info.exists() ? std::optional<qint64>(info.size()) : std::nullopt;
}

bool ShareStore::recordOpen(const QString& id) {
    if (!find(id, false)) return false;
    ++m_opens[id];
    if (!m_flush.isActive()) m_flush.start(0);
    return true;
}

void ShareStore::flushOpens() {
    if (m_opens.empty()) return;
    if (m_store->addOpens(m_opens)) {
        m_opens.clear();
        return;
    }
    // Kept (and counted) until they can be stored; one map entry per share at most.
    m_flush.start(std::chrono::seconds(1));
}

qint64 ShareStore::groupBytes(const QString& group) const {
    return m_store->chargedBytes(group, m_clock());
}

bool ShareStore::mayStore(const QString& address, qint64 bytes, const AddressLimits* limits) const {
    const qint64 used = m_store->storedBytes(kEveryAddress);
    if (used + bytes > m_limits.storeLimit) return false;
    if (!limits || bytes <= 0) return true;
    const auto held = [this](const QString& key) { return m_store->storedBytes(key); };
    return addressRoom(limits->shareBytes, address, held) >= bytes &&
           fairTake(*limits, m_limits.storeLimit, used, address, held, bytes) >= bytes;
}

ShareStore::Added ShareStore::add(StoredShare share, const AddressLimits* limits) {
    if (!isValid() || !isHex32(share.group) || !isShareId(share.id)) return Added::failed;
    const qint64 charge = share.charge();
    const std::int64_t now = m_clock();
    // The whole announced share must fit now, though only what is stored is charged. Expired shares no
    // longer count: when the records with them would refuse, a purge first.
    if (!mayStore(share.address, charge, limits) ||
        m_store->recordedBytes(share.group) + charge > m_limits.groupQuota)
        purgeBatch();
    if (m_store->chargedBytes(share.group, now) + charge > m_limits.groupQuota ||
        (m_limits.groupShares > 0 && m_store->liveShares(share.group, now) >= m_limits.groupShares))
        return Added::groupFull;
    if (!mayStore(share.address, charge, limits)) return Added::storeFull;
    // What it takes on disk before any chunk arrives counts from the start.
    share.stored = share.diskOverhead();
    share.opens = 0;
    if (m_store->share(share.id)) return Added::taken;
    // A folder of an earlier share of this id that still waits for deletion goes now.
    if (!m_store->reclaimFolder(share.group + QLatin1Char('/') + share.id)) return Added::failed;
    bool taken = false;
    if (!m_store->addShare(share, &taken)) return taken ? Added::taken : Added::failed;
    return Added::ok;
}

bool ShareStore::writeChunk(const QString& id, int file, int chunk, QByteArrayView sealed) {
    const std::optional<StoredShare> share = isShareId(id) ? m_store->share(id) : std::nullopt;
    if (!share || file < 0 || chunk < 0) return false;
    const QString folder = m_store->shareFolder(share->group, id);
    const QString path = folder + QLatin1Char('/') + chunkName(file, chunk);
    const QFileInfo before(path);
    const qint64 previous = before.exists() ? before.size() : 0;
    if (!QDir().mkpath(folder) || !m_store->writeFile(path, sealed)) return false;
    // The bytes stored count once the file is whole; a count that cannot be stored takes the chunk away
    // again (answered as not stored).
    if (!m_store->addStoredBytes(id, sealed.size() - previous)) {
        QFile::remove(path);
        return false;
    }
    return true;
}

bool ShareStore::markReady(const QString& id) {
    return m_store->markReady(id);
}

ShareStore::Removed ShareStore::remove(const QString& group, const QString& id) {
    if (!isValid() || !isHex32(group) || !isShareId(id)) return Removed::unknown;
    const std::optional<StoredShare> share = m_store->share(id);
    if (!share || share->group != group) return Removed::unknown;
    bool removed = false;
    if (!m_store->removeShare(group, id, &removed)) return Removed::failed;
    m_opens.erase(id);
    // An expired share was already gone for its owner.
    return removed && live(*share) ? Removed::ok : Removed::unknown;
}

bool ShareStore::purgeBatch() {
    return m_store->purgeExpired(m_clock(), kPurgeBatch) == kPurgeBatch;
}

int ShareStore::purgeExpired() {
    int removed = 0;
    for (int n; (n = m_store->purgeExpired(m_clock(), kPurgeBatch)) > 0;)
        removed += n;
    return removed;
}

void ShareStore::purgeEvery(std::chrono::milliseconds interval) {
    m_purgeInterval = interval;
    m_purge.stop();
    if (interval.count() > 0) m_purge.start(interval);
}

// --- the endpoints -----------------------------------------------------------------------------------

RelayShares::RelayShares(RelayWeb& web, Clock clock)
    : m_web(web), m_clock(clock), m_store(web.relay().store(), clock) {
    addRoutes(web);
}

void RelayShares::addRoutes(RelayWeb& web) {
    const QString shares = QStringLiteral("/g/([^/]*)/shares");
    const QString one = shares + QStringLiteral("/([^/]+)");
    web.route("GET", shares, true, [this](const WebRequest& r) { return list(r.args.value(0)); });
    web.route("POST", shares, true, [this](const WebRequest& r) { return create(r); });
    web.route("PUT", one + QStringLiteral("/([0-9]+)/([0-9]+)"), true,
              [this](const WebRequest& r) { return putChunk(r); });
    web.route("POST", one + QStringLiteral("/complete"), true,
              [this](const WebRequest& r) { return complete(r.args.value(0), r.args.value(1)); });
    web.routeAsync("POST", one + QStringLiteral("/email"), true,
                   [this](const WebRequest& r, const RelayWeb::Reply& reply) { email(r, reply); });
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

WebResponse RelayShares::create(const WebRequest& request) {
    const QString group = request.args.value(0);
    const std::optional<Json> json = parseJsonText(QByteArrayView(request.body));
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
    // The client's address holds only its share of the store: the whole announced share must fit in
    // what it has left. That is the relay's limit, not the person's quota.
    share.address = request.head.client;
    switch (m_store.add(share, &m_web.relay().settings().addresses)) {
    case ShareStore::Added::ok:
        return WebResponse::json(201, Json{{"expires", share.expires}});
    case ShareStore::Added::taken:
        return WebResponse::code(409, "conflict");
    case ShareStore::Added::groupFull:
        return WebResponse::code(507, "quota");
    case ShareStore::Added::storeFull:
    case ShareStore::Added::failed: // the record could not be written: a full disk, most likely
        break;
    }
    // Not stored (a full disk), or past what the relay or the client's address may store: the relay's
    // limit, never shown as the person's own quota. Nothing of it was kept.
    return WebResponse::code(507, "server");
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
    // Stored bytes are what counts: the chunks together never pass the size the share announced (and
    // was admitted with), and each one is charged to the store and the share's address as it arrives.
    // A chunk not written is one the disk did not take: the relay's problem, not the person's quota.
    const qint64 added = request.body.size() - m_store.chunkSize(s->id, file, chunk).value_or(0);
    if (s->stored - s->diskOverhead() + added > s->size) return WebResponse::code(400, "bad_request");
    if (!m_store.mayStore(s->address, added, &m_web.relay().settings().addresses) ||
        !m_store.writeChunk(s->id, file, chunk, request.body))
        return WebResponse::code(507, "server");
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
    if (!m_store.markReady(id)) return WebResponse::code(507, "server");
    return WebResponse::json(200, Json{{"state", "ready"}});
}

WebResponse RelayShares::remove(const QString& group, const QString& id) {
    switch (m_store.remove(group, id)) {
    case ShareStore::Removed::ok:
        return WebResponse::json(200, Json{{"deleted", true}});
    case ShareStore::Removed::unknown:
        return WebResponse::code(404, "not_found");
    case ShareStore::Removed::failed:
        break;
    }
    return WebResponse::code(507, "server");
}

QString RelayShares::linkBase() const {
    return m_settings.linkBase.isEmpty() ? shareHttpBase(m_web.relay().url()) : m_settings.linkBase;
}

bool RelayShares::isOwnLink(const QString& link, const QString& id) const {
    const QString prefix = linkBase() + QStringLiteral("/s/") + id + QLatin1Char('#');
    if (!link.startsWith(prefix)) return false;
    return isBase64Url32(link.mid(prefix.size()).toLatin1());
}

void RelayShares::email(const WebRequest& request, const RelayWeb::Reply& reply) {
    const QString group = request.args.value(0), id = request.args.value(1);
    // Every refusal is logged with its reason, so that an operator can tell a relay set up wrong from a
    // client that asks wrong; never with the request's words or addresses.
    const auto refuse = [&](int status, const char* code, const QString& why) {
        qCWarning(lcRelay, "e-mail of a share of group %s refused (%d %s): %s", qPrintable(group), status,
                  code, qPrintable(why));
        reply(WebResponse::code(status, code));
    };
    const std::optional<StoredShare> s = share(group, id);
    if (!s) return refuse(404, "not_found", QStringLiteral("the group holds no such share"));
    const std::optional<Json> json = parseJsonText(QByteArrayView(request.body));
    if (!json || !json->is_object())
        return refuse(400, "bad_request", QStringLiteral("the body is not a JSON object"));
    if (const QString wrong = wrongMailField(*json); !wrong.isEmpty())
        return refuse(400, "bad_request", wrong);
    QStringList recipients;
    for (const Json& address : (*json)["to"])
        recipients << qs(address.get<std::string>());
    const QString link = stringAt(*json, "link").value_or(QString());
    const QString replyTo = stringAt(*json, "replyTo").value_or(QString());
    const QString from = stringAt(*json, "from").value_or(QString());
    const QString note = stringAt(*json, "note").value_or(QString());
    // The link must be this relay's own link to this share, complete and ready, so that the relay never
    // mails anybody's words next to an address of somebody else's choosing.
    if (!isOwnLink(link, id))
        return refuse(400, "bad_request",
                      QStringLiteral("the link is not %1/s/<this share>#<key>").arg(linkBase()));
    if (!s->ready()) return refuse(400, "bad_request", QStringLiteral("the share is not complete"));
    if (m_settings.mailCommand.isEmpty() && !m_settings.mailer)
        return refuse(503, "email_unavailable", QStringLiteral("no mail command is set (--mail-command)"));

    // Each recipient is one e-mail of the UTC day, for the group, the client's address and the relay;
    // as many recipients as all three have left get it (the first ones), none left answers 429.
    RelayStore& counts = m_web.relay().store();
    AddressCounters& counters = m_web.relay().addresses().counters();
    const AddressLimits& limits = m_web.relay().settings().addresses;
    const QString address = request.head.client;
    const std::int64_t now = m_clock(), day = floorDiv(now, kDayMs), dayStart = day * kDayMs;
    // The address and its wider networks have their share of the day, and the relay's last e-mails of
    // the day are for addresses that sent few.
    const auto sentBy = [&](const QString& key) { return counters.count(kMailByAddress, key, dayStart); };
    qint64 fits = std::min<qint64>(m_settings.dailyMailLimit - counts.mailed(group, day), recipients.size());
    fits = std::min(fits, addressRoom(limits.mailPerDay, address, sentBy));
    fits = fairTake(limits, limits.mailDailyTotal, sentBy(kEveryAddress), address, sentBy,
                    std::max<qint64>(fits, 0));
    if (fits <= 0)
        return refuse(429, "rate_limited",
                      QStringLiteral("the day's e-mails of the group, its client's address or the relay are "
                                     "used up"));
    recipients = recipients.mid(0, qsizetype(fits));

    // Mail commands run side by side, up to a bound: past it the message cannot be handed over now.
    if (!m_settings.mailer && m_mailsRunning >= m_settings.mailCommandsAtOnce)
        return refuse(503, "email_unavailable",
                      QStringLiteral("%1 mail commands run already").arg(m_mailsRunning));

    // The count is the relay's own: the files the share holds.
    const QByteArray message =
        mailMessage(recipients, replyTo, from, note, link, std::int64_t(s->chunks.size()));
    // The recipients count toward the day's limits while the message is handed over (so that requests
    // meanwhile see them), and stop counting if it was not.
    const int count = int(recipients.size());
    // A count that cannot be stored sends nothing.
    if (!counts.addMailed(group, day, count))
        return refuse(502, "email_failed", QStringLiteral("its count cannot be stored"));
    AddressLedger& ledger = m_web.relay().addresses();
    const auto chargeAddress = [&ledger, address, now](qint64 n) {
        ledger.countEvent(kMailByAddress, address, now, n);
        ledger.counters().add(kMailByAddress, kEveryAddress, now, n);
    };
    chargeAddress(count);
    const auto done = [this, group, day, count, chargeAddress, reply](bool handedOver) {
        if (!handedOver) {
            m_web.relay().store().addMailed(group, day, -count);
            chargeAddress(-count);
            qCWarning(lcRelay,
                      "e-mail of a share of group %s refused (502 email_failed): the mail "
                      "command did not hand it over",
                      qPrintable(group));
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
